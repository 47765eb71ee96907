// Global hot keys on X11: passive key grabs on the root window through a
// connection of our own, watched by a thread of our own. Callbacks are
// posted to the main thread.

// clang-format off
// X headers first, then what removes Xlib's short macro names (Status,
// Bool, None, ...) before any header of ours can meet them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include "platform/linux/x11.hpp"
// clang-format on

#include "platform/linux/x11_global_shortcuts.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/global_shortcuts.hpp"
#include "platform/linux/x11_keymap.hpp"
#include "platform/linux/x11_private_display.hpp"
#include "platform/log.hpp"

namespace quillory::platform {

namespace {

using linux_impl::Keymap;
using linux_impl::PrivateDisplay;

constexpr std::string_view kTarget = "quillory_desktop_lib::global_shortcut";

// Global shortcuts that cannot work (no X connection): every registration
// says why.
class UnavailableShortcuts final : public GlobalShortcuts {
 public:
  explicit UnavailableShortcuts(std::string reason) : reason_(std::move(reason)) {}
  Status register_hotkey(const Hotkey&, HotkeyCallback) override {
    return fail("global shortcuts are unavailable: " + reason_);
  }
  Status unregister_all() override { return {}; }

 private:
  std::string reason_;
};

class X11Shortcuts final : public GlobalShortcuts {
 public:
  X11Shortcuts(App& app, std::unique_ptr<PrivateDisplay> display, EventWait wait);
  ~X11Shortcuts() override { stop(); }

  Status register_hotkey(const Hotkey& hotkey, HotkeyCallback callback) override;
  Status unregister_all() override;
  Status watch_taken(TakenCallback callback) override;
  std::optional<std::string> key_name_in_position(std::string_view position) override;
  void stop();

 private:
  struct Grab {
    Hotkey hotkey;
    KeyCode keycode = 0;  // 0: not grabbed (lost after a keyboard change)
    unsigned int mask = 0;
    HotkeyCallback callback;
    bool down = false;
    bool escape_down = false;  // an Escape reported while this hot key is down
  };

  struct Job {
    std::function<Status()> fn;
    std::promise<Status> done;
  };

  // Runs `fn` on the event thread, the only user of the connection, and
  // waits; fails at once when that thread is gone.
  Status call(std::function<Status()> fn);
  // The event thread is leaving: later calls fail with `why`, and so do the
  // ones it will never run.
  void close_jobs(const std::string& why);
  void wake();
  void run();
  void handle(XEvent& event);
  bool is_escape(unsigned int keycode) const;
  void deliver(const Grab& grab, HotkeyState state, std::string error = {});

  void load_modifier_masks();
  unsigned int mask_for(const Hotkey& hotkey) const;
  // After another program changed the key map or the modifier map: the
  // keys and modifier bits of our hot keys may have moved.
  void follow_keyboard_change();
  Result<KeyCode> keycode_for(std::string_view key);
  Keymap read_keymap();
  static std::array<unsigned int, 4> lock_variants(unsigned int mask, unsigned int numlock);
  // A raw key event (XInput 2), seen whoever the keyboard's events go to.
  void handle_raw(const XIRawEvent& raw);
  // The modifiers held by the keys down, and whether `keycode` is a modifier key.
  unsigned int held_modifiers(KeyCode keycode, bool& is_modifier) const;
  Status grab(KeyCode keycode, unsigned int mask);
  // `numlock`: the Num Lock mask the grab was taken with.
  void ungrab(KeyCode keycode, unsigned int mask, std::optional<unsigned int> numlock = std::nullopt);

  App& app_;
  std::unique_ptr<PrivateDisplay> display_;
  ::Display* dpy_;
  ::Window root_;
  int wake_fd_ = -1;
  EventWait wait_;
  std::thread thread_;

  std::mutex mutex_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::optional<std::string> gone_;  // why the event thread has left

  // Event thread only.
  std::vector<Grab> grabs_;
  unsigned int alt_mask_ = Mod1Mask;
  unsigned int super_mask_ = Mod4Mask;
  unsigned int numlock_mask_ = Mod2Mask;
  int xkb_event_ = -1;  // XKB's event code, -1 without XKB
  int xi_opcode_ = -1;  // XInput 2's major opcode, -1 without it
  TakenCallback taken_;
  std::set<KeyCode> down_;  // keys down while watching for taken chords
  bool keyboard_changed_ = false;

  // Bumped by unregister_all (main thread), so a press that was already on
  // its way to the main thread does not fire a hot key that is gone.
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

X11Shortcuts::X11Shortcuts(App& app, std::unique_ptr<PrivateDisplay> display, EventWait wait)
    : app_(app),
      display_(std::move(display)),
      dpy_(display_->get()),
      root_(DefaultRootWindow(dpy_)),
      wait_(std::move(wait)) {
  // Without this, a held key repeats as release/press pairs; with it only
  // presses repeat, and those are dropped below.
  int supported = 0;
  XkbSetDetectableAutoRepeat(dpy_, 1, &supported);
  // A new keyboard or a new map (setxkbmap, xmodmap) must reach us as an
  // event whatever Xlib would pass on by itself.
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(dpy_, &opcode, &event, &error, &major, &minor)) {
    xkb_event_ = event;
    const unsigned int which = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(dpy_, XkbUseCoreKbd, which, which);
  }
  // Raw key events reach every client that asks, even while another
  // program's grab takes the key events themselves (XInput 2.1 and later).
  int xi_event = 0, xi_error = 0, xi_major = 2, xi_minor = 2;
  if (XQueryExtension(dpy_, "XInputExtension", &opcode, &xi_event, &xi_error) &&
      XIQueryVersion(dpy_, &xi_major, &xi_minor) == 0 && (xi_major > 2 || (xi_major == 2 && xi_minor >= 1)))
    xi_opcode_ = opcode;
  load_modifier_masks();
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

void X11Shortcuts::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

void X11Shortcuts::wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

Status X11Shortcuts::call(std::function<Status()> fn) {
  auto job = std::make_shared<Job>(Job{std::move(fn), {}});
  auto done = job->done.get_future();
  {
    std::lock_guard lock(mutex_);
    // Callers sit on the main thread: never let them wait for a thread that
    // will not answer.
    if (gone_) return fail(*gone_);
    if (stopping_) return fail("the global shortcut thread has stopped");
    jobs_.push_back(std::move(job));
  }
  wake();
  return done.get();
}

void X11Shortcuts::close_jobs(const std::string& why) {
  std::deque<std::shared_ptr<Job>> unrun;
  {
    std::lock_guard lock(mutex_);
    gone_ = why;
    unrun.swap(jobs_);
  }
  for (auto& job : unrun) job->done.set_value(fail(why));
}

void X11Shortcuts::run() {
  pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  std::string why = "the global shortcut thread has stopped";
  for (;;) {
    std::deque<std::shared_ptr<Job>> jobs;
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
      stopping = stopping_;
    }
    display_->claim_errors();
    for (auto& job : jobs) job->done.set_value(job->fn());
    if (stopping) break;
    // A job's XSync may have queued events without leaving the socket readable.
    while (XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      handle(event);
    }
    // One change sends a burst of notifications: follow it once.
    if (keyboard_changed_) {
      keyboard_changed_ = false;
      follow_keyboard_change();
      continue;
    }
    if (wait_(fds, 2, -1) < 0 && errno != EINTR) {
      why = std::string("global shortcuts stopped working: waiting for X events failed: ") + std::strerror(errno);
      log::error(kTarget, "{}", why);
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      (void)!read(wake_fd_, &count, sizeof count);
    }
  }
  close_jobs(why);
  for (const auto& g : grabs_)
    if (g.keycode) ungrab(g.keycode, g.mask);
  grabs_.clear();
  XSync(dpy_, 0);
}

void X11Shortcuts::deliver(const Grab& grab, HotkeyState state, std::string error) {
  auto epoch = epoch_;
  const std::uint64_t at = epoch->load();
  app_.post_main(
      [&app = app_, epoch, at, callback = grab.callback, hotkey = grab.hotkey, state, error = std::move(error)] {
        if (epoch->load() != at) return;
        callback(app, hotkey, HotkeyEvent{state, error});
      });
}

void X11Shortcuts::handle(XEvent& event) {
  if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
    keyboard_changed_ = true;
    return;
  }
  if (xkb_event_ >= 0 && event.type == xkb_event_) {
    const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
    if (xkb.any.xkb_type == XkbMapNotify || xkb.any.xkb_type == XkbNewKeyboardNotify) {
      // Xlib's own key-map cache, which keycode_for reads.
      XkbMapNotifyEvent map = xkb.map;
      XkbRefreshKeyboardMapping(&map);
      keyboard_changed_ = true;
    }
    return;
  }
  if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) {
    if (XGetEventData(dpy_, &event.xcookie)) {
      handle_raw(*static_cast<const XIRawEvent*>(event.xcookie.data));
      XFreeEventData(dpy_, &event.xcookie);
    }
    return;
  }
  if (event.type != KeyPress && event.type != KeyRelease) return;
  const XKeyEvent& key = event.xkey;
  if (event.type == KeyPress) {
    const unsigned int held = key.state & (ShiftMask | ControlMask | alt_mask_ | super_mask_);
    for (auto& g : grabs_) {
      if (g.keycode != key.keycode || g.mask != held) continue;
      // A press while the key is down is the keyboard's auto-repeat.
      if (g.down) return;
      g.down = true;
      g.escape_down = false;
      deliver(g, HotkeyState::Pressed);
      return;
    }
    // Any other key reaches this connection only while a hot key's press
    // holds the keyboard, until that key goes up: an Escape then reaches no
    // window and no other grab, so it is handed to the hot key's owner.
    if (!is_escape(key.keycode)) return;
    for (auto& g : grabs_) {
      if (!g.down) continue;
      if (!g.escape_down) {
        g.escape_down = true;
        deliver(g, HotkeyState::EscapeWhileHeld);
      }
      return;
    }
    return;
  }
  // Without detectable auto-repeat a repeat is a release followed at once by
  // a press with the same time stamp: that pair is no release.
  if (XEventsQueued(dpy_, QueuedAfterReading) > 0) {
    XEvent next;
    XPeekEvent(dpy_, &next);
    if (next.type == KeyPress && next.xkey.keycode == key.keycode && next.xkey.time == key.time) {
      XNextEvent(dpy_, &next);
      return;
    }
  }
  if (is_escape(key.keycode))
    for (auto& g : grabs_) g.escape_down = false;
  for (auto& g : grabs_) {
    if (g.keycode != key.keycode || !g.down) continue;
    g.down = false;
    deliver(g, HotkeyState::Released);
  }
}

bool X11Shortcuts::is_escape(unsigned int keycode) const {
  return XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(keycode), 0, 0) == XK_Escape;
}

void X11Shortcuts::handle_raw(const XIRawEvent& raw) {
  const auto keycode = static_cast<KeyCode>(raw.detail);
  if (raw.evtype == XI_RawKeyRelease) {
    down_.erase(keycode);
    return;
  }
  if (raw.evtype != XI_RawKeyPress || !down_.insert(keycode).second || !taken_) return;
  bool is_modifier = false;
  // Lock keys held down count for nothing: every grab covers them.
  const unsigned int held = held_modifiers(keycode, is_modifier) & (ShiftMask | ControlMask | alt_mask_ | super_mask_);
  if (is_modifier || !(held & (ControlMask | alt_mask_ | super_mask_))) return;
  // Ours: it reached us, or will.
  for (const auto& g : grabs_)
    if (g.keycode == keycode && g.mask == held) return;
  // Taking the chord ourselves is the one way to learn whether another
  // program holds it; when it is free it is let go again at once.
  display_->claim_errors();
  auto free = grab(keycode, held);
  if (free) {
    ungrab(keycode, held);
    (void)display_->sync_and_take_error();
    return;
  }
  auto name = linux_impl::key_name_at(read_keymap(), keycode);
  if (!name) return;
  Hotkey hotkey{0, *name};
  if (held & ShiftMask) hotkey.modifiers |= kModShift;
  if (held & ControlMask) hotkey.modifiers |= kModControl;
  if (held & alt_mask_) hotkey.modifiers |= kModAlt;
  if (held & super_mask_) hotkey.modifiers |= kModSuper;
  app_.post_main([&app = app_, callback = taken_, hotkey, error = free.error()] { callback(app, hotkey, error); });
}

unsigned int X11Shortcuts::held_modifiers(KeyCode keycode, bool& is_modifier) const {
  unsigned int held = 0;
  XModifierKeymap* map = XGetModifierMapping(dpy_);
  if (!map) return held;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
      if (!code) continue;
      if (code == keycode) is_modifier = true;
      if (down_.contains(code)) held |= 1u << modifier;
    }
  }
  XFreeModifiermap(map);
  return held;
}

void X11Shortcuts::load_modifier_masks() {
  XModifierKeymap* map = XGetModifierMapping(dpy_);
  if (!map) return;
  std::optional<unsigned int> alt, super, numlock;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
      if (!code) continue;
      const KeySym sym = XkbKeycodeToKeysym(dpy_, code, 0, 0);
      const unsigned int mask = 1u << modifier;
      if ((sym == XK_Alt_L || sym == XK_Alt_R) && !alt) alt = mask;
      if ((sym == XK_Super_L || sym == XK_Super_R) && !super) super = mask;
      if (sym == XK_Num_Lock && !numlock) numlock = mask;
    }
  }
  XFreeModifiermap(map);
  // Masks below Mod1 are Shift, Lock and Control: never take those.
  if (alt && *alt >= Mod1Mask) alt_mask_ = *alt;
  if (super && *super >= Mod1Mask) super_mask_ = *super;
  if (numlock && *numlock >= Mod1Mask) numlock_mask_ = *numlock;
}

unsigned int X11Shortcuts::mask_for(const Hotkey& hotkey) const {
  unsigned int mask = 0;
  if (hotkey.modifiers & kModShift) mask |= ShiftMask;
  if (hotkey.modifiers & kModControl) mask |= ControlMask;
  if (hotkey.modifiers & kModAlt) mask |= alt_mask_;
  if (hotkey.modifiers & kModSuper) mask |= super_mask_;
  return mask;
}

void X11Shortcuts::follow_keyboard_change() {
  // Switching between keyboards announces a new keyboard too, mostly with
  // the same map: only a hot key whose key or modifiers moved is grabbed
  // again, so the others never miss a press.
  display_->claim_errors();
  const unsigned int old_numlock = numlock_mask_;
  load_modifier_masks();
  for (auto& g : grabs_) {
    const unsigned int mask = mask_for(g.hotkey);
    auto keycode = keycode_for(g.hotkey.key);
    if (numlock_mask_ == old_numlock && mask == g.mask && (keycode ? *keycode : 0) == g.keycode) continue;
    const bool was_lost = g.keycode == 0;
    if (g.keycode) ungrab(g.keycode, g.mask, old_numlock);
    g.down = false;
    g.mask = mask;
    Status grabbed = keycode ? grab(*keycode, mask) : Status(fail(keycode.error()));
    g.keycode = grabbed ? *keycode : 0;
    // The owner records and shows it as it does a refusal at registration.
    if (!grabbed) {
      log::warn(kTarget, "hot key \"{}\" stopped working after a keyboard change: {}", g.hotkey.key, grabbed.error());
      deliver(g, HotkeyState::Lost, grabbed.error());
    } else {
      log::debug(kTarget, "grabbed key {} with modifiers {:#x} again after a keyboard change",
                 static_cast<unsigned>(g.keycode), g.mask);
      if (was_lost) deliver(g, HotkeyState::Regained);
    }
  }
}

Result<KeyCode> X11Shortcuts::keycode_for(std::string_view key) {
  if (!linux_impl::known_key_name(key)) return fail("unsupported key \"" + std::string(key) + "\"");
  if (auto code = linux_impl::find_keycode(read_keymap(), key)) return static_cast<KeyCode>(*code);
  return fail("no key of this keyboard types \"" + std::string(key) + "\" without AltGr");
}

Keymap X11Shortcuts::read_keymap() { return linux_impl::read_keymap(dpy_); }

std::array<unsigned int, 4> X11Shortcuts::lock_variants(unsigned int mask, unsigned int numlock) {
  // A grab matches the modifier state exactly, so Caps Lock and Num Lock
  // would hide the hot key unless every combination of them is grabbed too.
  return {mask, mask | LockMask, mask | numlock, mask | LockMask | numlock};
}

Status X11Shortcuts::grab(KeyCode keycode, unsigned int mask) {
  (void)display_->sync_and_take_error();
  for (unsigned int variant : lock_variants(mask, numlock_mask_))
    XGrabKey(dpy_, keycode, variant, root_, 0, GrabModeAsync, GrabModeAsync);
  if (auto error = display_->sync_and_take_error()) {
    ungrab(keycode, mask);
    (void)display_->sync_and_take_error();
    if (error->error_code == BadAccess) return fail("the key combination is already taken by another program");
    return fail("the X server refused the key grab: " + display_->describe(*error));
  }
  return {};
}

void X11Shortcuts::ungrab(KeyCode keycode, unsigned int mask, std::optional<unsigned int> numlock) {
  // Releases only our own grabs: another client's grab of the same keys stays.
  for (unsigned int variant : lock_variants(mask, numlock.value_or(numlock_mask_)))
    XUngrabKey(dpy_, keycode, variant, root_);
}

Status X11Shortcuts::register_hotkey(const Hotkey& hotkey, HotkeyCallback callback) {
  return call([this, &hotkey, &callback]() -> Status {
    for (const auto& g : grabs_)
      if (g.hotkey == hotkey) return fail("the key combination is already registered");
    auto keycode = keycode_for(hotkey.key);
    if (!keycode) return fail(keycode.error());
    const unsigned int mask = mask_for(hotkey);
    // Two spellings of one physical chord (e.g. on a layout where two names
    // share a key) would fight over a single grab.
    for (const auto& g : grabs_)
      if (g.keycode == *keycode && g.mask == mask) return fail("the key combination is already registered");
    if (auto grabbed = grab(*keycode, mask); !grabbed) return grabbed;
    grabs_.push_back(Grab{hotkey, *keycode, mask, std::move(callback), false});
    log::debug(kTarget, "grabbed key {} with modifiers {:#x}", static_cast<unsigned>(*keycode), mask);
    return {};
  });
}

Status X11Shortcuts::watch_taken(TakenCallback callback) {
  return call([this, &callback]() -> Status {
    if (xi_opcode_ < 0) return fail("this X server reports no raw key events (XInput 2.1)");
    taken_ = std::move(callback);
    down_.clear();
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (taken_) {
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawKeyRelease);
    }
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(dpy_, root_, &mask, 1);
    return display_->check("watching the keyboard failed");
  });
}

std::optional<std::string> X11Shortcuts::key_name_in_position(std::string_view position) {
  std::optional<std::string> name;
  (void)call([this, position, &name]() -> Status {
    name = linux_impl::key_name_in_position(read_keymap(), position);
    return {};
  });
  return name;
}

Status X11Shortcuts::unregister_all() {
  epoch_->fetch_add(1);
  return call([this]() -> Status {
    for (const auto& g : grabs_)
      if (g.keycode) ungrab(g.keycode, g.mask);
    grabs_.clear();
    return display_->check("releasing the key grabs failed");
  });
}

class GlobalShortcutFacility final : public Facility {
 public:
  explicit GlobalShortcutFacility(EventWait wait) : wait_(std::move(wait)) {}
  ~GlobalShortcutFacility() override {
    // Stop the event thread while the application it posts to still exists.
    if (x11_) x11_->stop();
  }
  std::string_view name() const override { return "global-shortcut"; }
  Status start(App& app) override {
    auto display = PrivateDisplay::open();
    if (!display) {
      log::warn(kTarget, "global shortcuts unavailable: {}", display.error());
      app.manage<GlobalShortcuts>(std::make_shared<UnavailableShortcuts>(display.error()));
      return {};
    }
    x11_ = std::make_shared<X11Shortcuts>(app, std::move(*display), wait_);
    app.manage<GlobalShortcuts>(x11_);
    return {};
  }

 private:
  EventWait wait_;
  std::shared_ptr<X11Shortcuts> x11_;
};

}  // namespace

bool global_shortcut_key_supported(std::string_view key) { return linux_impl::known_key_name(key); }

std::unique_ptr<Facility> make_global_shortcut_facility() { return make_x11_global_shortcut_facility(::poll); }

std::unique_ptr<Facility> make_x11_global_shortcut_facility(EventWait wait) {
  return std::make_unique<GlobalShortcutFacility>(std::move(wait));
}

}  // namespace quillory::platform
