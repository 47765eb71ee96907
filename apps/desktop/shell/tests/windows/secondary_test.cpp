// The secondary windows' show and hide operations: what each shows, what it
// hides first, the taskbar policy around Onboarding and the event that tells
// the page why it was opened.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_app.hpp"
#include "windows.hpp"

namespace quillory::windows {
namespace {

using platform::ActivationPolicy;
using platform::Json;
using platform::fake::FakeApp;

// The windows added in these tests. A label listed here is also checked for staying visible when
// an operation on another window should leave it alone.
const std::vector<std::string> kLabels = {"settings", "feedback", "report-issue", "history", "onboarding"};

// One row of the table below: the operation to run and everything it is expected to change.
// Windows that are not in hidden_first must stay visible.
struct ShowCase {
  std::string name;
  std::function<Status(App&)> show;
  std::string label;
  std::vector<std::string> hidden_first;  // visible before, hidden after
  // nullopt expects the app to report no policy at all, so an operation that sets one by mistake
  // fails the test.
  std::optional<ActivationPolicy> policy;
  // nullopt expects no event, while a pair holding Json() expects an event whose payload is null.
  // History is the first kind, Feedback the second.
  std::optional<std::pair<std::string, Json>> event;  // the one event sent to the window
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure; without
// it the struct would be dumped as bytes.
void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.name; }

class ShowOperation : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowOperation, ShowsFocusesAndTellsThePage) {
  const ShowCase& c = GetParam();
  FakeApp app;
  // The target starts hidden and the others visible, so that both showing the one and hiding the
  // others make a difference the test can see.
  for (const auto& label : kLabels) app.add_window(label, label != c.label);

  ASSERT_TRUE(c.show(app));

  auto& window = *app.fake_window(c.label);
  EXPECT_TRUE(window.visible());
  EXPECT_TRUE(window.focused());
  for (const auto& label : kLabels) {
    if (label == c.label) continue;
    // For Feedback this is true for report-issue alone, so settings, history and onboarding must
    // still be up afterwards.
    const bool hidden = std::find(c.hidden_first.begin(), c.hidden_first.end(), label) != c.hidden_first.end();
    EXPECT_EQ(app.fake_window(label)->visible(), !hidden) << label;
  }
  EXPECT_EQ(app.activation_policy(), c.policy);
  const auto emitted = window.emitted();
  if (c.event) {
    // Has to stop the test on a wrong count, since the next lines read element 0.
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, c.event->first);
    EXPECT_EQ(emitted[0].payload, c.event->second);
  } else {
    // The streamed message is evaluated only when the expectation fails, which means there is an
    // element 0 to read.
    EXPECT_TRUE(emitted.empty()) << emitted[0].event;
  }
}

// The lambda at the end turns each case name into part of the test name, so names must be unique
// and hold only letters, digits and underscores. Optional arguments left out of show_settings are
// expected as null values under their keys, not as missing keys, whereas show_onboarding without a
// step is expected to send no event.
INSTANTIATE_TEST_SUITE_P(
    Windows, ShowOperation,
    ::testing::Values(
        ShowCase{
            "SettingsPlain",
            [](App& app) { return show_settings(app, std::nullopt, std::nullopt, false, false); },
            "settings",
            {},
            std::nullopt,
            std::pair{"settings-show",
                      Json{{"tab", nullptr}, {"aboutView", nullptr}, {"resumePopup", false}, {"startSignIn", false}}}},
        ShowCase{"SettingsWhatsNew",
                 [](App& app) { return show_settings(app, "about", "whats-new", true, true); },
                 "settings",
                 {},
                 std::nullopt,
                 std::pair{
                     "settings-show",
                     Json{{"tab", "about"}, {"aboutView", "whats-new"}, {"resumePopup", true}, {"startSignIn", true}}}},
        ShowCase{
            "Feedback", show_feedback, "feedback", {"report-issue"}, std::nullopt, std::pair{"feedback-show", Json()}},
        ShowCase{"ReportIssue",
                 show_report_issue,
                 "report-issue",
                 {"feedback"},
                 std::nullopt,
                 std::pair{"report-issue-show", Json()}},
        ShowCase{"History", show_history, "history", {}, std::nullopt, std::nullopt},
        ShowCase{"OnboardingNoStep",
                 [](App& app) { return show_onboarding(app, std::nullopt); },
                 "onboarding",
                 {},
                 ActivationPolicy::Regular,
                 std::nullopt},
        ShowCase{"OnboardingTerms",
                 [](App& app) { return show_onboarding(app, "terms"); },
                 "onboarding",
                 {},
                 ActivationPolicy::Regular,
                 std::pair{"onboarding-show", Json("terms")}},
        ShowCase{"OnboardingPermission",
                 [](App& app) { return show_onboarding(app, "permission"); },
                 "onboarding",
                 {},
                 ActivationPolicy::Regular,
                 std::pair{"onboarding-show", Json("permission")}}),
    [](const auto& info) { return info.param.name; });

// Showing switches the policy to Regular, as the table above checks, so Accessory at the end can
// only come from the hide call.
TEST(SecondaryWindows, HidingOnboardingRestoresTheTrayOnlyPolicy) {
  FakeApp app;
  for (const auto& label : kLabels) app.add_window(label, true);
  ASSERT_TRUE(show_onboarding(app, std::nullopt));
  hide_onboarding(app);
  EXPECT_FALSE(app.fake_window("onboarding")->visible());
  EXPECT_EQ(app.activation_policy(), ActivationPolicy::Accessory);

  // Hiding restores the policy even when Onboarding was never shown.
  FakeApp fresh;
  // This app has no windows at all, so the policy change must not depend on finding the Onboarding
  // window.
  hide_onboarding(fresh);
  EXPECT_EQ(fresh.activation_policy(), ActivationPolicy::Accessory);
}

// The policy is a side matter: when switching it fails, the call must still succeed, show the
// window and send the step to the page.
TEST(SecondaryWindows, AFailedPolicySwitchStillShowsOnboarding) {
  FakeApp app;
  for (const auto& label : kLabels) app.add_window(label);
  app.fail_activation_policy("no taskbar");
  ASSERT_TRUE(show_onboarding(app, "terms"));
  EXPECT_TRUE(app.fake_window("onboarding")->visible());
  EXPECT_EQ(app.fake_window("onboarding")->emitted().size(), 1u);
}

// Each operation runs twice, against an app with all the windows visible and against one with
// none.
TEST(SecondaryWindows, HideOperationsHideOnlyTheirWindowAndTolerateAMissingOne) {
  const std::vector<std::pair<std::string, void (*)(App&)>> hides = {{"settings", hide_settings},
                                                                     {"feedback", hide_feedback},
                                                                     {"report-issue", hide_report_issue},
                                                                     {"history", hide_history},
                                                                     {"onboarding", hide_onboarding}};
  for (const auto& [label, hide] : hides) {
    // A new app for each operation, so that a window hidden by one cannot mask a fault in the
    // next.
    FakeApp app;
    for (const auto& l : kLabels) app.add_window(l, true);
    hide(app);
    // After hide_feedback, for example, feedback must be hidden and the other four still visible.
    for (const auto& l : kLabels) EXPECT_EQ(app.fake_window(l)->visible(), l != label) << label << " hid " << l;

    FakeApp empty;
    // Nothing is asserted afterwards: the check is that the call returns without crashing.
    hide(empty);  // no window: nothing happens
  }
}

}  // namespace
}  // namespace quillory::windows
