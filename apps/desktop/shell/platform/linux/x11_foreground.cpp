// The application in front on X11: the window manager's _NET_ACTIVE_WINDOW
// (or the keyboard focus when no window manager runs), the application's
// _NET_WM_PID and WM_CLASS, re-activation by the EWMH client message, and the
// paste chord through XTEST. One private connection, used under a lock by
// the main thread and the paste thread.

// clang-format off
// X headers first, then what removes Xlib's short macro names (Status,
// Bool, None, ...) before any header of ours can meet them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "platform/linux/x11.hpp"
// clang-format on

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foreground.hpp"
#include "platform/linux/clipboard.hpp"
#include "platform/linux/x11_private_display.hpp"
#include "platform/log.hpp"

namespace quillory::platform {

namespace {

using linux_impl::PrivateDisplay;

constexpr std::string_view kTarget = "quillory_desktop_lib::foreground";
// EWMH source indication: the request comes from a pager-like tool acting on
// the user's behalf, which window managers honour without focus-stealing checks.
constexpr long kSourcePager = 2;
constexpr ::Window kNoWindow = 0;
constexpr ::Window kPointerRoot = 1;

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

class X11Foreground final : public Foreground {
 public:
  std::optional<TopLevelWindow> frontmost() override;
  bool activate(const TopLevelWindow& window) override;
  Result<bool> paste_into(const TopLevelWindow& window, PasteChord chord) override;
  void follow_primary(bool on) override { primary_.follow(on); }
  Status offer_clipboard_as_primary() override { return primary_.lend(); }
  bool key_synthesis_available() override;
  bool screen_readable() override;

 private:
  // Caller holds mutex_.
  Result<PrivateDisplay*> connection();
  ::Atom atom(const char* name) { return XInternAtom(display_->get(), name, 0); }
  std::optional<std::vector<unsigned long>> cardinals(::Window window, ::Atom property, ::Atom type);
  bool window_manager_running();
  ::Window active_window();
  ::Window focus_client();
  ::Window client_of(::Window top);
  bool has_wm_state(::Window window);
  std::optional<TopLevelWindow> describe(::Window window);

  std::mutex mutex_;
  std::unique_ptr<PrivateDisplay> display_;
  std::optional<bool> xtest_;
  PrimaryLoan primary_;  // its chord_typed is the only part the paste thread calls
};

Result<PrivateDisplay*> X11Foreground::connection() {
  if (!display_) {
    auto opened = PrivateDisplay::open();
    if (!opened) return fail(opened.error());
    display_ = std::move(*opened);
  }
  display_->claim_errors();
  return display_.get();
}

std::optional<std::vector<unsigned long>> X11Foreground::cardinals(::Window window, ::Atom property, ::Atom type) {
  ::Atom actual_type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display_->get(), window, property, 0, 64, 0, type, &actual_type, &format,
                                        &count, &after, &data);
  std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
  if (display_->sync_and_take_error() || status != 0 || actual_type != type || format != 32) return std::nullopt;
  // Format-32 properties come back as longs, whatever the width of long.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  return std::vector<unsigned long>(values, values + count);
}

bool X11Foreground::window_manager_running() {
  ::Display* dpy = display_->get();
  const ::Atom check = atom("_NET_SUPPORTING_WM_CHECK");
  auto on_root = cardinals(DefaultRootWindow(dpy), check, XA_WINDOW);
  if (!on_root || on_root->empty() || !(*on_root)[0]) return false;
  // A window manager that died leaves a stale property: its window must still
  // name itself.
  auto on_child = cardinals((*on_root)[0], check, XA_WINDOW);
  return on_child && !on_child->empty() && (*on_child)[0] == (*on_root)[0];
}

::Window X11Foreground::active_window() {
  if (!window_manager_running()) return kNoWindow;
  auto active = cardinals(DefaultRootWindow(display_->get()), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
  return active && !active->empty() ? (*active)[0] : kNoWindow;
}

bool X11Foreground::has_wm_state(::Window window) {
  ::Atom actual_type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const ::Atom wm_state = atom("WM_STATE");
  XGetWindowProperty(display_->get(), window, wm_state, 0, 0, 0, AnyPropertyType, &actual_type, &format, &count, &after,
                     &data);
  std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
  return !display_->sync_and_take_error() && actual_type == wm_state;
}

// The application's own window inside a top-level one: window managers
// reparent clients into frames and mark the client with WM_STATE.
::Window X11Foreground::client_of(::Window top) {
  std::deque<::Window> queue{top};
  for (int visited = 0; !queue.empty() && visited < 256; ++visited) {
    ::Window w = queue.front();
    queue.pop_front();
    if (has_wm_state(w)) return w;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    const int ok = XQueryTree(display_->get(), w, &root, &parent, &children, &count);
    std::unique_ptr<::Window, XFreeDeleter> owned(children);
    if (display_->sync_and_take_error() || !ok) continue;
    for (unsigned int i = 0; i < count; ++i) queue.push_back(children[i]);
  }
  // No window manager marks anything: the top-level window is the client.
  return top;
}

// The application window holding the keyboard focus, which is where
// synthesised keys go.
::Window X11Foreground::focus_client() {
  ::Display* dpy = display_->get();
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  if (display_->sync_and_take_error() || focus == kNoWindow || focus == kPointerRoot) return kNoWindow;
  const ::Window root_window = DefaultRootWindow(dpy);
  if (focus == root_window) return kNoWindow;
  ::Window current = focus;
  for (int depth = 0; depth < 64; ++depth) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    const int ok = XQueryTree(dpy, current, &root, &parent, &children, &count);
    std::unique_ptr<::Window, XFreeDeleter> owned(children);
    if (display_->sync_and_take_error() || !ok) return kNoWindow;
    if (parent == root_window || parent == kNoWindow) break;
    // The focus may sit inside the client (a focus proxy): the nearest
    // ancestor with WM_STATE is the client then.
    if (has_wm_state(current)) return current;
    current = parent;
  }
  return client_of(current);
}

std::optional<TopLevelWindow> X11Foreground::describe(::Window window) {
  ::Display* dpy = display_->get();
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(dpy, window, &attributes) || display_->sync_and_take_error()) return std::nullopt;
  TopLevelWindow described;
  described.id = window;
  if (auto pid = cardinals(window, atom("_NET_WM_PID"), XA_CARDINAL);
      pid && !pid->empty() && (*pid)[0] > 0 && (*pid)[0] <= 0x7fffffffUL)
    described.pid = static_cast<std::int32_t>((*pid)[0]);
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(dpy, window, &hint)) {
    if (hint.res_name) described.res_name = hint.res_name;
    if (hint.res_class) described.res_class = hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  ::Atom actual_type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, window, atom("_NET_WM_NAME"), 0, 1024, 0, atom("UTF8_STRING"), &actual_type, &format,
                         &count, &after, &data) == 0 &&
      data && format == 8)
    described.title.assign(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  if (described.title.empty()) {
    char* name = nullptr;
    if (XFetchName(dpy, window, &name) && name) described.title = name;
    if (name) XFree(name);
  }
  // The window may have gone between the requests: then it is not in front.
  if (display_->sync_and_take_error()) return std::nullopt;
  return described;
}

std::optional<TopLevelWindow> X11Foreground::frontmost() {
  std::lock_guard lock(mutex_);
  if (auto opened = connection(); !opened) {
    log::debug(kTarget, "no frontmost window: {}", opened.error());
    return std::nullopt;
  }
  ::Window window = active_window();
  if (window == kNoWindow) window = focus_client();
  if (window == kNoWindow) return std::nullopt;
  return describe(window);
}

bool X11Foreground::activate(const TopLevelWindow& window) {
  std::lock_guard lock(mutex_);
  if (auto opened = connection(); !opened) return false;
  ::Display* dpy = display_->get();
  auto now = describe(static_cast<::Window>(window.id));
  // Window ids are reused: a window of another process is not the one we
  // remember. Without a pid to compare, the window's class has to match.
  if (!now || now->pid != window.pid) return false;
  if (!window.pid && (now->res_class != window.res_class || now->res_name != window.res_name)) return false;
  const ::Window target = static_cast<::Window>(window.id);
  if (window_manager_running()) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = kSourcePager;
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = 0;
    XSendEvent(dpy, DefaultRootWindow(dpy), 0, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(dpy, target);
    XSetInputFocus(dpy, target, RevertToParent, CurrentTime);
  }
  if (auto checked = display_->check("activating the window failed"); !checked) {
    log::debug(kTarget, "{}", checked.error());
    return false;
  }
  return true;
}

Result<bool> X11Foreground::paste_into(const TopLevelWindow& window, PasteChord chord) {
  std::lock_guard lock(mutex_);
  if (auto opened = connection(); !opened) return fail(opened.error());
  ::Display* dpy = display_->get();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor))
    return fail("the X server has no XTEST extension");
  // The modifiers held, in order, then the key.
  std::vector<KeySym> keysyms;
  switch (chord) {
    case PasteChord::ControlV:
      keysyms = {XK_Control_L, XK_v};
      break;
    case PasteChord::ControlShiftV:
      keysyms = {XK_Control_L, XK_Shift_L, XK_v};
      break;
    case PasteChord::ShiftInsert:
      keysyms = {XK_Shift_L, XK_Insert};
      break;
  }
  std::vector<KeyCode> keys;
  for (KeySym keysym : keysyms) {
    KeyCode code = XKeysymToKeycode(dpy, keysym);
    if (!code && keysym == XK_v) code = XKeysymToKeycode(dpy, XK_V);
    if (!code) return fail(std::string("the keyboard map has no ") + XKeysymToString(keysym) + " key");
    keys.push_back(code);
  }

  // Nobody may move the focus between the check and the keys.
  XGrabServer(dpy);
  // Only the re-activated window itself: focus_client() has already walked
  // up from a child to it. Another window of the same process (a second
  // editor window, a dialog) is not where the user was typing.
  const ::Window focused = focus_client();
  const bool ours = focused != kNoWindow && focused == window.id;
  // Any request for PRIMARY from here on comes from this paste.
  const auto typed_at = std::chrono::steady_clock::now();
  if (ours) {
    for (KeyCode key : keys) XTestFakeKeyEvent(dpy, key, 1, CurrentTime);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) XTestFakeKeyEvent(dpy, *key, 0, CurrentTime);
  }
  XUngrabServer(dpy);
  if (auto checked = display_->check("synthesising the paste chord failed"); !checked) return fail(checked.error());
  if (ours && chord == PasteChord::ShiftInsert) primary_.chord_typed(typed_at);
  return ours;
}

bool X11Foreground::key_synthesis_available() {
  std::lock_guard lock(mutex_);
  if (xtest_) return *xtest_;
  if (auto opened = connection(); !opened) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  xtest_ = XTestQueryExtension(display_->get(), &event_base, &error_base, &major, &minor) != 0;
  return *xtest_;
}

bool X11Foreground::screen_readable() {
  std::lock_guard lock(mutex_);
  return connection().has_value();
}

}  // namespace

std::shared_ptr<Foreground> make_x11_foreground() { return std::make_shared<X11Foreground>(); }

}  // namespace quillory::platform
