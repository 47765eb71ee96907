/*
 * Drives the compose popup and its history sidebar as one group, on fake windows, monitors,
 * settings and a clock the tests advance by hand. Showing the group places the popup on a monitor,
 * then the sidebar to its left if there is room; later height requests and moves place the sidebar
 * again from the popup's current position. Hiding after a focus loss goes through a timer that
 * looks at the group again when it fires. Window positions and sizes are in device pixels, while
 * requested heights are in points, so at scale 2 a height of 320 becomes 640.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tests/windows/popup_test_fixture.hpp"
#include "windows/compose.hpp"
#include "windows/popup.hpp"

namespace quillory::windows {
namespace {

using namespace std::chrono_literals;
using platform::DeviceRect;
using platform::PhysicalSize;
using testing_support::PopupFixture;

// Every test starts on one monitor at scale 2. The sidebar's 520 by 640 pixels are 260 by 320
// points, and the popup starts at a size other than the compact one, so showing it has to resize
// it.
class ComposeGroup : public PopupFixture {
 protected:
  void SetUp() override {
    // The base goes first, since the lines after it use the windows and monitors it provides.
    PopupFixture::SetUp();
    set_scale(2.0);
    popup_->set_size({880, 1120});
    sidebar_->set_size({520, 640});
    // 1440 x 900 points at scale 2 with a 25-point panel at the top and no dock.
    one_monitor(3, 0, 0, 1440, 900, 2.0, DeviceRect{0, 50, 2880, 1750});
  }
};

TEST_F(ComposeGroup, CentredOnTheMonitorWithTheSidebarAtItsLeft) {
  ASSERT_TRUE(show_compose_popup(app_, DeviceRect{0, 0, 2880, 1800}, 3, 2.0));
  // Centred: (2880 - 1360) / 2 = 760. The top is 200 points, or 400 pixels, below the work area's
  // top at 50, which gives 450.
  EXPECT_EQ(popup_->position().x, 760);
  EXPECT_EQ(popup_->position().y, 450);
  EXPECT_EQ(popup_->size(), (PhysicalSize{1360, 320})) << "compact";
  EXPECT_TRUE(popup_->visible());
  EXPECT_TRUE(popup_->focused());

  EXPECT_TRUE(sidebar_->visible());
  EXPECT_FALSE(sidebar_->focused()) << "the sidebar appears without taking focus";
  // The sidebar is 520 wide with a gap of 12 points, 24 pixels here: 760 - 520 - 24 = 216. The
  // tests below use the sum, 544.
  EXPECT_EQ(sidebar_->position().x, 216);
  EXPECT_EQ(sidebar_->position().y, 450);
  EXPECT_EQ(sidebar_->size(), (PhysicalSize{520, 640}));
  EXPECT_EQ(sidebar_->transient_for(), popup_) << "stacked above the popup";
  EXPECT_EQ(growth_limit(), 1660);
}

TEST_F(ComposeGroup, UsesTheMonitorUnderThePointer) {
  // The monitor is given in points and its work area in device pixels, so the same left edge is
  // 1440 here and 2880 in the next line.
  monitors_->monitors.push_back({9, "right", 1440, 0, 960, 540, 2.0});
  monitors_->work_areas[9] = DeviceRect{2880, 0, 1920, 1080};
  monitors_->cursor = {3000, 500};  // device pixels, on the second monitor
  ASSERT_TRUE(show_compose_popup(app_));
  EXPECT_EQ(popup_->position().x, 2880 + (1920 - 1360) / 2);
  // 200 points from the top would be 400, and 400 + 960 = 1360 runs past the bottom at 1080. The
  // popup therefore moves up to 112, which leaves 8 pixels below the room it may grow into.
  EXPECT_EQ(popup_->position().y, 1080 - 960 - 8) << "480 points of room kept below, not 200 from the top";
  EXPECT_FALSE(sidebar_->visible()) << "280 points of sidebar do not fit left of a centred 680";
}

TEST_F(ComposeGroup, NarrowMonitorHidesTheSidebarButShowsThePopup) {
  // Shown beforehand, so the call has to hide the sidebar and not merely leave it hidden.
  sidebar_->set_visible(true);
  ASSERT_TRUE(show_compose_popup(app_, DeviceRect{0, 0, 1800, 1400}, 42, 2.0));
  // (1800 - 1360) / 2 = 220, and the sidebar would start at 220 - 544 = -324, outside the monitor.
  // The fixture has no monitor 42, so the rectangle passed in decides.
  EXPECT_EQ(popup_->position().x, 220);
  EXPECT_TRUE(popup_->visible());
  EXPECT_FALSE(sidebar_->visible());
}

TEST_F(ComposeGroup, WithoutAMonitorThePopupStaysWhereItIs) {
  popup_->set_position({1000, 300});
  monitors_->monitors.clear();  // the pointer's monitor is unknown
  ASSERT_TRUE(show_compose_popup(app_));
  EXPECT_EQ(popup_->position().x, 1000);
  EXPECT_EQ(popup_->position().y, 300);
  EXPECT_TRUE(popup_->visible());
  EXPECT_TRUE(sidebar_->visible());
  // Scale 1 when no monitor tells otherwise.
  EXPECT_EQ(sidebar_->position().x, 1000 - 272);
}

TEST_F(ComposeGroup, ShowErrorsAreReturned) {
  for (const char* failing : {"show", "set_position", "set_transient_for", "show_inactive"}) {
    auto& window = std::string_view(failing) == "show" ? *popup_ : *sidebar_;
    if (std::string_view(failing) == "show_inactive") {
      // Nothing in the loop undoes this, so the case stands last and the others run with an
      // ordinary sidebar.
      ASSERT_TRUE(sidebar_->make_panel());
    }
    // Clears the link an earlier round may have left. It has to come before the failure is set, or
    // the round for set_transient_for would fail on this very call.
    ASSERT_TRUE(sidebar_->set_transient_for(nullptr));
    window.fail(failing, "window gone");
    auto result = show_compose_popup(app_, DeviceRect{0, 0, 2880, 1800}, 3, 2.0);
    ASSERT_FALSE(result) << failing;
    EXPECT_EQ(result.error(), "window gone");
    // Without this the failure would last into the next round and hide which call was reported.
    window.clear_failure(failing);
  }
}

TEST_F(ComposeGroup, SidebarHeightRequests) {
  struct Case {
    const char* name;
    std::int32_t requested;
    std::optional<std::int32_t> limit;
    std::uint32_t device_height;
  };
  // The popup's top at y = 450, scale 2.
  const std::vector<Case> cases = {
      {"below the minimum", 100, std::nullopt, 640},
      {"above the maximum", 900, std::nullopt, 1160},
      {"limit 400 px below the popup's top", 500, 850, 640},
      {"no limit", 500, std::nullopt, 1000},
  };
  popup_->set_position({760, 450});
  for (const auto& c : cases) {
    set_growth_limit(c.limit);
    ASSERT_TRUE(set_compose_history_height(app_, c.requested)) << c.name;
    EXPECT_EQ(sidebar_->size(), (PhysicalSize{520, c.device_height})) << c.name;
    EXPECT_EQ(sidebar_->position().x, 216) << c.name;
    EXPECT_EQ(current_compose_history_height(app_), static_cast<std::int32_t>(c.device_height / 2)) << c.name;
  }
  // The sidebar is placed from the popup's position, so a height request fails when that cannot be
  // read.
  popup_->fail("outer_position", "window gone");
  EXPECT_FALSE(set_compose_history_height(app_, 400));
}

TEST_F(ComposeGroup, AVisibleSidebarFollowsThePopup) {
  ASSERT_TRUE(show_compose_popup(app_, DeviceRect{0, 0, 2880, 1800}, 3, 2.0));
  popup_->set_position({1200, 600});
  sync_compose_history_to_popup(app_);
  EXPECT_EQ(sidebar_->position().x, 1200 - 544);
  EXPECT_EQ(sidebar_->position().y, 600);

  hide_compose_history(app_);
  popup_->set_position({100, 100});
  sync_compose_history_to_popup(app_);
  // Had it followed, it would be at 100 - 544 = -444.
  EXPECT_EQ(sidebar_->position().x, 1200 - 544) << "a hidden sidebar stays put";
}

TEST_F(ComposeGroup, HideAndFocus) {
  ASSERT_TRUE(show_compose_popup(app_, DeviceRect{0, 0, 2880, 1800}, 3, 2.0));
  popup_->fail("hide", "ignored");
  hide_compose_group(app_);
  EXPECT_FALSE(sidebar_->visible()) << "a failed popup hide does not keep the sidebar up";
  popup_->clear_failure("hide");
  hide_compose_group(app_);
  EXPECT_FALSE(popup_->visible());

  // Both windows were hidden just before, so focusing also has to show the popup.
  ASSERT_TRUE(focus_compose_popup(app_));
  EXPECT_TRUE(popup_->visible());
  EXPECT_TRUE(popup_->focused());

  platform::fake::FakeApp empty;
  hide_compose_group(empty);  // missing windows count as hidden
  EXPECT_FALSE(compose_group_has_focus(empty));
  sync_compose_history_to_popup(empty);
}

TEST_F(ComposeGroup, GroupFocusIsEitherPanel) {
  struct Case {
    bool popup, sidebar, popup_query_fails, expected;
  };
  for (const auto& c : std::vector<Case>{{false, false, false, false},
                                         {true, false, false, true},
                                         {false, true, false, true},
                                         {true, false, true, false},
                                         {true, true, true, true}}) {
    popup_->set_focused(c.popup);
    sidebar_->set_focused(c.sidebar);
    if (c.popup_query_fails) popup_->fail("is_focused", "window gone");
    EXPECT_EQ(compose_group_has_focus(app_), c.expected) << c.popup << c.sidebar << c.popup_query_fails;
    popup_->clear_failure("is_focused");
  }
}

TEST_F(ComposeGroup, FocusLossHidesTheGroupAfter40MsOnlyWhenTheSettingIsTrue) {
  struct Case {
    const char* name;
    std::optional<platform::Json> setting;
    bool refocus;  // focus comes back to the sidebar within the wait
    bool hidden;
  };
  // Only the JSON value true turns hiding on. A missing value, the text "true" and the number 1
  // leave the group open, so nothing is converted to a boolean.
  const std::vector<Case> cases = {
      {"true", platform::Json(true), false, true},
      {"true, focus moved to the sidebar", platform::Json(true), true, false},
      {"false", platform::Json(false), false, false},
      {"missing", std::nullopt, false, false},
      {"the text true", platform::Json("true"), false, false},
      {"one", platform::Json(1), false, false},
  };
  for (const auto& c : cases) {
    auto settings = stores_->open("settings.json");
    ASSERT_TRUE(settings);
    if (c.setting)
      (*settings)->set("closeOnFocusLoss", *c.setting);
    else
      (*settings)->erase("closeOnFocusLoss");
    // Shows the group again in every round, since an earlier one may have hidden it.
    ASSERT_TRUE(show_compose_popup(app_, DeviceRect{0, 0, 2880, 1800}, 3, 2.0));
    popup_->set_focused(false);

    schedule_compose_group_blur_hide(app_);
    // 39 ms and then 1 ms test both sides of the 40 ms limit. Focus returns in between, so it
    // counts only if the timer looks at it when it fires.
    app_.advance(39ms);
    EXPECT_TRUE(popup_->visible()) << c.name << ": not before 40 ms";
    if (c.refocus) sidebar_->set_focused(true);
    app_.advance(1ms);
    EXPECT_EQ(!popup_->visible(), c.hidden) << c.name;
    EXPECT_EQ(!sidebar_->visible(), c.hidden) << c.name;
    sidebar_->set_focused(false);
  }
}

TEST_F(ComposeGroup, AGroupShownAgainDuringTheWaitStays) {
  set_setting("closeOnFocusLoss", true);
  ASSERT_TRUE(show_compose_popup(app_, DeviceRect{0, 0, 2880, 1800}, 3, 2.0));
  popup_->set_focused(false);
  schedule_compose_group_blur_hide(app_);
  app_.advance(20ms);
  // Shown again (a compose start) while its focus is still on its way.
  ASSERT_TRUE(show_compose_popup(app_, DeviceRect{0, 0, 2880, 1800}, 3, 2.0));
  // Neither window has focus when the first timer comes due, 20 ms into this wait, so focus cannot
  // be what saves the group. The second showing must have made that timer void.
  popup_->set_focused(false);
  app_.advance(40ms);
  EXPECT_TRUE(popup_->visible());
  EXPECT_TRUE(sidebar_->visible());

  // A loss after that showing hides as usual.
  schedule_compose_group_blur_hide(app_);
  app_.advance(40ms);
  EXPECT_FALSE(popup_->visible());
}

TEST_F(ComposeGroup, UnreadableSettingsNeverHide) {
  app_.manage<platform::StoreCollection>(nullptr);
  ASSERT_TRUE(show_compose_popup(app_, DeviceRect{0, 0, 2880, 1800}, 3, 2.0));
  popup_->set_focused(false);
  schedule_compose_group_blur_hide(app_);
  // The setting is looked up before the wait begins, so without a settings store no timer is
  // started.
  EXPECT_EQ(app_.pending_timers(), 0u);
}

TEST(ComposeWindowsMissing, AreProgrammingErrors) {
  // This style runs the death test in a freshly started process, which avoids forking while other
  // threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::fake::FakeApp app;
  // The popup exists, so what ends the process is the missing sidebar. Unlike hiding, which
  // accepts missing windows, showing and placing treat it as a broken startup and do not return an
  // error.
  app.add_window("popup");
  EXPECT_DEATH((void)show_compose_popup(app, std::nullopt, 0, 1.0), "compose history window is created at startup");
  EXPECT_DEATH((void)set_compose_history_geometry(app, 0, 0, 320, 1.0), "compose history window is created at startup");
}

}  // namespace
}  // namespace quillory::windows
