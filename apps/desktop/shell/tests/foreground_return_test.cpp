// Focus return and paste on a fake foreground: what is remembered, when the
// application is activated again, and when (and only when) Control+V is typed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "commands.hpp"
#include "foreground.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/store.hpp"
#include "state.hpp"
#include "tests/support/test_support.hpp"

namespace quillory {
namespace {

using platform::Json;
using platform::TopLevelWindow;

// The window id and process id come first, then the class and instance name that decide the paste
// chord. The two windows differ in all of these, so an activation or paste can be told apart by
// its target.
const TopLevelWindow kEditor{0x1200007, 4242, "Slack", "slack", "general"};
const TopLevelWindow kOther{0x1400003, 5151, "Gedit", "gedit", "notes"};
// Ends a wait for something that never comes; a loaded machine is slow, so
// this is far above what a passing run needs and never a speed test.
constexpr std::chrono::seconds kWait{30};

using Captured = testing::CapturedAnswer;

// Puts the services into a fake application, where the code under test looks them up, and keeps
// shared pointers to the same objects so that tests can steer and inspect them. Pastes finish at
// their own pace, so tests wait for an attempt before they read its details.
class FocusReturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("qy-focus");
    stores = std::make_shared<platform::StoreCollection>(dir);
    app.manage<platform::StoreCollection>(stores);
    app.manage<AppState>(state);
    app.manage<foreground::PreviousWindow>(previous);
    app.manage<platform::Foreground>(fake);
  }
  void TearDown() override {
    stores.reset();
    std::filesystem::remove_all(dir);
  }

  // Sets what the fake reports as the window in front and has the program record it. An empty
  // value stands for no window in front.
  void remember(std::optional<TopLevelWindow> front) {
    fake->set_frontmost(std::move(front));
    foreground::remember_frontmost_app(app);
  }

  // Runs a command as if the popup had sent it and turns the answer into a Result. The answer is
  // read as soon as the handler returns, so this suits commands that reply before returning; one
  // that replied later would leave nothing to dereference here.
  Result<Json> call(const std::string& name, Json args) {
    auto responder = std::make_shared<Captured>();
    platform::CommandCall c{name, std::move(args), "popup", responder};
    if (!commands::invoke_handler(app, c)) return fail("not handled");
    auto& a = *responder->answer;
    if (!a) return fail(a.error());
    return std::get<Json>(*a);
  }

  // Includes attempts that typed nothing, so a caller that cares has to look at `typed` as well.
  std::vector<platform::fake::PasteAttempt> attempts_into(std::uint64_t window) const {
    std::vector<platform::fake::PasteAttempt> into;
    for (const auto& attempt : fake->paste_attempts())
      if (attempt.window == window) into.push_back(attempt);
    return into;
  }

  // Starts a paste into another application and waits for it: a paste that
  // the calls before had started would have been tried first.
  void wait_for_a_later_paste() {
    // This overwrites the remembered window and adds an attempt of its own for kOther. Callers
    // therefore filter by window or allow for one more attempt, and key synthesis must be switched
    // on.
    remember(kOther);
    foreground::refocus_previous_app_and_paste(app);
    EXPECT_TRUE(fake->wait_for_paste_into(kOther.id, kWait));
  }

  std::filesystem::path dir;
  platform::fake::FakeApp app;
  std::shared_ptr<platform::StoreCollection> stores;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<foreground::PreviousWindow> previous = std::make_shared<foreground::PreviousWindow>();
  std::shared_ptr<platform::fake::FakeForeground> fake = std::make_shared<platform::fake::FakeForeground>();
};

TEST_F(FocusReturnTest, RemembersAnotherApplicationAndActivatesItOnce) {
  remember(kEditor);
  EXPECT_EQ(*state->previous_app_pid.lock(), 4242);
  EXPECT_TRUE(foreground::activate_previous_app(app));
  EXPECT_EQ(fake->activations(), std::vector<std::uint64_t>{kEditor.id});
  // Activating takes the record and clears the process id with it.
  EXPECT_EQ(*state->previous_app_pid.lock(), std::nullopt);
  // The record was taken: a second dismissal activates nothing.
  EXPECT_FALSE(foreground::activate_previous_app(app));
  EXPECT_EQ(fake->activations().size(), 1u);
}

TEST_F(FocusReturnTest, RemembersNothingForThisProgramOrNoWindow) {
  // The process id is that of the running test, which marks the window as the program's own.
  const TopLevelWindow self{0x2000001, static_cast<std::int32_t>(::getpid()), "Quillory", "quillory", "Settings"};
  // Starting from a remembered editor shows that the old record is cleared; with an empty slot the
  // checks would pass even if nothing had been done.
  for (const auto& front : {std::optional(self), std::optional<TopLevelWindow>()}) {
    remember(kEditor);  // the slot is always overwritten
    remember(front);
    EXPECT_EQ(*state->previous_app_pid.lock(), std::nullopt);
    EXPECT_FALSE(foreground::activate_previous_app(app));
  }
  EXPECT_TRUE(fake->activations().empty());
}

TEST_F(FocusReturnTest, AWindowThatDoesNotNameItsProcessIsReturnedToAndPastedInto) {
  const TopLevelWindow anonymous{0x2000002, std::nullopt, "Xlogo", "xlogo", ""};
  remember(anonymous);
  // An empty process id does not mean there is nothing to return to: the window is still
  // remembered and found by its id.
  EXPECT_EQ(*state->previous_app_pid.lock(), std::nullopt);
  foreground::refocus_previous_app_and_paste(app);
  EXPECT_EQ(fake->activations(), std::vector<std::uint64_t>{anonymous.id});
  ASSERT_TRUE(fake->wait_for_paste_into(anonymous.id, kWait));
  EXPECT_TRUE(attempts_into(anonymous.id).front().typed);
  // Taken like any other record.
  EXPECT_FALSE(foreground::activate_previous_app(app));
}

TEST_F(FocusReturnTest, AnApplicationThatQuitIsNeitherActivatedNorPastedInto) {
  remember(kEditor);
  // The window vanishes after it was remembered, so its existence has to be checked again at the
  // moment of return.
  fake->close_window(kEditor.id);
  foreground::refocus_previous_app_and_paste(app);
  EXPECT_TRUE(fake->activations().empty());
  wait_for_a_later_paste();
  EXPECT_TRUE(attempts_into(kEditor.id).empty());
}

TEST_F(FocusReturnTest, PastesOnceIntoTheReactivatedApplication) {
  remember(kEditor);
  foreground::refocus_previous_app_and_paste(app);
  // Lets the first paste finish before the second call, so the single attempt counted below
  // belongs to the first.
  ASSERT_TRUE(fake->wait_for_paste_into(kEditor.id, kWait));
  // Twice in a row: the second finds nothing to return to.
  foreground::refocus_previous_app_and_paste(app);
  EXPECT_EQ(fake->activations(), std::vector<std::uint64_t>{kEditor.id});
  // A wrongly started second paste would have been tried before this one finishes, so the count
  // below is final.
  wait_for_a_later_paste();
  const auto attempts = attempts_into(kEditor.id);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_TRUE(attempts[0].typed);
}

TEST_F(FocusReturnTest, TypesNothingWhileTheFocusIsElsewhere) {
  remember(kEditor);
  // Activating the editor does not bring it the focus here. Typing at this point would send the
  // keys to the wrong window.
  fake->keep_focus_in(kOther.id);
  foreground::refocus_previous_app_and_paste(app);
  // It keeps looking for a moment, then gives up without typing.
  ASSERT_TRUE(fake->wait_for_paste_attempts(2, kWait));
  for (const auto& attempt : fake->paste_attempts()) EXPECT_FALSE(attempt.typed);
}

// The chord depends on the two names alone, so this needs neither the fixture nor a window.
TEST(PasteChord, FollowsTheWindowClass) {
  using platform::PasteChord;
  struct Case {
    const char* res_class;
    const char* res_name;
    PasteChord chord;
  };
  // The spellings vary in case on purpose, as "konsole" and "Xfce4-terminal" do. "st-256color"
  // must count as a terminal while "Stellarium" must not, so a bare test for the prefix "st" would
  // fail here.
  const Case cases[] = {
      {"Slack", "slack", PasteChord::ControlV},
      {"Gedit", "gedit", PasteChord::ControlV},
      {"", "", PasteChord::ControlV},
      // Not a terminal, only a name that starts like one.
      {"Stellarium", "stellarium", PasteChord::ControlV},
      {"XTerm", "xterm", PasteChord::ShiftInsert},
      {"UXTerm", "uxterm", PasteChord::ShiftInsert},
      {"URxvt", "urxvt", PasteChord::ShiftInsert},
      {"Gnome-terminal", "gnome-terminal-server", PasteChord::ControlShiftV},
      {"konsole", "konsole", PasteChord::ControlShiftV},
      {"Xfce4-terminal", "xfce4-terminal", PasteChord::ControlShiftV},
      {"Alacritty", "Alacritty", PasteChord::ControlShiftV},
      {"kitty", "kitty", PasteChord::ControlShiftV},
      {"Tilix", "tilix", PasteChord::ControlShiftV},
      {"Terminator", "terminator", PasteChord::ControlShiftV},
      {"st-256color", "st-256color", PasteChord::ControlShiftV},
      {"St", "st", PasteChord::ControlShiftV},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", PasteChord::ControlShiftV},
      // The instance name alone is enough.
      {"", "kitty", PasteChord::ControlShiftV},
  };
  for (const auto& c : cases)
    EXPECT_EQ(foreground::paste_chord_for(c.res_class, c.res_name), c.chord) << c.res_class << " / " << c.res_name;
}

TEST_F(FocusReturnTest, ATerminalGetsItsPasteChordAndXtermTheReplyAsPrimaryFirst) {
  using platform::PasteChord;
  const TopLevelWindow xterm{0x1600004, 6161, "XTerm", "xterm", "bash"};
  const TopLevelWindow konsole{0x1800005, 7171, "konsole", "konsole", "bash"};
  // Each entry holds a window, its expected chord and how many times the reply must be offered as
  // PRIMARY. Only Shift+Insert needs that offer, because xterm pastes PRIMARY with it and not the
  // clipboard.
  for (const auto& [window, chord, offers] :
       {std::tuple{kEditor, PasteChord::ControlV, 0}, std::tuple{konsole, PasteChord::ControlShiftV, 0},
        std::tuple{xterm, PasteChord::ShiftInsert, 1}}) {
    SCOPED_TRACE(window.res_class);
    // The fake counts over its whole life, so each round compares against the number before it.
    const int offered_before = fake->primary_offers();
    remember(window);
    foreground::refocus_previous_app_and_paste(app);
    // Also ensures that back() below has an element to return.
    ASSERT_TRUE(fake->wait_for_paste_into(window.id, kWait));
    EXPECT_EQ(attempts_into(window.id).back().chord, chord);
    EXPECT_EQ(fake->primary_offers() - offered_before, offers);
  }

  // Without the reply as PRIMARY, Shift+Insert would paste an older
  // selection into the shell: then nothing is typed at all.
  fake->fail_primary("the clipboard holds no text of this program");
  const std::size_t attempts_before = fake->paste_attempts().size();
  remember(xterm);
  foreground::refocus_previous_app_and_paste(app);
  // The terminal still gets the focus back; it is just the typing that is left out.
  EXPECT_EQ(fake->activations().back(), xterm.id);
  wait_for_a_later_paste();
  // The one extra attempt is the later paste into kOther, so xterm got none.
  EXPECT_EQ(fake->paste_attempts().size(), attempts_before + 1);
  EXPECT_EQ(fake->paste_attempts().back().window, kOther.id);
}

// Walks through the ways following must end: another kind of window is remembered, the popup is
// dismissed without a paste, or the window is gone. Each step remembers xterm again first, so
// following is on before it is expected to stop.
TEST_F(FocusReturnTest, TheUsersPrimarySelectionIsFollowedOnlyWhileAPasteMayBorrowIt) {
  const TopLevelWindow xterm{0x1600004, 6161, "XTerm", "xterm", "bash"};
  remember(xterm);
  EXPECT_TRUE(fake->following_primary());
  remember(kEditor);
  EXPECT_FALSE(fake->following_primary()) << "Control+V pastes the clipboard: PRIMARY is none of our business";
  remember(xterm);
  EXPECT_TRUE(foreground::activate_previous_app(app));
  EXPECT_FALSE(fake->following_primary()) << "dismissed without a paste, yet the selection is still kept";
  remember(xterm);
  fake->close_window(xterm.id);
  foreground::refocus_previous_app_and_paste(app);
  EXPECT_FALSE(fake->following_primary()) << "the window is gone, yet the selection is still kept";
}

// One way to dismiss the popup. A paste needs three things together: a true `paste` argument, a
// stored setting that is not false, and a system on which keys can be synthesised.
struct Dismissal {
  std::string name;
  Json args;
  std::optional<Json> paste_on_copy;  // nullopt: not stored
  bool key_synthesis;
  bool pastes;
};

class HidePopup : public FocusReturnTest, public ::testing::WithParamInterface<Dismissal> {};

TEST_P(HidePopup, ActivatesThePreviousApplicationAndPastesOnlyWhenAllowed) {
  const auto& c = GetParam();
  // A case without a value leaves the key out of the store, which tests the default rather than a
  // stored null.
  if (c.paste_on_copy) (*stores->open("settings.json"))->set("pasteOnCopy", *c.paste_on_copy);
  fake->set_key_synthesis(c.key_synthesis);
  remember(kEditor);
  EXPECT_EQ(call("hide_popup", c.args), Json(nullptr));
  // The previous application is activated in all cases, whether or not a paste follows.
  EXPECT_EQ(fake->activations(), std::vector<std::uint64_t>{kEditor.id});
  if (c.pastes) {
    ASSERT_TRUE(fake->wait_for_paste_into(kEditor.id, kWait));
  }
  // The paste into kOther below needs working keys; in the NoKeySynthesis case the wait would
  // otherwise run to its limit and fail.
  fake->set_key_synthesis(true);
  wait_for_a_later_paste();
  const auto attempts = attempts_into(kEditor.id);
  // Checked in the cases without a paste too, where the finished later paste shows that none was
  // still on its way.
  ASSERT_EQ(attempts.size(), c.pastes ? 1u : 0u);
  if (c.pastes) {
    EXPECT_TRUE(attempts[0].typed);
  }
}

// PasteUnset shows that a missing setting allows the paste. PasteOnCopyText stores the string
// "false", which is not the boolean, so it pastes too.
INSTANTIATE_TEST_SUITE_P(Cases, HidePopup,
                         ::testing::Values(Dismissal{"NoArguments", Json::object(), std::nullopt, true, false},
                                           Dismissal{"PasteNull", Json{{"paste", nullptr}}, std::nullopt, true, false},
                                           Dismissal{"PasteFalse", Json{{"paste", false}}, true, true, false},
                                           Dismissal{"PasteUnset", Json{{"paste", true}}, std::nullopt, true, true},
                                           Dismissal{"PasteOnCopyOn", Json{{"paste", true}}, true, true, true},
                                           Dismissal{"PasteOnCopyOff", Json{{"paste", true}}, false, true, false},
                                           // Only the JSON value false turns it off.
                                           Dismissal{"PasteOnCopyText", Json{{"paste", true}}, "false", true, true},
                                           Dismissal{"NoKeySynthesis", Json{{"paste", true}}, true, false, false}),
                         [](const auto& info) { return info.param.name; });

// Arguments are checked before anything is touched: the error names the argument, no window is
// activated, and the record stays for a later, valid dismissal.
TEST_F(FocusReturnTest, HidePopupWithABadArgumentDoesNothing) {
  remember(kEditor);
  auto answer = call("hide_popup", Json{{"paste", "yes"}});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("paste"), std::string::npos);
  EXPECT_TRUE(fake->activations().empty());
  EXPECT_EQ(*state->previous_app_pid.lock(), 4242);
}

}  // namespace
}  // namespace quillory
