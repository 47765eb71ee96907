#pragma once

// Assembles the application: facilities in start order, shared state, the
// command dispatcher, the setup routine and the window-event handler.

#include <memory>
#include <vector>

#include "platform/app_context.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

class AppBuilder {
 public:
  AppBuilder& facility(std::unique_ptr<Facility> facility) {
    facilities_.push_back(std::move(facility));
    return *this;
  }
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state_.push_back([value](App& app) { app.manage<T>(value); });
    return *this;
  }
  AppBuilder& invoke_handler(CommandHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
  }
  AppBuilder& setup(SetupHandler handler) {
    setup_ = std::move(handler);
    return *this;
  }
  AppBuilder& on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
  }

  // Builds the application (starting the facilities in order), runs the event
  // loop, creates the configured windows and runs setup once the loop is
  // ready. Returns the exit status.
  int run(AppContext context);

 private:
  friend class GtkApp;
  std::vector<std::unique_ptr<Facility>> facilities_;
  std::vector<std::function<void(App&)>> state_;
  CommandHandler invoke_handler_;
  SetupHandler setup_;
  WindowEventHandler window_event_;
};

}  // namespace quillory::platform
