#include "platform/linux/x11_private_display.hpp"

#include <mutex>
#include <unordered_map>

namespace quillory::platform::linux_impl {

namespace {

using XErrorHandlerFn = int (*)(::Display*, XErrorEvent*);

// Xlib has one error handler per process. Ours takes the errors of the
// private connections and hands every other one to the handler it replaced
// (GDK's), so GDK's own error traps keep working.
struct ErrorRegistry {
  std::mutex mutex;
  std::unordered_map<::Display*, std::optional<XErrorInfo>> first_error;
  XErrorHandlerFn previous = nullptr;
};

ErrorRegistry& registry() {
  static ErrorRegistry instance;
  return instance;
}

int on_x_error(::Display* display, XErrorEvent* event) {
  auto& r = registry();
  XErrorHandlerFn previous;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.first_error.find(display);
    if (it != r.first_error.end()) {
      // Only the first error counts: later ones are usually its consequences.
      if (!it->second) it->second = XErrorInfo{event->error_code, event->request_code, event->minor_code};
      return 0;
    }
    previous = r.previous;
  }
  return previous ? previous(display, event) : 0;
}

// Puts our handler in place, keeping whatever it replaces as the next in
// line. Done before every wait for errors, because a library that sets its
// own handler later (GDK does when it opens a display) would otherwise take
// our errors and treat them as fatal.
void install_handler() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  XErrorHandlerFn current = XSetErrorHandler(on_x_error);
  if (current != on_x_error) r.previous = current;
}

}  // namespace

Result<std::unique_ptr<PrivateDisplay>> PrivateDisplay::open() {
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the X display (is DISPLAY set?)");
  install_handler();
  {
    std::lock_guard lock(registry().mutex);
    registry().first_error[display] = std::nullopt;
  }
  return std::make_unique<PrivateDisplay>(Key{}, display);
}

PrivateDisplay::~PrivateDisplay() {
  XCloseDisplay(display_);
  std::lock_guard lock(registry().mutex);
  registry().first_error.erase(display_);
}

void PrivateDisplay::claim_errors() { install_handler(); }

std::optional<XErrorInfo> PrivateDisplay::sync_and_take_error() {
  install_handler();
  XSync(display_, 0);
  std::lock_guard lock(registry().mutex);
  auto& slot = registry().first_error[display_];
  auto error = slot;
  slot.reset();
  return error;
}

std::string PrivateDisplay::describe(const XErrorInfo& error) const {
  char text[256] = {};
  XGetErrorText(display_, error.error_code, text, sizeof text);
  std::string described = text[0] ? text : "X error " + std::to_string(error.error_code);
  return described + " in request " + std::to_string(error.request_code);
}

Status PrivateDisplay::check(std::string_view what) {
  if (auto error = sync_and_take_error()) return fail(std::string(what) + ": " + describe(*error));
  return {};
}

}  // namespace quillory::platform::linux_impl
