#pragma once

// The window layer as the app modules see it: windows by label, web views,
// events, main-thread posting, timers, a worker pool and the command channel.
// The GTK/WebKit implementation lives in linux/; no GTK type leaks out of here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace quillory::platform {

using Json = nlohmann::json;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Positions and sizes in device pixels.
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
// Sizes in logical points.
struct LogicalSize {
  double width = 0, height = 0;
};

struct WindowSettings {
  std::string label;
  std::string page;  // asset path, e.g. "settings.html"
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_size;
  bool resizable = true;
  bool closable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool decorations = true;
  bool transparent = false;  // window and web view
  bool always_on_top = false;
  bool shadow = true;
  bool visible = true;
  bool center = false;
  bool focused = true;
  bool skip_taskbar = false;
  std::optional<Rgba> background;
};

// Accessory: every window stays out of the taskbar (a tray application).
// Regular: windows show in the taskbar and Ctrl+Q quits, as while onboarding.
enum class ActivationPolicy { Accessory, Regular };

// PageLost: the window's page went with its web process (a crash, an
// out-of-memory kill) or started loading again from the start; whatever the
// old page was in the middle of will never finish. Shown: the window is on
// screen at last (the window manager has mapped it); geometry asked for
// while it was on its way there may have been placed over.
enum class WindowEventKind { Moved, CloseRequested, FocusLost, FocusGained, PageLost, Shown };

struct WindowEvent {
  WindowEventKind kind;
  PhysicalPosition position;  // Moved
  // CloseRequested: the handler sets this to keep the window.
  bool prevent_close = false;
};

// Where a window floats and on which workspaces it lives, as the debug
// traces report it. Flags come from the window manager once the window has a
// native window, from what was requested before that.
struct SpaceState {
  bool realized = false;  // has a native (X) window
  bool panel = false;     // utility panel that takes focus only when asked
  bool sticky = false;    // on every workspace
  bool above = false;
  bool below = false;
  bool skip_taskbar = false;
  bool skip_pager = false;
  int level = 0;
  bool visible = false;
  bool focused = false;
  bool on_current_workspace = false;
  std::optional<std::uint32_t> workspace;  // 0xFFFFFFFF: all; none when no window manager says
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Status center() = 0;

  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Status set_size(PhysicalSize size) = 0;  // inner size
  virtual double scale_factor() const = 0;

  virtual Status set_title(std::string_view title) = 0;
  // "light", "dark", or nullopt to follow the system.
  virtual Status set_theme(std::optional<std::string> theme) = 0;
  virtual Status start_dragging() = 0;
  virtual Status set_always_on_top(bool on) = 0;

  // Delivers an event to this window's page.
  virtual Status emit(std::string_view event, const Json& payload) = 0;
  // Delivers an event the page must not miss, such as why its window was
  // shown. While the page is not listening for it (still loading, or loading
  // again after its web process ended) the last one of this name is kept
  // and handed over when the page starts listening.
  virtual Status emit_kept(std::string_view event, const Json& payload) { return emit(event, payload); }

  // Floating panels. A panel is a utility window kept out of the taskbar and
  // pager that is not focused when it appears; it takes focus only through
  // set_focus. Made from a hidden window.
  virtual Status make_panel() { return fail("panels are not supported by this window layer"); }
  virtual bool is_panel() const { return false; }
  // On every workspace.
  virtual Status set_sticky(bool on) {
    (void)on;
    return fail("workspaces are not supported by this window layer");
  }
  // Stacking level: above 0 floats above normal windows, below 0 stays under them.
  virtual Status set_level(int level) {
    (void)level;
    return fail("window levels are not supported by this window layer");
  }
  // Shows (or raises) the window without giving it focus.
  virtual Status show_inactive() { return show(); }
  virtual Result<bool> is_focused() const { return fail("focus is not reported by this window layer"); }
  // A translucent rounded background behind a transparent page. Fails when
  // the display cannot blend windows (no compositing manager); the window
  // then has a flat opaque background instead.
  virtual Status set_vibrancy(double corner_radius) {
    (void)corner_radius;
    return fail("vibrancy is not supported by this window layer");
  }
  // Keeps this window stacked above `parent` (nullptr: no parent). It does
  // not make it move with the parent.
  virtual Status set_transient_for(Window* parent) {
    (void)parent;
    return fail("window parents are not supported by this window layer");
  }
  virtual Window* transient_for() const { return nullptr; }
  virtual Result<SpaceState> space_state() const { return fail("workspaces are not supported by this window layer"); }
};

// JSON already written out, sent as it stands: for answers whose keys must
// keep their order, which Json (a sorted map) would not.
struct JsonText {
  std::string text;
};

// One command answer: a JSON value, written JSON or raw bytes.
using Answer = std::variant<Json, std::vector<std::uint8_t>, JsonText>;

// Answers one page call exactly once, from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void respond(Result<Answer> answer) = 0;
};

struct CommandCall {
  std::string name;
  Json args;           // always an object
  std::string window;  // calling window's label
  std::shared_ptr<Responder> responder;
};

class App;

// The shell's own command dispatcher: true when it handled (or is handling) the call.
using CommandHandler = std::function<bool(App&, CommandCall&)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;
using SetupHandler = std::function<Status(App&)>;

// A facility is started in registration order and may answer page commands
// named "<facility>:<operation>" (subject to the page permission table).
class Facility {
 public:
  virtual ~Facility() = default;
  virtual std::string_view name() const = 0;
  virtual Status start(App& app) = 0;
  // nullopt: this facility has no such operation.
  virtual std::optional<Result<Json>> handle(App& app, std::string_view op, const Json& args,
                                             const std::string& window) {
    (void)app, (void)op, (void)args, (void)window;
    return std::nullopt;
  }
  // Runs on the main thread once the configured windows exist and setup has
  // run: from here on the app's windows can be asked for.
  virtual void app_ready(App& app) { (void)app; }
  // Runs first when the event loop has ended, on every facility in start
  // order, before any loop_ended: from here on a facility takes on nothing
  // that this process would not live to finish.
  virtual void way_out_began() {}
  // Runs as soon as the event loop has ended, before anything slow of the way
  // out (a last upload, a restart): nothing posted to the loop runs any more.
  // Facilities wind down in the reverse of their start order.
  virtual void loop_ended() {}
  // Runs before the process restarts itself (e.g. to release a single-instance lock).
  virtual void before_restart() {}
};

class App {
 public:
  virtual ~App() = default;

  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  virtual Result<Window*> create_window(const WindowSettings& settings) = 0;

  virtual Status emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  virtual void emit_all(std::string_view event, const Json& payload) = 0;

  // Runs fn on the main thread; callable from any thread.
  virtual void post_main(std::function<void()> fn) = 0;
  // Main-loop timer; callable from any thread.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Runs fn on the worker pool.
  virtual void spawn(std::function<void()> fn) = 0;
  // The user asked for something (a hot key, a tray entry): pages held back
  // because their web process kept ending are loaded once more, before the
  // request is carried out. Main thread; nothing when no page is held back.
  virtual void revive_pages() {}
  virtual bool on_main_thread() const = 0;

  virtual Status set_activation_policy(ActivationPolicy policy) = 0;

  virtual void quit(int status) = 0;
  // Starts a new process of this program and quits this one.
  virtual void restart() = 0;
  // The same with another executable: after an update has replaced the
  // file this process was started from. A layer that cannot start another
  // executable restarts itself.
  virtual void restart_into(const std::filesystem::path& executable) {
    (void)executable;
    restart();
  }

  // Registered shared state, one instance per type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace quillory::platform
