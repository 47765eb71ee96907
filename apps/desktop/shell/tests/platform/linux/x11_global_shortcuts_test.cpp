// The global-shortcut facility on a real X server of the test's own (other
// tests press keys too): grabs that fire once per press whatever the lock
// keys, a combination held by another client refused without harm, and
// releasing every grab.

// clang-format off
// X headers first, then what removes Xlib's short macro names (Status,
// Bool, None, ...) before any header of ours can meet them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "platform/linux/x11_private_display.hpp"
// clang-format on

#include "platform/linux/x11_global_shortcuts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "platform/fake/fake_app.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/tray.hpp"
#include "shortcut.hpp"
#include "state.hpp"
#include "tests/support/xvfb.hpp"
#include "tray.hpp"

namespace quillory {
namespace {

using platform::HotkeyState;
using platform::linux_impl::PrivateDisplay;

// Ends a wait for something that never comes; a loaded machine is slow, so
// this is far above what a passing run needs and never a speed test.
constexpr std::chrono::seconds kWait{30};

class X11ShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* display = std::getenv("DISPLAY")) saved_display = display;
    server = std::make_unique<testing_support::Xvfb>(std::vector<std::string>{"-screen", "0", "800x600x24"});
    if (server->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    setenv("DISPLAY", server->display().c_str(), 1);
    auto opened = PrivateDisplay::open();
    if (!opened) GTEST_SKIP() << opened.error();
    input = std::move(*opened);
    int a = 0, b = 0, c = 0, d = 0;
    if (!XTestQueryExtension(input->get(), &a, &b, &c, &d)) GTEST_SKIP() << "no XTEST";
    facility = platform::make_global_shortcut_facility();
    ASSERT_TRUE(facility->start(app));
    shortcuts = app.state<platform::GlobalShortcuts>();
    ASSERT_TRUE(shortcuts);
  }
  void TearDown() override {
    if (shortcuts) (void)shortcuts->unregister_all();
    facility.reset();
    input.reset();
    if (saved_display)
      setenv("DISPLAY", saved_display->c_str(), 1);
    else
      unsetenv("DISPLAY");
  }

  Status add(std::string_view accelerator, std::vector<HotkeyState>& events) {
    auto hotkey = shortcut::parse_accelerator(accelerator);
    if (!hotkey) return fail(hotkey.error());
    return shortcuts->register_hotkey(
        *hotkey, [&events](platform::App&, const platform::Hotkey&, const platform::HotkeyEvent& event) {
          events.push_back(event.state);
        });
  }

  KeyCode code(KeySym keysym) { return XKeysymToKeycode(input->get(), keysym); }
  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(input->get(), code(keysym), down ? 1 : 0, CurrentTime);
    XSync(input->get(), 0);
  }
  void tap(KeySym keysym) {
    key(keysym, true);
    key(keysym, false);
  }
  // Presses the chord and releases it; a held chord stays down long enough
  // for the server's auto-repeat to press the key again and again.
  void chord(std::vector<KeySym> modifiers, KeySym last, bool held = false) {
    for (KeySym m : modifiers) key(m, true);
    key(last, true);
    if (held) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    key(last, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
  }
  bool wait_for(const std::vector<HotkeyState>& events, std::size_t count) {
    return app.run_main_until([&] { return events.size() >= count; }, kWait);
  }

  // A second client, as another program on the desktop.
  Status grab_elsewhere(PrivateDisplay& other, KeySym keysym, unsigned int modifiers) {
    XGrabKey(other.get(), XKeysymToKeycode(other.get(), keysym), modifiers, DefaultRootWindow(other.get()), 0,
             GrabModeAsync, GrabModeAsync);
    return other.check("grab");
  }

  std::unique_ptr<testing_support::Xvfb> server;
  std::optional<std::string> saved_display;
  platform::fake::FakeApp app;
  std::unique_ptr<PrivateDisplay> input;
  std::unique_ptr<platform::Facility> facility;
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;
};

TEST_F(X11ShortcutsTest, AHeldChordPressesOnceAndReleasesOnce) {
  std::vector<HotkeyState> events;
  ASSERT_TRUE(add("ctrl+alt+r", events));
  chord({XK_Control_L, XK_Alt_L}, XK_r, /*held=*/true);
  ASSERT_TRUE(wait_for(events, 2));
  // The release is the last event of the chord, so nothing is still on its way.
  EXPECT_EQ(events, (std::vector{HotkeyState::Pressed, HotkeyState::Released}));

  chord({XK_Control_L, XK_Alt_L}, XK_r);
  ASSERT_TRUE(wait_for(events, 4));
  EXPECT_EQ(events.size(), 4u);
}

// While a hot key's key is down its grab holds the keyboard, so an Escape
// then reaches no window: it is reported to that hot key, once per press.
TEST_F(X11ShortcutsTest, AnEscapeWhileTheChordIsDownGoesToThatHotKeyOncePerPress) {
  using enum HotkeyState;
  struct Step {
    KeySym key;
    bool down;
    bool held = false;  // long enough for the server's auto-repeat
  };
  struct Case {
    const char* name;
    KeySym hot;  // r: capture, e: compose
    std::vector<Step> steps;
    std::vector<HotkeyState> capture, compose;
  };
  const Step ctrl{XK_Control_L, true}, alt{XK_Alt_L, true}, ctrl_up{XK_Control_L, false}, alt_up{XK_Alt_L, false};
  const Step esc{XK_Escape, true}, esc_up{XK_Escape, false};
  const auto tap = [&](KeySym k) { return std::vector<Step>{ctrl, alt, {k, true}, {k, false}, alt_up, ctrl_up}; };
  const auto with = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"a tap",
       XK_r,
       {ctrl, alt, {XK_r, true}, esc, esc_up, {XK_r, false}, alt_up, ctrl_up},
       {Pressed, EscapeWhileHeld, Released},
       {}},
      {"held until it repeats",
       XK_r,
       {ctrl, alt, {XK_r, true}, {XK_Escape, true, true}, esc_up, {XK_r, false}, alt_up, ctrl_up},
       {Pressed, EscapeWhileHeld, Released},
       {}},
      {"two taps",
       XK_r,
       {ctrl, alt, {XK_r, true}, esc, esc_up, esc, esc_up, {XK_r, false}, alt_up, ctrl_up},
       {Pressed, EscapeWhileHeld, EscapeWhileHeld, Released},
       {}},
      // Its release goes elsewhere once the chord is up; the next chord reports again.
      {"let go after the chord",
       XK_r,
       with({ctrl, alt, {XK_r, true}, esc, {XK_r, false}, esc_up, alt_up, ctrl_up},
            {ctrl, alt, {XK_r, true}, esc, esc_up, {XK_r, false}, alt_up, ctrl_up}),
       {Pressed, EscapeWhileHeld, Released, Pressed, EscapeWhileHeld, Released},
       {}},
      {"after the chord is up",
       XK_r,
       with(with(tap(XK_r), {esc, esc_up}), tap(XK_r)),
       {Pressed, Released, Pressed, Released},
       {}},
      {"the other hot key",
       XK_e,
       {ctrl, alt, {XK_e, true}, esc, esc_up, {XK_e, false}, alt_up, ctrl_up},
       {},
       {Pressed, EscapeWhileHeld, Released}},
  };
  std::vector<HotkeyState> capture, compose;
  ASSERT_TRUE(add("ctrl+alt+r", capture));
  ASSERT_TRUE(add("ctrl+alt+e", compose));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    compose.clear();
    for (const Step& step : c.steps) {
      key(step.key, step.down);
      // Keys typed by hand never share a millisecond; a release and a press
      // with one time stamp are how the server shows an auto-repeat.
      std::this_thread::sleep_for(std::chrono::milliseconds(step.held ? 1200 : 20));
    }
    // Each case ends with its hot key's release: whatever came before it is in.
    ASSERT_TRUE(wait_for(c.hot == XK_r ? capture : compose, (c.hot == XK_r ? c.capture : c.compose).size()));
    EXPECT_EQ(capture, c.capture);
    EXPECT_EQ(compose, c.compose);
  }
}

TEST_F(X11ShortcutsTest, FiresWhateverTheLockKeysAndOnlyForItsModifiers) {
  std::vector<HotkeyState> events;
  ASSERT_TRUE(add("ctrl+alt+r", events));
  std::vector<HotkeyState> other;
  ASSERT_TRUE(add("ctrl+shift+f12", other));
  for (KeySym lock : {XK_Caps_Lock, XK_Num_Lock}) {
    SCOPED_TRACE(lock == XK_Caps_Lock ? "Caps Lock" : "Num Lock");
    tap(lock);  // on
    const auto before = events.size();
    chord({XK_Control_L, XK_Alt_L}, XK_r);
    EXPECT_TRUE(wait_for(events, before + 2));
    tap(lock);  // off
  }
  // Ctrl+Shift+R is not Ctrl+Alt+R; the F12 chord is its own.
  chord({XK_Control_L, XK_Shift_L}, XK_r);
  chord({XK_Control_L, XK_Shift_L}, XK_F12);
  ASSERT_TRUE(wait_for(other, 2));
  EXPECT_EQ(events.size(), 4u);
}

TEST_F(X11ShortcutsTest, AChordHeldByAnotherClientIsRefusedAndOursKeepWorking) {
  std::vector<HotkeyState> events, refused_events;
  ASSERT_TRUE(add("ctrl+alt+r", events));
  auto other = PrivateDisplay::open();
  ASSERT_TRUE(other);
  // The other client grabs only the Caps Lock variant: the variants we got
  // before the refusal must be released again.
  ASSERT_TRUE(grab_elsewhere(**other, XK_g, ControlMask | Mod1Mask | LockMask));

  auto refused = add("ctrl+alt+g", refused_events);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the key combination is already taken by another program");

  chord({XK_Control_L, XK_Alt_L}, XK_r);
  ASSERT_TRUE(wait_for(events, 2));

  // Nothing of ours is left on Ctrl+Alt+G: the other client can take the plain variant.
  EXPECT_TRUE(grab_elsewhere(**other, XK_g, ControlMask | Mod1Mask));
  // Once the other client lets go, the combination is ours to take.
  XUngrabKey((*other)->get(), AnyKey, AnyModifier, DefaultRootWindow((*other)->get()));
  ASSERT_TRUE((*other)->check("ungrab"));
  EXPECT_TRUE(add("ctrl+alt+g", refused_events));
}

int foreign_handler_calls = 0;
int foreign_handler(Display*, XErrorEvent*) {
  ++foreign_handler_calls;
  return 0;
}

TEST_F(X11ShortcutsTest, ARefusalStaysOursWhenAnotherLibraryTookTheErrorHandler) {
  auto other = PrivateDisplay::open();
  ASSERT_TRUE(other);
  ASSERT_TRUE(grab_elsewhere(**other, XK_g, ControlMask | Mod1Mask));
  // As GDK does when it opens a display after us.
  auto* previous = XSetErrorHandler(foreign_handler);
  std::vector<HotkeyState> events;
  auto refused = add("ctrl+alt+g", events);
  XSetErrorHandler(previous);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the key combination is already taken by another program");
  EXPECT_EQ(foreign_handler_calls, 0);
}

TEST_F(X11ShortcutsTest, UnregisterAllReleasesEveryGrab) {
  std::vector<HotkeyState> events;
  ASSERT_TRUE(add("ctrl+alt+r", events));
  auto twice = add("alt+ctrl+r", events);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "the key combination is already registered");

  ASSERT_TRUE(shortcuts->unregister_all());
  auto other = PrivateDisplay::open();
  ASSERT_TRUE(other);
  EXPECT_TRUE(grab_elsewhere(**other, XK_r, ControlMask | Mod1Mask));
}

TEST_F(X11ShortcutsTest, RecorderKeyNamesFindTheirKeys) {
  std::vector<HotkeyState> events;
  for (std::string_view accelerator : {"ctrl+alt+bracketleft", "ctrl+alt+arrowup", "ctrl+alt+digit1", "ctrl+alt+space",
                                       "ctrl+alt+numpad7", "ctrl+alt+intlbackslash", "ctrl+alt+backquote",
                                       "ctrl+alt+minus", "ctrl+alt+enter", "super+r", "cmd+ctrl+alt+shift+r"}) {
    auto added = add(accelerator, events);
    EXPECT_TRUE(added) << accelerator << ": " << added.error();
  }
  // A physical key code reaches the key that types it on this layout.
  chord({XK_Control_L, XK_Alt_L}, XK_bracketleft);
  ASSERT_TRUE(wait_for(events, 2));
  chord({XK_Super_L}, XK_r);
  ASSERT_TRUE(wait_for(events, 4));
}

TEST_F(X11ShortcutsTest, HotKeysKeepWorkingAfterTheKeyboardMapChanges) {
  // Each change comes from another program while the hot key is registered;
  // the chord is pressed by the keys that type its modifiers afterwards.
  struct Case {
    std::string name;
    std::string change;
    std::string_view accelerator;
    std::vector<KeySym> modifiers;
    KeySym key;
  };
  const Case cases[] = {
      {"Alt and Super swapped", "setxkbmap -option altwin:swap_alt_win", "ctrl+alt+r", {XK_Control_L, XK_Alt_L}, XK_r},
      {"Super moved to another modifier",
       "xmodmap -e 'clear mod4' -e 'add mod3 = Super_L Super_R'",
       "super+r",
       {XK_Super_L},
       XK_r},
      {"Alt moved to another modifier",
       "xmodmap -e 'clear mod1' -e 'add mod3 = Alt_L Alt_R'",
       "ctrl+alt+r",
       {XK_Control_L, XK_Alt_L},
       XK_r},
      {"a keyboard with other key codes",
       "setxkbmap -keycodes xfree86",
       "ctrl+alt+arrowup",
       {XK_Control_L, XK_Alt_L},
       XK_Up},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->run("setxkbmap -rules evdev -model pc105 -layout us -option ''"));
    std::vector<HotkeyState> events;
    ASSERT_TRUE(add(c.accelerator, events));
    ASSERT_TRUE(server->run(c.change));
    // Our own key codes for the new map.
    input = std::move(PrivateDisplay::open().value());
    // The facility hears of the change in its own time: press until the hot
    // key fires (a press that finds no grab does nothing).
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    bool fired = false;
    while (!fired && std::chrono::steady_clock::now() < deadline) {
      chord(c.modifiers, c.key);
      fired = app.run_main_until([&] { return !events.empty(); }, std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(fired) << c.accelerator << " no longer fires";
    ASSERT_TRUE(shortcuts->unregister_all());
  }
}

// A hot key names the key that types it on the layout in use: with a
// German layout "z" is the key labelled Z, and the key in the US Z
// position (labelled Y) does nothing.
TEST_F(X11ShortcutsTest, AHotKeyIsTheKeyItsNameTypesOnTheLayout) {
  struct Case {
    std::string layout;
    std::string_view accelerator;
    KeySym named;  // the key that types the name
    KeySym other;  // a key that must not fire: mostly the one in the name's US position
  };
  const Case cases[] = {
      {"us", "ctrl+alt+z", XK_z, XK_x},          {"de", "ctrl+alt+z", XK_z, XK_y},
      {"de", "ctrl+alt+y", XK_y, XK_z},          {"fr", "ctrl+alt+a", XK_a, XK_q},
      {"fr", "ctrl+alt+q", XK_q, XK_a},          {"fr", "ctrl+alt+1", XK_ampersand, XK_eacute},
      {"de", "ctrl+alt+ü", XK_udiaeresis, XK_z}, {"de", "ctrl+alt+minus", XK_minus, XK_ssharp},
      {"fr", "ctrl+alt+r", XK_r, XK_e},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout + " " + std::string(c.accelerator));
    ASSERT_TRUE(server->run("setxkbmap -rules evdev -model pc105 -layout " + c.layout + " -option ''"));
    input = std::move(PrivateDisplay::open().value());
    std::vector<HotkeyState> events;
    ASSERT_TRUE(add(c.accelerator, events));
    chord({XK_Control_L, XK_Alt_L}, c.named);
    ASSERT_TRUE(wait_for(events, 2)) << "the key that types the name does not fire";
    // Keys arrive in order: once the named key's second press is in, the other one's was seen first.
    chord({XK_Control_L, XK_Alt_L}, c.other);
    chord({XK_Control_L, XK_Alt_L}, c.named);
    ASSERT_TRUE(wait_for(events, 4));
    EXPECT_EQ(events.size(), 4u) << "another key fires too";
    ASSERT_TRUE(shortcuts->unregister_all());
  }
}

// Settings knows a dead key only by its position (the US key there): the
// facility names the key in that position on the layout in use, and the
// hot key of that name is that key, never the one that types the US
// position's character (on a German keyboard "=" is Shift+0).
TEST_F(X11ShortcutsTest, AKeyKnownByItsPositionIsNamedAsTheKeyThatWorks) {
  struct Case {
    std::string layout;
    std::string_view position;
    std::string name;
    KeySym key;    // the key in that position
    KeySym other;  // the key typing the position's US character, or another near it
  };
  const Case cases[] = {
      {"de", "equal", "dead_acute", XK_dead_acute, XK_0},
      {"de", "backquote", "dead_circumflex", XK_dead_circumflex, XK_1},
      {"fr", "bracketleft", "dead_circumflex", XK_dead_circumflex, XK_dollar},
      {"us -variant intl", "quote", "dead_acute", XK_dead_acute, XK_semicolon},
      {"us", "equal", "equal", XK_equal, XK_minus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout + " " + std::string(c.position));
    ASSERT_TRUE(server->run("setxkbmap -rules evdev -model pc105 -layout " + c.layout + " -option ''"));
    input = std::move(PrivateDisplay::open().value());
    auto name = shortcuts->key_name_in_position(c.position);
    ASSERT_EQ(name, std::optional<std::string>(c.name));
    std::vector<HotkeyState> events;
    auto added = add("ctrl+alt+" + *name, events);
    ASSERT_TRUE(added) << added.error();
    chord({XK_Control_L, XK_Alt_L}, c.key);
    ASSERT_TRUE(wait_for(events, 2)) << "the key in that position does not fire";
    // Keys arrive in order: once the key's second press is in, the other one's was seen first.
    chord({XK_Control_L, XK_Alt_L}, c.other);
    chord({XK_Control_L, XK_Alt_L}, c.key);
    ASSERT_TRUE(wait_for(events, 4));
    EXPECT_EQ(events.size(), 4u) << "another key fires too";
    ASSERT_TRUE(shortcuts->unregister_all());
  }
}

TEST_F(X11ShortcutsTest, ALayoutSwitchMovesTheGrabToTheKeyThatTypesTheName) {
  ASSERT_TRUE(server->run("setxkbmap -rules evdev -model pc105 -layout us -option ''"));
  std::vector<HotkeyState> events;
  ASSERT_TRUE(add("ctrl+alt+z", events));
  ASSERT_TRUE(server->run("setxkbmap -rules evdev -model pc105 -layout de -option ''"));
  input = std::move(PrivateDisplay::open().value());
  // The facility hears of the change in its own time: press until it fires.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  bool fired = false;
  while (!fired && std::chrono::steady_clock::now() < deadline) {
    chord({XK_Control_L, XK_Alt_L}, XK_z);
    fired = app.run_main_until([&] { return !events.empty(); }, std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(fired) << "the key labelled Z does not fire after the switch";
  ASSERT_TRUE(wait_for(events, 2));
  // The key in the US Z position types y now: it is not the hot key any more.
  chord({XK_Control_L, XK_Alt_L}, XK_y);
  chord({XK_Control_L, XK_Alt_L}, XK_z);
  ASSERT_TRUE(wait_for(events, 4));
  EXPECT_EQ(events.size(), 4u);
}

// While a new hot key is recorded, a chord that another program holds goes
// to that program, never to the recorder: the facility tells which it was,
// named by the layout, and leaves free chords as they were.
TEST_F(X11ShortcutsTest, AChordAnotherProgramHoldsIsReportedWhileWatching) {
  struct Report {
    platform::Hotkey hotkey;
    std::string why;
  };
  std::vector<Report> reports;
  ASSERT_TRUE(shortcuts->watch_taken([&](platform::App&, const platform::Hotkey& hotkey, const std::string& why) {
    reports.push_back({hotkey, why});
  }));
  auto other = PrivateDisplay::open();
  ASSERT_TRUE(other);
  for (const std::string layout : {"us", "de"}) {
    SCOPED_TRACE(layout);
    ASSERT_TRUE(server->run("setxkbmap -rules evdev -model pc105 -layout " + layout + " -option ''"));
    input = std::move(PrivateDisplay::open().value());
    (*other) = std::move(PrivateDisplay::open().value());
    ASSERT_TRUE(grab_elsewhere(**other, XK_z, ControlMask | Mod1Mask));
    reports.clear();
    // A free chord first: not reported, and not left grabbed.
    chord({XK_Control_L, XK_Alt_L}, XK_u);
    chord({XK_Control_L, XK_Alt_L}, XK_z);
    ASSERT_TRUE(app.run_main_until([&] { return !reports.empty(); }, kWait)) << "the taken chord was not reported";
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].hotkey, (platform::Hotkey{platform::kModControl | platform::kModAlt, "z"}));
    EXPECT_EQ(reports[0].why, "the key combination is already taken by another program");
    EXPECT_TRUE(grab_elsewhere(**other, XK_u, ControlMask | Mod1Mask));
    XUngrabKey((*other)->get(), AnyKey, AnyModifier, DefaultRootWindow((*other)->get()));
    ASSERT_TRUE((*other)->check("ungrab"));
  }

  // Stopped: presses are no business of ours any more.
  ASSERT_TRUE(shortcuts->watch_taken(nullptr));
  ASSERT_TRUE(grab_elsewhere(**other, XK_z, ControlMask | Mod1Mask));
  reports.clear();
  chord({XK_Control_L, XK_Alt_L}, XK_z);
  EXPECT_FALSE(app.run_main_until([&] { return !reports.empty(); }, std::chrono::milliseconds(500)));
}

// The tray as the menu layer sees it: the last menu it was given.
class MenuTray final : public platform::Tray {
 public:
  Status create(std::string_view, const platform::TrayIcon&, std::string_view, const platform::TrayMenu& m,
                SelectHandler) override {
    menu = m;
    return {};
  }
  bool exists(std::string_view id) const override { return id == "main"; }
  Status set_menu(std::string_view, const platform::TrayMenu& m) override {
    menu = m;
    return {};
  }
  platform::TrayMenu menu;
};

TEST_F(X11ShortcutsTest, AReGrabRefusedAfterAKeyboardChangeIsShownUntilALaterOneWorks) {
  auto state = std::make_shared<AppState>();
  auto tray = std::make_shared<MenuTray>();
  app.manage(state);
  app.manage<platform::Tray>(tray);
  ASSERT_TRUE(server->run("setxkbmap -rules evdev -model pc105 -layout us -option ''"));
  ASSERT_TRUE(shortcut::register_hotkey(app, "ctrl+alt+r", shortcut::HotkeyKind::Capture));
  ASSERT_TRUE(tray::create_tray(app));
  ASSERT_EQ(tray->menu.at(0).label, "Capture Now");

  // Another program holds the chord where Alt is about to move to.
  auto other = PrivateDisplay::open();
  ASSERT_TRUE(other);
  ASSERT_TRUE(grab_elsewhere(**other, XK_r, ControlMask | Mod3Mask));
  ASSERT_TRUE(server->run("xmodmap -e 'clear mod1' -e 'add mod3 = Alt_L Alt_R'"));
  const std::string taken =
      "failed to register \"Ctrl+Alt+R\": the key combination is already taken by another program";
  ASSERT_TRUE(app.run_main_until([&] { return shortcut::hotkey_status(app).capture == taken; }, kWait))
      << "the lost grab was not recorded";
  EXPECT_EQ(shortcut::hotkey_status(app).compose, std::nullopt);
  EXPECT_EQ(tray->menu.at(0).label, "Capture Now (shortcut unavailable)");
  EXPECT_EQ(tray->menu.at(0).accelerator, std::nullopt);

  // Once the chord is free again, the next keyboard change takes it back.
  XUngrabKey((*other)->get(), AnyKey, AnyModifier, DefaultRootWindow((*other)->get()));
  ASSERT_TRUE((*other)->check("ungrab"));
  ASSERT_TRUE(server->run("xmodmap -e 'clear mod3' -e 'add mod1 = Alt_L Alt_R'"));
  ASSERT_TRUE(app.run_main_until([&] { return !shortcut::hotkey_status(app).capture; }, kWait))
      << "the grab taken back did not clear the error";
  EXPECT_EQ(tray->menu.at(0).label, "Capture Now");
  EXPECT_EQ(tray->menu.at(0).accelerator, "ctrl+alt+r");
}

// Runs `fn` on a thread of its own: its answer, or nullopt when it has not
// answered within the wait (the thread is then left behind, still blocked).
template <class F>
std::optional<Status> answer_within(F fn) {
  auto promise = std::make_shared<std::promise<Status>>();
  auto answer = promise->get_future();
  std::thread([promise, fn] { promise->set_value(fn()); }).detach();
  if (answer.wait_for(kWait) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

TEST_F(X11ShortcutsTest, CallsFailAtOnceOnceTheEventThreadHasLeftItsLoop) {
  // The event thread's wait fails as poll(2) can, once the switch is on.
  auto broken = std::make_shared<std::atomic<bool>>(false);
  (void)shortcuts->unregister_all();
  shortcuts.reset();
  facility = platform::make_x11_global_shortcut_facility([broken](pollfd* fds, nfds_t count, int timeout) {
    if (broken->load()) {
      errno = EIO;
      return -1;
    }
    return ::poll(fds, count, timeout);
  });
  ASSERT_TRUE(facility->start(app));
  shortcuts = app.state<platform::GlobalShortcuts>();
  std::vector<HotkeyState> events;
  ASSERT_TRUE(add("ctrl+alt+r", events));

  broken->store(true);
  // This call wakes the thread; its next wait is the one that fails.
  (void)answer_within([&] { return shortcuts->unregister_all(); });

  const auto expect_refused = [](const std::optional<Status>& answer, std::string_view what) {
    ASSERT_TRUE(answer.has_value()) << what << " blocked";
    ASSERT_FALSE(*answer) << what << " succeeded";
    EXPECT_NE(answer->error().find("global shortcuts stopped working: waiting for X events failed"), std::string::npos)
        << what << ": " << answer->error();
  };
  expect_refused(answer_within([&] { return add("ctrl+alt+e", events); }), "register");
  expect_refused(answer_within([&] { return shortcuts->unregister_all(); }), "unregister");
  // What Settings' commands reach: suspending and resuming the hot keys.
  expect_refused(answer_within([&] { return shortcut::suspend_hotkey(app); }), "suspend_hotkey");
  expect_refused(answer_within([&] { return shortcut::resume_hotkeys(app); }), "resume_hotkey");
}

}  // namespace
}  // namespace quillory
