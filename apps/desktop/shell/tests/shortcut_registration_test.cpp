// The two hot keys on fake global shortcuts: stored accelerators, the
// recorded status, changing one with its conflict check and restore,
// suspend and resume, the press handler and the hot-key commands.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/fake/fake_global_shortcuts.hpp"
#include "platform/store.hpp"
#include "shortcut.hpp"
#include "state.hpp"
#include "tests/support/test_support.hpp"

namespace quillory {
namespace {

using platform::Json;
using shortcut::HotkeyKind;

// Goes through the real parser, so expected keys compare equal to the ones the shortcut code
// registers. An accelerator that does not parse marks the test as failed but does not stop it: the
// caller goes on with an empty Hotkey.
platform::Hotkey hotkey(std::string_view accelerator) {
  auto parsed = shortcut::parse_accelerator(accelerator);
  EXPECT_TRUE(parsed) << accelerator;
  return parsed.value_or(platform::Hotkey{});
}

using Captured = testing::CapturedAnswer;

// The app finds the stores, the state and the shortcuts by type through manage. The fixture keeps
// its own pointers to the same objects, so a test can set up a refusal or read a lock behind the
// back of the shortcut functions.
class HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("qy-hotkeys");
    stores = std::make_shared<platform::StoreCollection>(dir);
    app.manage<platform::StoreCollection>(stores);
    app.manage<AppState>(state);
    app.manage<platform::GlobalShortcuts>(shortcuts);
  }
  void TearDown() override {
    stores.reset();
    std::filesystem::remove_all(dir);
  }

  // Changes only what stored_hotkey reads from now on. Nothing is registered by it, so a test has
  // to follow it with resume_hotkeys or change_hotkey to see an effect on the grabs.
  void store(std::string_view key, Json value) { (*stores->open("settings.json"))->set(key, std::move(value)); }
  HotkeyStatus status() { return shortcut::hotkey_status(app); }

  // Turns the ways a command can end into one Result: a name no handler takes, a handler that left
  // no answer, an error answer and a JSON answer. The answer is looked at as soon as
  // invoke_handler returns, so one that came later would count as "no answer".
  Result<Json> call(const std::string& name, Json args) {
    auto responder = std::make_shared<Captured>();
    // The label stands for the calling page. The tests on a lost page and on taken chords rely on
    // the suspension being noted under "settings".
    platform::CommandCall c{name, std::move(args), "settings", responder};
    if (!commands::invoke_handler(app, c)) return fail("not handled");
    if (!responder->answer) return fail("no answer");
    auto& a = *responder->answer;
    if (!a) return fail(a.error());
    return std::get<Json>(*a);
  }

  std::filesystem::path dir;
  platform::fake::FakeApp app;
  std::shared_ptr<platform::StoreCollection> stores;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts =
      std::make_shared<platform::fake::FakeGlobalShortcuts>();
};

// The test is on the JSON type alone. An empty string is still a string and comes back as it is,
// while the number 42 gives the default. Text that is no hotkey is also returned unchanged, since
// parsing happens only at registration.
TEST_F(HotkeysTest, StoredAcceleratorFallsBackToTheDefaultOnlyWhenNotAString) {
  EXPECT_EQ(shortcut::stored_hotkey(app, HotkeyKind::Capture), "ctrl+alt+r");
  EXPECT_EQ(shortcut::stored_hotkey(app, HotkeyKind::Compose), "ctrl+alt+e");
  store("hotkey", "");
  store("composeHotkey", 42);
  EXPECT_EQ(shortcut::stored_hotkey(app, HotkeyKind::Capture), "");
  EXPECT_EQ(shortcut::stored_hotkey(app, HotkeyKind::Compose), "ctrl+alt+e");
  store("composeHotkey", "not a hotkey");
  EXPECT_EQ(shortcut::stored_hotkey(app, HotkeyKind::Compose), "not a hotkey");
}

// Nothing is managed on this app, so the lookup of the store collection itself comes up empty,
// which is a different path from a store without the key.
TEST_F(HotkeysTest, StoredAcceleratorWithoutAStoreIsTheDefault) {
  platform::fake::FakeApp bare;
  EXPECT_EQ(shortcut::stored_hotkey(bare, HotkeyKind::Capture), "ctrl+alt+r");
}

TEST_F(HotkeysTest, RegistrationRecordsEachOutcomeForItsKind) {
  ASSERT_TRUE(shortcut::register_hotkey(app, "ctrl+alt+r", HotkeyKind::Capture));
  // A default HotkeyStatus has no error for either kind, which is also how two working hot keys
  // look.
  EXPECT_EQ(status(), HotkeyStatus{});

  auto empty = shortcut::register_hotkey(app, "", HotkeyKind::Compose);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "invalid hotkey \"\": the accelerator is empty");

  // The refusal stays in force for this key until it is set again with nullopt.
  shortcuts->refuse(hotkey("ctrl+alt+g"), "the key combination is already taken by another program");
  auto refused = shortcut::register_hotkey(app, "ctrl+alt+g", HotkeyKind::Capture);
  ASSERT_FALSE(refused);
  // A refused registration names the key in its display spelling, "Ctrl+Alt+G" for "ctrl+alt+g". A
  // parse error quotes the text exactly as it was given.
  EXPECT_EQ(refused.error(),
            "failed to register \"Ctrl+Alt+G\": the key combination is already taken by another program");
  // The fields are in the order capture, compose. The capture refusal came second and left the
  // earlier compose error standing.
  EXPECT_EQ(status(), (HotkeyStatus{refused.error(), empty.error()}));
  EXPECT_EQ(shortcut::to_json(status()), (Json{{"capture", refused.error()}, {"compose", empty.error()}}));

  // A success clears the error of its own kind only, so the capture error has to survive it.
  ASSERT_TRUE(shortcut::register_hotkey(app, "ctrl+alt+e", HotkeyKind::Compose));
  EXPECT_EQ(status().compose, std::nullopt);
  EXPECT_EQ(status().capture, refused.error());
}

TEST_F(HotkeysTest, SettingsIsToldOfEachChangeOfTheStatus) {
  auto& settings = app.add_window("settings");
  // Reads the window's whole event list again on each call, so the result holds the status events
  // since the start of the test, in order.
  const auto sent = [&settings] {
    std::vector<Json> payloads;
    for (const auto& e : settings.emitted())
      if (e.event == "hotkey-status-changed") payloads.push_back(e.payload);
    return payloads;
  };
  ASSERT_TRUE(shortcut::resume_hotkeys(app));
  EXPECT_TRUE(sent().empty()) << "both registered, as the status already said";

  // A keyboard change takes the capture grab away; a later one gives it back.
  const std::string taken = "the key combination is already taken by another program";
  // The loss and the return are reported by the shortcut facility, with no registration call from
  // here. The status must follow them all the same.
  ASSERT_TRUE(shortcuts->lose(app, hotkey("ctrl+alt+r"), taken));
  ASSERT_TRUE(shortcuts->regain(app, hotkey("ctrl+alt+r")));
  // A resume whose compose registration is refused, twice, then one that works.
  shortcuts->refuse(hotkey("ctrl+alt+e"), taken);
  // The second resume fails with the same error, so the status stays equal to what it was and no
  // further event may go out.
  EXPECT_FALSE(shortcut::resume_hotkeys(app));
  EXPECT_FALSE(shortcut::resume_hotkeys(app));
  // nullopt lifts the refusal, so the next resume can register compose and clear its error.
  shortcuts->refuse(hotkey("ctrl+alt+e"), std::nullopt);
  ASSERT_TRUE(shortcut::resume_hotkeys(app));

  const std::string lost = "failed to register \"Ctrl+Alt+R\": " + taken;
  const std::string refused = "failed to register \"Ctrl+Alt+E\": " + taken;
  // Five steps make four events: the loss, the return, the first refused resume and the one that
  // works. Each payload carries both kinds, with null for a kind that has no error.
  EXPECT_EQ(sent(), (std::vector<Json>{
                        Json{{"capture", lost}, {"compose", nullptr}},
                        Json{{"capture", nullptr}, {"compose", nullptr}},
                        Json{{"capture", nullptr}, {"compose", refused}},
                        Json{{"capture", nullptr}, {"compose", nullptr}},
                    }));
}

TEST_F(HotkeysTest, WithoutTheFacilityRegistrationFailsAndSuspendSaysWhy) {
  platform::fake::FakeApp bare;
  // The bare app shares the fixture's state, so an error recorded through it can be read with
  // status(), which asks the other app.
  bare.manage<AppState>(state);
  auto registered = shortcut::register_hotkey(bare, "ctrl+alt+r", HotkeyKind::Capture);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "failed to register \"Ctrl+Alt+R\": global shortcuts are unavailable");
  EXPECT_EQ(status().capture, registered.error());
  EXPECT_FALSE(shortcut::suspend_hotkey(bare));
}

TEST_F(HotkeysTest, ABrokenStatusLockIsLeftAloneAndReadsAsNoErrors) {
  *state->hotkey_errors.lock() = HotkeyStatus{"old", "old"};
  // The exception leaves the block while the guard is alive, and that is what marks the slot as
  // poisoned.
  try {
    auto guard = state->hotkey_errors.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The registration still fails and reports it to its caller, but the error is not written into
  // the poisoned slot.
  EXPECT_FALSE(shortcut::register_hotkey(app, "", HotkeyKind::Capture));
  // Reading through hotkey_status gives no errors although the slot holds two. The direct lock
  // below shows that the old values were neither replaced nor cleared.
  EXPECT_EQ(status(), HotkeyStatus{});
  EXPECT_EQ(*state->hotkey_errors.lock(), (HotkeyStatus{"old", "old"}));
}

// A change that must be refused: the kind to change, the accelerator asked for and the exact error
// text.
struct Conflict {
  HotkeyKind kind;
  std::string accelerator;
  std::string error;
};

class HotkeyConflict : public HotkeysTest, public ::testing::WithParamInterface<Conflict> {};

TEST_P(HotkeyConflict, NamesTheOtherKindAndChangesNothing) {
  const auto& c = GetParam();
  // Both defaults have to be registered first, or there would be nothing for a wrong change to
  // disturb.
  ASSERT_TRUE(shortcut::resume_hotkeys(app));
  const auto before = shortcuts->registered();
  // The list of keys alone would look the same if both were released and registered again. The
  // count of unregister calls shows that the refusal came before anything was touched.
  const int unregisters = shortcuts->unregister_calls();
  auto changed = shortcut::change_hotkey(app, c.kind, c.accelerator);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), c.error);
  EXPECT_EQ(shortcuts->registered(), before);
  EXPECT_EQ(shortcuts->unregister_calls(), unregisters);
}

// Conflicts are found on parsed keys, not on text: "alt+ctrl+r" and "Ctrl+Alt+KeyR" both meet the
// stored "ctrl+alt+r". The message keeps the caller's order of names and capitalises each one, so
// "KeyR" shows up as "Keyr".
INSTANTIATE_TEST_SUITE_P(
    AnyOrderAnySpelling, HotkeyConflict,
    ::testing::Values(
        Conflict{HotkeyKind::Compose, "alt+ctrl+r", "\"Alt+Ctrl+R\" is already used by the capture hotkey"},
        Conflict{HotkeyKind::Compose, "Ctrl+Alt+KeyR", "\"Ctrl+Alt+Keyr\" is already used by the capture hotkey"},
        Conflict{HotkeyKind::Capture, "ctrl+alt+e", "\"Ctrl+Alt+E\" is already used by the compose hotkey"},
        // A bad accelerator is refused before any conflict test.
        Conflict{HotkeyKind::Capture, "ctrl+", "invalid hotkey \"ctrl+\": an empty name between \"+\" signs"}));

TEST_F(HotkeysTest, ChangeRegistersBothAgainWithTheNewAccelerator) {
  ASSERT_TRUE(shortcut::resume_hotkeys(app));
  ASSERT_TRUE(shortcut::change_hotkey(app, HotkeyKind::Capture, "ctrl+shift+f12"));
  // The order matters in this comparison. After a change the other kind comes first and the
  // changed one last, while resume_hotkeys leaves capture before compose.
  EXPECT_EQ(shortcuts->registered(), (std::vector{hotkey("ctrl+alt+e"), hotkey("ctrl+shift+f12")}));
  EXPECT_EQ(status(), HotkeyStatus{});
  // Settings saves the accelerator itself after a success.
  EXPECT_EQ(shortcut::stored_hotkey(app, HotkeyKind::Capture), "ctrl+alt+r");
}

TEST_F(HotkeysTest, AnUnparsableOtherAcceleratorSkipsTheConflictTest) {
  // Without a parsed key for compose there is nothing to compare with, so the change goes ahead.
  // Compose then fails its own registration, and that error lands in the status without failing
  // the change.
  store("composeHotkey", "nonsense");
  ASSERT_TRUE(shortcut::change_hotkey(app, HotkeyKind::Capture, "ctrl+alt+g"));
  EXPECT_EQ(shortcuts->registered(), std::vector{hotkey("ctrl+alt+g")});
  EXPECT_EQ(status().compose, "invalid hotkey \"nonsense\": unknown key \"nonsense\"");
}

TEST_F(HotkeysTest, ARefusedChangeRestoresThePreviousAcceleratorAndItsStatus) {
  // A stored value other than the default shows where the restore gets its accelerator: it must
  // bring back ctrl+alt+q, not ctrl+alt+r.
  store("hotkey", "ctrl+alt+q");
  ASSERT_TRUE(shortcut::resume_hotkeys(app));
  shortcuts->refuse(hotkey("ctrl+alt+g"), "the key combination is already taken by another program");
  auto changed = shortcut::change_hotkey(app, HotkeyKind::Capture, "ctrl+alt+g");
  ASSERT_FALSE(changed);
  // The caller gets the error of the refused key even though the restore afterwards worked. That
  // answer is the one place where the refusal remains, because the restore clears it from the
  // status.
  EXPECT_EQ(changed.error(),
            "failed to register \"Ctrl+Alt+G\": the key combination is already taken by another program");
  EXPECT_EQ(shortcuts->registered(), (std::vector{hotkey("ctrl+alt+e"), hotkey("ctrl+alt+q")}));
  // The status shows the restore, which worked.
  EXPECT_EQ(status(), HotkeyStatus{});
}

TEST_F(HotkeysTest, AFailedReRegistrationOfTheOtherKindDoesNotStopTheChange) {
  ASSERT_TRUE(shortcut::resume_hotkeys(app));
  // Compose is already registered at this point, so the refusal bites only when the change
  // releases both and registers compose again.
  shortcuts->refuse(hotkey("ctrl+alt+e"), "taken");
  ASSERT_TRUE(shortcut::change_hotkey(app, HotkeyKind::Capture, "ctrl+alt+g"));
  EXPECT_EQ(shortcuts->registered(), std::vector{hotkey("ctrl+alt+g")});
  // The user loses the compose hot key here, yet the change of capture counts as a success. The
  // status is what tells about the loss.
  EXPECT_EQ(status(), (HotkeyStatus{std::nullopt, "failed to register \"Ctrl+Alt+E\": taken"}));
}

TEST_F(HotkeysTest, SuspendReleasesBothAndReturnsTheFacilityError) {
  ASSERT_TRUE(shortcut::resume_hotkeys(app));
  ASSERT_TRUE(shortcut::suspend_hotkey(app));
  EXPECT_TRUE(shortcuts->registered().empty());
  // From here on the facility fails the release, and its text must reach the caller without a
  // prefix.
  shortcuts->fail_unregister("X server gone");
  auto suspended = shortcut::suspend_hotkey(app);
  ASSERT_FALSE(suspended);
  EXPECT_EQ(suspended.error(), "X server gone");
  // The status records registrations, so a failed release leaves no error in it.
  EXPECT_EQ(status(), HotkeyStatus{});
}

TEST_F(HotkeysTest, ResumeJoinsBothErrorsCaptureFirst) {
  // Both stored values are bad in different ways. The error of capture must not keep compose from
  // being tried, and the two messages are joined with "; ".
  store("hotkey", "");
  store("composeHotkey", "ctrl+alt+nope");
  auto resumed = shortcut::resume_hotkeys(app);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(),
            "invalid hotkey \"\": the accelerator is empty; invalid hotkey \"ctrl+alt+nope\": unknown key \"nope\"");
  EXPECT_TRUE(shortcuts->registered().empty());

  // Valid values in the store are enough to recover: the next resume clears both recorded errors.
  store("hotkey", "ctrl+alt+r");
  store("composeHotkey", "ctrl+alt+e");
  ASSERT_TRUE(shortcut::resume_hotkeys(app));
  EXPECT_EQ(shortcut::to_json(status()), (Json{{"capture", nullptr}, {"compose", nullptr}}));
  // Resuming while registered replaces the registrations instead of failing on them.
  ASSERT_TRUE(shortcut::resume_hotkeys(app));
  EXPECT_EQ(shortcuts->registered().size(), 2u);
}

TEST_F(HotkeysTest, APressStartsTheKindsActionAndAReleaseDoesNothing) {
  std::vector<std::string> started;
  // The actions are given by position: start a capture, start composing, then escape from a
  // capture.
  shortcut::PressActions actions{[&](platform::App&) -> Status {
                                   started.push_back("capture");
                                   return {};
                                 },
                                 [&](platform::App&) -> Status {
                                   started.push_back("compose");
                                   return fail("compose refused");  // only logged
                                 },
                                 [&](platform::App&) { started.push_back("capture escape"); }};
  // Both kinds get the same key, so which action runs can depend only on the kind the handler was
  // made for.
  for (auto kind : {HotkeyKind::Capture, HotkeyKind::Compose}) {
    auto handler = shortcut::hotkey_handler(kind, actions);
    // The release comes first, with no press before it, so any entry it caused would stand at the
    // head of the list.
    handler(app, hotkey("ctrl+alt+r"), {platform::HotkeyState::Released});
    handler(app, hotkey("ctrl+alt+r"), {platform::HotkeyState::Pressed});
    // Escape while the key is still down ends a capture; compose has nothing to end.
    handler(app, hotkey("ctrl+alt+r"), {platform::HotkeyState::EscapeWhileHeld});
  }
  // Six calls leave three entries: the releases add none, and neither does Escape for compose. The
  // error returned by the compose action stays inside the handler. The revive count is 2 because
  // only the two presses ask for it.
  EXPECT_EQ(started, (std::vector<std::string>{"capture", "capture escape", "compose"}));
  // A press first gives pages held back after their web process kept ending another try.
  EXPECT_EQ(app.revive_requests(), 2);
}

TEST_F(HotkeysTest, RegisteredHandlersBelongToTheirKind) {
  ASSERT_TRUE(shortcut::resume_hotkeys(app));
  // A release through the real handler must not start anything (no window is touched).
  EXPECT_TRUE(shortcuts->release(app, hotkey("ctrl+alt+r")));
  // Not even an event may leave the app on a release.
  EXPECT_TRUE(app.emitted().empty());
}

TEST_F(HotkeysTest, KindArgumentAndCommandDecoding) {
  struct Case {
    Json args;
    Result<Json> answer;
  };
  // Differs from the default, so the table below shows that "compose" reads its own key from the
  // store.
  store("composeHotkey", "ctrl+alt+c");
  // A missing kind and a null kind both mean capture. Any other string has to match exactly, so
  // "Compose" and the empty string are errors that quote the text.
  const std::vector<Case> current = {
      {Json::object(), Json("ctrl+alt+r")},
      {Json{{"kind", nullptr}}, Json("ctrl+alt+r")},
      {Json{{"kind", "capture"}}, Json("ctrl+alt+r")},
      {Json{{"kind", "compose"}}, Json("ctrl+alt+c")},
      {Json{{"kind", "Compose"}}, fail("unknown hotkey kind \"Compose\"")},
      {Json{{"kind", ""}}, fail("unknown hotkey kind \"\"")},
  };
  for (const auto& c : current) EXPECT_EQ(call("current_hotkey", c.args), c.answer) << c.args.dump();

  // The accelerator is decoded before the kind.
  auto missing = call("set_hotkey", Json{{"kind", "bogus"}});
  // The kind is wrong as well, but the error has to be about the accelerator. Once that is
  // present, the next call gets as far as the kind.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("accelerator"), std::string::npos) << missing.error();
  EXPECT_EQ(call("set_hotkey", Json{{"accelerator", "ctrl+alt+g"}, {"kind", "bogus"}}),
            Result<Json>(fail("unknown hotkey kind \"bogus\"")));
  // Neither rejected call may have registered anything.
  EXPECT_TRUE(shortcuts->registered().empty());

  // A command with nothing to return answers JSON null.
  EXPECT_EQ(call("set_hotkey", Json{{"accelerator", "ctrl+alt+g"}, {"kind", "compose"}}), Json(nullptr));
  EXPECT_EQ(call("hotkey_status", Json::object()), (Json{{"capture", nullptr}, {"compose", nullptr}}));
  EXPECT_EQ(call("suspend_hotkey", Json::object()), Json(nullptr));
  EXPECT_TRUE(shortcuts->registered().empty());
  EXPECT_EQ(call("resume_hotkey", Json::object()), Json(nullptr));
  // The command registered ctrl+alt+g without saving it, so a resume goes back to the stored
  // ctrl+alt+c.
  EXPECT_EQ(shortcuts->registered(), (std::vector{hotkey("ctrl+alt+r"), hotkey("ctrl+alt+c")}));
}

TEST_F(HotkeysTest, HotKeysSwitchedOffByAPageComeBackWhenThatPageIsLost) {
  // In the order resume_hotkeys registers them, since the vectors are compared element by element.
  const auto both = std::vector{hotkey("ctrl+alt+r"), hotkey("ctrl+alt+e")};
  ASSERT_TRUE(shortcut::resume_hotkeys(app));
  // Settings starts recording a new combination: both go off.
  ASSERT_EQ(call("suspend_hotkey", Json::object()), Json(nullptr));
  ASSERT_TRUE(shortcuts->registered().empty());
  // Another page going away changes nothing.
  shortcut::page_lost(app, "popup");
  EXPECT_TRUE(shortcuts->registered().empty());
  // The recording page is lost before it could resume them: the shell does.
  shortcut::page_lost(app, "settings");
  EXPECT_EQ(shortcuts->registered(), both);

  // A page that gave them back itself leaves nothing to do when it goes.
  ASSERT_EQ(call("suspend_hotkey", Json::object()), Json(nullptr));
  ASSERT_EQ(call("resume_hotkey", Json::object()), Json(nullptr));
  // A needless second resume would leave the same two keys, so the number of unregister calls is
  // compared too.
  const int unregistered = shortcuts->unregister_calls();
  shortcut::page_lost(app, "settings");
  EXPECT_EQ(shortcuts->unregister_calls(), unregistered);
  EXPECT_EQ(shortcuts->registered(), both);
}

TEST_F(HotkeysTest, WhileAPageRecordsAChordAnotherProgramHoldsIsReportedToIt) {
  const std::string why = "the key combination is already taken by another program";
  // Collects the events from all windows with their labels, because it matters which page is told.
  const auto taken_events = [&] {
    std::vector<platform::fake::EmittedEvent> found;
    for (auto& e : app.emitted())
      if (e.event == "hotkey-taken") found.push_back(e);
    return found;
  };
  app.add_window("settings");
  ASSERT_TRUE(shortcut::resume_hotkeys(app));
  // Nothing watches while no page records.
  EXPECT_FALSE(shortcuts->press_taken(app, hotkey("ctrl+alt+t"), why));

  ASSERT_EQ(call("suspend_hotkey", Json::object()), Json(nullptr));
  // The true answer means that someone was watching, which holds only between a page's suspend and
  // its resume.
  ASSERT_TRUE(shortcuts->press_taken(app, hotkey("ctrl+alt+ü"), why));
  const auto events = taken_events();
  ASSERT_EQ(events.size(), 1u);
  // Goes to the page that sent the suspend command.
  EXPECT_EQ(events[0].label, "settings");
  // Named as the field shows keys, in the words a refused registration uses.
  EXPECT_EQ(events[0].payload,
            (Json{{"accelerator", "ctrl+alt+ü"}, {"error", "failed to register \"Ctrl+Alt+Ü\": " + why}}));

  ASSERT_EQ(call("resume_hotkey", Json::object()), Json(nullptr));
  EXPECT_FALSE(shortcuts->press_taken(app, hotkey("ctrl+alt+t"), why));
  // A suspension no page asked for (and so no page to tell) watches nothing.
  ASSERT_TRUE(shortcut::suspend_hotkey(app));
  EXPECT_FALSE(shortcuts->press_taken(app, hotkey("ctrl+alt+t"), why));
  // None of the unwatched presses may have sent an event.
  EXPECT_EQ(taken_events().size(), 1u);
}

}  // namespace
}  // namespace quillory
