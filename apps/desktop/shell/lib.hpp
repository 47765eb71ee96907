#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "platform/result.hpp"
#include "platform/store.hpp"
#include "platform/window_layer.hpp"

namespace quillory {

// The one terms version that the shell's gate and the pages accept.
inline constexpr std::string_view TermsVersion = "2026-07-24";

// Assembles the application, runs its event loop and returns the exit status.
int run();

// What run() installs: the setup routine, run once the configured windows
// exist, and the handler of every window's events.
Status setup(platform::App& app);
void window_event_handler(platform::App& app, platform::Window& window, platform::WindowEvent& event);

// The shared "settings.json" instance, the one the pages see too.
Result<std::shared_ptr<platform::Store>> open_settings(platform::App& app);

// True only when "acceptedTermsVersion" is exactly the current terms version.
bool has_accepted_current_terms(platform::App& app);

// Shared by setup and the overlay's delayed callback: registers both hot keys
// and creates the tray, once, whichever path calls first.
struct FinishSetup {
  platform::App* app = nullptr;
  std::atomic<bool> done{false};
};
void finish_setup(const std::shared_ptr<FinishSetup>& record);

}  // namespace quillory
