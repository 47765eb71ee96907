// Global hot keys on X11: passive key grabs on the root window through a
// connection of our own, watched by a thread of our own. Callbacks are
// posted to the main thread.

// clang-format off
// X headers first, then what removes Xlib's short macro names (Status,
// Bool, None, ...) before any header of ours can meet them.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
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
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/global_shortcuts.hpp"
#include "platform/linux/x11_private_display.hpp"
#include "platform/log.hpp"

namespace quillory::platform {

namespace {

using linux_impl::PrivateDisplay;

constexpr std::string_view kTarget = "quillory_desktop_lib::global_shortcut";

// How a canonical key name finds its key: by the XKB name of its physical
// position first (the recorder in Settings records physical keys, so a
// layout other than US still grabs the key the user pressed), else by keysym.
struct KeyLocation {
  std::string xkb_name;  // empty: keysym only
  KeySym keysym = 0;     // 0: physical position only
};

using KeyTable = std::unordered_map<std::string, KeyLocation>;

KeyTable build_key_table() {
  KeyTable table;
  const auto add = [&table](std::string name, std::string xkb, KeySym keysym) {
    table.emplace(std::move(name), KeyLocation{std::move(xkb), keysym});
  };
  const auto position = [](std::string_view row, int column) {
    const char digits[3] = {static_cast<char>('0' + column / 10), static_cast<char>('0' + column % 10), 0};
    return std::string(row) + digits;
  };
  // Letter rows of the ANSI block, left to right.
  const std::array<std::pair<std::string_view, std::string_view>, 3> rows = {
      {{"AD", "qwertyuiop"}, {"AC", "asdfghjkl"}, {"AB", "zxcvbnm"}}};
  for (const auto& [row, letters] : rows)
    for (std::size_t i = 0; i < letters.size(); ++i)
      add(std::string(1, letters[i]), position(row, static_cast<int>(i) + 1), XK_a + (letters[i] - 'a'));
  const std::string_view digits = "1234567890";
  for (std::size_t i = 0; i < digits.size(); ++i)
    add(std::string(1, digits[i]), position("AE", static_cast<int>(i) + 1), XK_0 + (digits[i] - '0'));
  for (int n = 1; n <= 24; ++n) add("f" + std::to_string(n), position("FK", n), XK_F1 + (n - 1));
  for (int n = 0; n <= 9; ++n) add("numpad" + std::to_string(n), "KP" + std::to_string(n), XK_KP_0 + n);

  add("minus", "AE11", XK_minus);
  add("equal", "AE12", XK_equal);
  add("bracketleft", "AD11", XK_bracketleft);
  add("bracketright", "AD12", XK_bracketright);
  add("backslash", "BKSL", XK_backslash);
  add("semicolon", "AC10", XK_semicolon);
  add("quote", "AC11", XK_apostrophe);
  add("backquote", "TLDE", XK_grave);
  add("comma", "AB08", XK_comma);
  add("period", "AB09", XK_period);
  add("slash", "AB10", XK_slash);
  add("intlbackslash", "LSGT", XK_less);
  add("intlro", "AB11", 0);
  add("intlyen", "AE13", 0);

  add("space", "SPCE", XK_space);
  add("enter", "RTRN", XK_Return);
  add("tab", "TAB", XK_Tab);
  add("escape", "ESC", XK_Escape);
  add("backspace", "BKSP", XK_BackSpace);
  add("delete", "DELE", XK_Delete);
  add("insert", "INS", XK_Insert);
  add("home", "HOME", XK_Home);
  add("end", "END", XK_End);
  add("pageup", "PGUP", XK_Prior);
  add("pagedown", "PGDN", XK_Next);
  add("arrowup", "UP", XK_Up);
  add("arrowdown", "DOWN", XK_Down);
  add("arrowleft", "LEFT", XK_Left);
  add("arrowright", "RGHT", XK_Right);
  add("capslock", "CAPS", XK_Caps_Lock);
  add("numlock", "NMLK", XK_Num_Lock);
  add("scrolllock", "SCLK", XK_Scroll_Lock);
  add("printscreen", "PRSC", XK_Print);
  add("pause", "PAUS", XK_Pause);
  add("contextmenu", "MENU", XK_Menu);

  add("numpadadd", "KPAD", XK_KP_Add);
  add("numpadsubtract", "KPSU", XK_KP_Subtract);
  add("numpadmultiply", "KPMU", XK_KP_Multiply);
  add("numpaddivide", "KPDV", XK_KP_Divide);
  add("numpaddecimal", "KPDL", XK_KP_Decimal);
  add("numpadenter", "KPEN", XK_KP_Enter);
  add("numpadequal", "KPEQ", XK_KP_Equal);
  add("numpadcomma", "", XK_KP_Separator);

  // Keys without a fixed position: their keysym is the same on every layout.
  add("audiovolumemute", "", XF86XK_AudioMute);
  add("audiovolumedown", "", XF86XK_AudioLowerVolume);
  add("audiovolumeup", "", XF86XK_AudioRaiseVolume);
  add("mediaplaypause", "", XF86XK_AudioPlay);
  add("mediastop", "", XF86XK_AudioStop);
  add("mediatracknext", "", XF86XK_AudioNext);
  add("mediatrackprevious", "", XF86XK_AudioPrev);
  add("mediaselect", "", XF86XK_AudioMedia);
  add("launchmail", "", XF86XK_Mail);
  add("launchapp1", "", XF86XK_MyComputer);
  add("launchapp2", "", XF86XK_Calculator);
  add("browserback", "", XF86XK_Back);
  add("browserforward", "", XF86XK_Forward);
  add("browserrefresh", "", XF86XK_Refresh);
  add("browserstop", "", XF86XK_Stop);
  add("browsersearch", "", XF86XK_Search);
  add("browserfavorites", "", XF86XK_Favorites);
  add("browserhome", "", XF86XK_HomePage);
  add("eject", "", XF86XK_Eject);
  add("power", "", XF86XK_PowerOff);
  add("sleep", "", XF86XK_Sleep);
  add("wakeup", "", XF86XK_WakeUp);
  add("help", "", XK_Help);
  add("undo", "", XK_Undo);
  add("again", "", XK_Redo);
  add("copy", "", XF86XK_Copy);
  add("cut", "", XF86XK_Cut);
  add("paste", "", XF86XK_Paste);
  add("find", "", XK_Find);
  add("open", "", XF86XK_Open);
  add("select", "", XK_Select);
  add("convert", "", XK_Henkan);
  add("nonconvert", "", XK_Muhenkan);
  add("kanamode", "", XK_Hiragana_Katakana);
  add("lang1", "", XK_Hangul);
  add("lang2", "", XK_Hangul_Hanja);
  return table;
}

const KeyTable& key_table() {
  static const KeyTable table = build_key_table();
  return table;
}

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
  void stop();

 private:
  struct Grab {
    Hotkey hotkey;
    KeyCode keycode = 0;  // 0: not grabbed (lost after a keyboard change)
    unsigned int mask = 0;
    HotkeyCallback callback;
    bool down = false;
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
  void deliver(const Grab& grab, HotkeyState state, std::string error = {});

  void load_modifier_masks();
  unsigned int mask_for(const Hotkey& hotkey) const;
  // After another program changed the key map or the modifier map: the
  // keys and modifier bits of our hot keys may have moved.
  void follow_keyboard_change();
  Result<KeyCode> keycode_for(std::string_view key);
  static std::array<unsigned int, 4> lock_variants(unsigned int mask, unsigned int numlock);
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
  if (event.type != KeyPress && event.type != KeyRelease) return;
  const XKeyEvent& key = event.xkey;
  if (event.type == KeyPress) {
    const unsigned int held = key.state & (ShiftMask | ControlMask | alt_mask_ | super_mask_);
    for (auto& g : grabs_) {
      if (g.keycode != key.keycode || g.mask != held) continue;
      // A press while the key is down is the keyboard's auto-repeat.
      if (g.down) return;
      g.down = true;
      deliver(g, HotkeyState::Pressed);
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
  for (auto& g : grabs_) {
    if (g.keycode != key.keycode || !g.down) continue;
    g.down = false;
    deliver(g, HotkeyState::Released);
  }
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
  auto it = key_table().find(std::string(key));
  if (it == key_table().end()) return fail("unsupported key \"" + std::string(key) + "\"");
  const KeyLocation& where = it->second;
  if (!where.xkb_name.empty()) {
    // Key names are at most four characters and not NUL-terminated when four long.
    if (XkbDescPtr xkb = XkbGetMap(dpy_, 0, XkbUseCoreKbd)) {
      KeyCode found = 0;
      if (XkbGetNames(dpy_, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == 0 && xkb->names && xkb->names->keys) {
        const auto name_of = [](const char* name) { return std::string(name, strnlen(name, XkbKeyNameLength)); };
        std::string wanted = where.xkb_name;
        for (int a = 0; a < xkb->names->num_key_aliases && xkb->names->key_aliases; ++a)
          if (name_of(xkb->names->key_aliases[a].alias) == wanted) wanted = name_of(xkb->names->key_aliases[a].real);
        for (int code = xkb->min_key_code; code <= xkb->max_key_code && !found; ++code)
          if (name_of(xkb->names->keys[code].name) == wanted) found = static_cast<KeyCode>(code);
      }
      XkbFreeKeyboard(xkb, 0, 1);
      if (found) return found;
    }
  }
  if (where.keysym != 0)
    if (KeyCode code = XKeysymToKeycode(dpy_, where.keysym)) return code;
  return fail("this keyboard has no \"" + std::string(key) + "\" key");
}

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

bool global_shortcut_key_supported(std::string_view key) { return key_table().contains(std::string(key)); }

std::unique_ptr<Facility> make_global_shortcut_facility() { return make_x11_global_shortcut_facility(::poll); }

std::unique_ptr<Facility> make_x11_global_shortcut_facility(EventWait wait) {
  return std::make_unique<GlobalShortcutFacility>(std::move(wait));
}

}  // namespace quillory::platform
