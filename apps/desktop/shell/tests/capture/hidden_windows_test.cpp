// The windows a capture hides come back when it ends, however it ends: the
// user's windows are never lost to a capture. Every set of open windows is
// tried against every way a capture ends, with a window the user opened and
// closed again, or opened and left open, while the capture ran.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>

#include "capture.hpp"
#include "capture/commands.hpp"
#include "foreground.hpp"
#include "tests/capture/fixture.hpp"
#include "windows.hpp"
#include "windows/popup.hpp"

namespace quillory::capture {
namespace {

using namespace std::chrono_literals;
using testing_support::Scenario;

constexpr std::array<const char*, 5> kWindows = {"settings", "onboarding", "history", "feedback", "report-issue"};

// How the user shows a window: the tray, the second launch and the pages go
// through these.
Status show_as_user(App& app, const std::string& label) {
  if (label == "settings") return windows::show_settings(app, std::nullopt, std::nullopt, false, false);
  if (label == "onboarding") return windows::show_onboarding(app, std::nullopt);
  if (label == "history") return windows::show_history(app);
  if (label == "feedback") return windows::show_feedback(app);
  return windows::show_report_issue(app);
}

// One way for a capture to end: before its screenshot (during the wait for
// the windows to go) or after it.
struct Ending {
  const char* name;
  bool focus_back;  // the window that had the keyboard gets it back
  std::function<void(Scenario&)> before_screenshot;
  std::function<void(Scenario&)> after_screenshot;
};

void select(Scenario& t) {
  ASSERT_TRUE(commands::select_region(t.app_, 0, 0, 100, 100));
  ASSERT_TRUE(windows::show_popup_in_place(t.app_));
}

const Ending kEndings[] = {
    {"Escape on the overlay", true, {}, [](Scenario& t) { commands::cancel_capture(t.app_); }},
    {"the overlay page lost", true, {}, [](Scenario& t) { commands::abandon_selection(t.app_); }},
    {"a reply copied from the popup",
     false,
     {},
     [](Scenario& t) {
       select(t);
       foreground::hide_popup(t.app_, true);
     }},
    {"the popup dismissed",
     false,
     {},
     [](Scenario& t) {
       select(t);
       foreground::hide_popup(t.app_, false);
     }},
    {"the screenshot failed", true, [](Scenario& t) { t.monitors_->fail("cursor_position", "pointer gone"); }, {}},
    {"Escape while the windows went", true, [](Scenario& t) { t.state_->capture_cancel_requested.store(true); }, {}},
};

TEST(HiddenWindows, ComeBackWhenTheCaptureEndsUnlessTheUserClosedThem) {
  std::mt19937 random(44);
  for (const Ending& ending : kEndings) {
    for (unsigned open = 1; open < (1u << kWindows.size()); ++open) {
      std::vector<std::string> visible;
      for (std::size_t i = 0; i < kWindows.size(); ++i)
        if (open & (1u << i)) visible.emplace_back(kWindows[i]);
      // Feedback and Report Issue are never open together.
      if ((open & 0b11000u) == 0b11000u) continue;
      const std::string focused = visible[random() % visible.size()];
      // Meanwhile the user opens one window and closes it again (or leaves it open).
      const std::string touched = kWindows[random() % kWindows.size()];
      const bool closed_again = random() % 2 == 0;
      SCOPED_TRACE(::testing::Message() << ending.name << ", open " << open << ", focused " << focused << ", "
                                        << touched << (closed_again ? " opened and closed" : " opened"));

      Scenario t;
      t.SetUp();
      for (const std::string& label : visible) t.app_.fake_window(label)->set_visible(true);
      t.app_.fake_window(focused)->set_focused(true);

      ASSERT_TRUE(start_capture(t.app_));
      for (const std::string& label : visible) EXPECT_FALSE(t.app_.fake_window(label)->visible()) << label;
      const auto user_moves = [&] {
        ASSERT_TRUE(show_as_user(t.app_, touched));
        if (closed_again) {
          ASSERT_TRUE(t.app_.fake_window(touched)->hide());
        }
      };
      if (ending.before_screenshot) {
        // During the wait for the windows to go; one shown again then is hidden again.
        user_moves();
        ending.before_screenshot(t);
        t.app_.advance(80ms);
        EXPECT_FALSE(t.state_->capture_session.lock()->has_value());
      } else {
        t.app_.advance(80ms);
        ASSERT_EQ(t.grabs(), 1u);
        user_moves();
        ending.after_screenshot(t);
      }

      std::string focus_wanted = focused;
      for (const char* label : kWindows) {
        const bool was_open = std::find(visible.begin(), visible.end(), label) != visible.end();
        bool want = label == touched ? !closed_again : was_open;
        // Opening one report window closes the other.
        if ((touched == "feedback" && std::string(label) == "report-issue") ||
            (touched == "report-issue" && std::string(label) == "feedback"))
          want = false;
        EXPECT_EQ(t.app_.fake_window(label)->visible(), want) << label;
        if (label == focused && !want) focus_wanted.clear();
      }
      if (ending.focus_back && !focus_wanted.empty() && focused != touched) {
        EXPECT_TRUE(t.app_.fake_window(focused)->focused()) << focused << " did not get the keyboard back";
      }
      if (!ending.focus_back) {
        for (const char* label : kWindows) {
          if (label != touched) {
            EXPECT_FALSE(t.app_.fake_window(label)->focused()) << label << " took the keyboard";
          }
        }
      }
      EXPECT_FALSE(t.in_flight());
      t.TearDown();
    }
  }
}

}  // namespace
}  // namespace quillory::capture
