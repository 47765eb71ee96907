/*
 * Runs the popup's resize, placement and show functions on fake windows, with a clock that moves
 * only when a test advances it. An animated resize works through timers, and a newer size request
 * raises a generation number that silences the steps still to come. Scale, growth limit and
 * position are set before each request because the resulting size depends on them. The sidebar is
 * checked alongside, as it follows the popup or is hidden by it. The placement tests add a monitor
 * at scale 2 whose work area is smaller than the monitor.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/windows/popup_test_fixture.hpp"
#include "windows/compose.hpp"
#include "windows/popup.hpp"

namespace quillory::windows {
namespace {

using namespace std::chrono_literals;
using platform::PhysicalSize;
using testing_support::PopupFixture;

class PopupSizing : public PopupFixture {
 protected:
  // The fake window reports device pixels. The division gives points and the cast drops the
  // fraction, so the result compares directly with the point sizes of the layouts.
  PointSize popup_points() const {
    const PhysicalSize size = popup_->size();
    const double scale = popup_->scale_factor();
    return {static_cast<std::int32_t>(size.width / scale), static_cast<std::int32_t>(size.height / scale)};
  }
};

TEST_F(PopupSizing, AnimatesInFourteenStepsOfFifteenMilliseconds) {
  set_scale(2.0);
  // 1360 x 320 pixels at scale 2 are 680 x 160 points, the compact layout, so the steps run the
  // full way to the expanded one.
  popup_->set_size({1360, 320});
  popup_->set_position({300, 200});

  ASSERT_TRUE(set_popup_layout(app_, PopupLayout::Expanded, true));
  EXPECT_EQ(popup_->size(), (PhysicalSize{1360, 320})) << "the first step waits 15 ms";

  std::vector<PointSize> seen;
  // Advancing by exactly one interval makes each step visible on its own. All fourteen take 210
  // ms.
  for (int k = 0; k < 14; ++k) {
    app_.advance(15ms);
    seen.push_back(popup_points());
  }
  const std::vector<PointSize> expected = {{632, 240}, {591, 308}, {556, 366}, {527, 414}, {504, 454},
                                           {485, 485}, {470, 510}, {459, 529}, {451, 542}, {446, 551},
                                           {442, 556}, {441, 559}, {440, 560}, {440, 560}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(popup_->position().x, 300) << "resizing keeps the popup where it is";
  EXPECT_EQ(popup_->position().y, 200);
  EXPECT_EQ(app_.pending_timers(), 0u);
}

TEST_F(PopupSizing, AlreadyThereOrNotAnimatedResizesAtOnce) {
  // The window already has the target size, so even an animated request must not start a timer.
  popup_->set_size({440, 560});
  ASSERT_TRUE(set_popup_layout(app_, PopupLayout::Expanded, true));
  EXPECT_EQ(app_.pending_timers(), 0u);

  ASSERT_TRUE(set_popup_layout(app_, PopupLayout::ComposeExpanded, false));
  EXPECT_EQ(popup_->size(), (PhysicalSize{680, 480}));
  EXPECT_EQ(app_.pending_timers(), 0u);
}

TEST_F(PopupSizing, ANewerSizeRequestStopsARunningAnimation) {
  popup_->set_size({680, 160});
  ASSERT_TRUE(set_popup_layout(app_, PopupLayout::Expanded, true));
  // 45 ms run three of the fourteen steps and leave eleven that the next request has to silence.
  app_.advance(45ms);
  const auto generation = popup_resize_generation();

  ASSERT_TRUE(set_popup_content_height(app_, 300));
  // The number is only compared with its earlier value, since the test relies on it growing and
  // not on where it starts.
  EXPECT_GT(popup_resize_generation(), generation);
  const PhysicalSize after_request = popup_->size();
  EXPECT_EQ(after_request.height, 300u);

  // The remaining eleven steps would need 165 ms, so 300 ms gives each of them the chance to run.
  app_.advance(300ms);
  EXPECT_EQ(popup_->size(), after_request) << "no later step may change the size";

  // A newer animation silences an older one the same way.
  ASSERT_TRUE(set_popup_layout(app_, PopupLayout::Compact, true));
  // The older animation gets one step in before the newer one starts. If its later steps still
  // ran, they would pull the height towards 160 while the newer one heads for 480.
  app_.advance(15ms);
  ASSERT_TRUE(set_popup_layout(app_, PopupLayout::ComposeExpanded, true));
  app_.advance(300ms);
  EXPECT_EQ(popup_->size(), (PhysicalSize{680, 480}));
}

TEST_F(PopupSizing, WindowErrorsAreReturned) {
  struct Case {
    const char* failing;
    bool animated;
  };
  // Reading the current size can fail for an animated request too, before any timer exists. The
  // window is also asked for its position and given it again on a resize, so both of those calls
  // can fail.
  for (const auto& c : std::vector<Case>{{"inner_size", false},
                                         {"inner_size", true},
                                         {"outer_position", false},
                                         {"set_position", false},
                                         {"set_size", false}}) {
    popup_->fail(c.failing, "window gone");
    auto result = set_popup_layout(app_, PopupLayout::Compact, c.animated);
    ASSERT_FALSE(result) << c.failing;
    EXPECT_EQ(result.error(), "window gone");
    popup_->clear_failure(c.failing);
  }
  // Both height requests resize at once, so the caller gets the error from the window.
  popup_->fail("set_size", "window gone");
  EXPECT_FALSE(set_popup_content_height(app_, 300));
  EXPECT_FALSE(set_popup_compose_height(app_, 300));
}

TEST_F(PopupSizing, AnimationStepsSwallowWindowErrors) {
  popup_->set_size({680, 160});
  ASSERT_TRUE(set_popup_layout(app_, PopupLayout::Expanded, true));
  // The failure starts after the request has returned. A step then runs from a timer and has no
  // caller to hand an error to. Two of them fail within 30 ms, and the twelve left still reach the
  // target.
  popup_->fail("set_size", "window gone");
  app_.advance(30ms);
  popup_->clear_failure("set_size");
  app_.advance(300ms);
  EXPECT_EQ(popup_->size(), (PhysicalSize{440, 560})) << "the animation goes on after a failed step";
}

TEST_F(PopupSizing, ContentHeightFollowsThePageWithinTheGrowthLimit) {
  struct Case {
    const char* name;
    double scale;
    std::optional<std::int32_t> limit;
    // The request is in points, while the limit and the expected size are device pixels. At scale
    // 2 a limit of 700 leaves 300 pixels or 150 points, raised to 160 and so 320 pixels high.
    std::int32_t requested;
    PhysicalSize expected;
  };
  // The popup's top at y = 400, 440 points wide.
  const std::vector<Case> cases = {
      {"below the minimum", 1.0, std::nullopt, 100, {440, 160}},
      {"no limit yet", 1.0, std::nullopt, 900, {440, 560}},
      {"limit 300 px below the top at scale 2", 2.0, 700, 500, {880, 320}},
      {"within the room", 2.0, 1800, 300, {880, 600}},
  };
  for (const auto& c : cases) {
    // The windows are shared by all the cases, so scale, size, position and limit are set anew for
    // each one.
    set_scale(c.scale);
    popup_->set_size({static_cast<std::uint32_t>(440 * c.scale), static_cast<std::uint32_t>(560 * c.scale)});
    popup_->set_position({100, 400});
    set_growth_limit(c.limit);
    ASSERT_TRUE(set_popup_content_height(app_, c.requested)) << c.name;
    EXPECT_EQ(popup_->size(), c.expected) << c.name;
  }
}

TEST_F(PopupSizing, ContentHeightKeepsTheWidthTruncated) {
  popup_->set_size({681, 300});
  set_scale(2.0);  // 340.5 points wide
  ASSERT_TRUE(set_popup_content_height(app_, 200));
  // 340.5 points are cut to 340, which is 680 pixels again. The height is 200 points at scale 2.
  EXPECT_EQ(popup_->size(), (PhysicalSize{680, 400}));
}

TEST_F(PopupSizing, ComposeHeightIs680WideAndClamped) {
  // The width is fixed at 680 points whatever the window had before. Only the height is requested,
  // and it is held between 160 and 352.
  ASSERT_TRUE(set_popup_compose_height(app_, 1000));
  EXPECT_EQ(popup_->size(), (PhysicalSize{680, 352}));
  ASSERT_TRUE(set_popup_compose_height(app_, 0));
  EXPECT_EQ(popup_->size(), (PhysicalSize{680, 160}));
}

TEST_F(PopupSizing, AVisibleSidebarFollowsEveryResize) {
  set_scale(2.0);
  popup_->set_position({760, 450});
  sidebar_->set_visible(true);
  sidebar_->set_size({520, 1000});  // 500 points
  // The sidebar keeps its 500 points and is put back beside the popup at 760 - (260 + 12) * 2 =
  // 216.
  ASSERT_TRUE(set_popup_compose_height(app_, 200));
  EXPECT_EQ(sidebar_->position().x, 216);
  EXPECT_EQ(sidebar_->position().y, 450);
  EXPECT_EQ(sidebar_->size(), (PhysicalSize{520, 1000}));

  // A hidden sidebar is left alone.
  sidebar_->set_visible(false);
  // Parked at 0 so that a move to 216 would show.
  sidebar_->set_position({0, 0});
  ASSERT_TRUE(set_popup_compose_height(app_, 300));
  EXPECT_EQ(sidebar_->position().x, 0);
}

class PopupPlacementFixture : public PopupFixture {
 protected:
  void SetUp() override {
    PopupFixture::SetUp();
    set_scale(2.0);
    // 1440 x 900 points at scale 2 with a 25-point panel at the top.
    one_monitor(7, 0, 0, 1440, 900, 2.0, DeviceRect{0, 50, 2880, 1750});
  }
};

TEST_F(PopupPlacementFixture, RevealsBesideTheSelectionOnTheWorkArea) {
  // Starts as a wide compose popup with its sidebar, so the reveal has to undo both the layout and
  // the sidebar.
  sidebar_->set_visible(true);
  popup_->set_size({1360, 320});
  ASSERT_TRUE(show_popup_near_rect(app_, {2400, 400, 300, 200}, {0, 0, 2880, 1800}, 2.0, 7));
  EXPECT_EQ(popup_->position().x, 1508);
  EXPECT_EQ(popup_->position().y, 400);
  EXPECT_EQ(popup_->size(), (PhysicalSize{880, 1120}));
  EXPECT_TRUE(popup_->visible());
  EXPECT_TRUE(popup_->focused());
  EXPECT_FALSE(sidebar_->visible()) << "a capture placement hides the sidebar";
  // The work area ends at 50 + 1750 = 1800, less 70 points at scale 2. Later content height
  // requests are measured against this value.
  EXPECT_EQ(growth_limit(), 1660);
}

TEST_F(PopupPlacementFixture, UnknownDisplayOrOtherThreadUsesTheWholeMonitor) {
  // Id 99 matches no monitor, so the rectangle passed in comes back whole. Id 7 is the fixture's
  // monitor and gives its work area.
  EXPECT_EQ(visible_monitor_rect(app_, {0, 0, 2880, 1800}, 99, 2.0), (DeviceRect{0, 0, 2880, 1800}));
  EXPECT_EQ(visible_monitor_rect(app_, {0, 0, 2880, 1800}, 7, 2.0), (DeviceRect{0, 50, 2880, 1750}));

  DeviceRect off_main;
  // The same request as above, made off the main thread, must fall back to the whole monitor. The
  // join ends the thread before its result is read.
  std::thread([&] { off_main = visible_monitor_rect(app_, {0, 0, 2880, 1800}, 7, 2.0); }).join();
  EXPECT_EQ(off_main, (DeviceRect{0, 0, 2880, 1800}));

  // An error while listing the monitors is not returned either: it leads to the same fallback.
  monitors_->list_error = "display gone";
  EXPECT_EQ(visible_monitor_rect(app_, {0, 0, 2880, 1800}, 7, 2.0), (DeviceRect{0, 0, 2880, 1800}));
}

TEST_F(PopupPlacementFixture, ShowErrorsAreReturnedAndStopTheReveal) {
  popup_->fail("set_focus", "focus refused");
  auto result = show_popup_near_rect(app_, {400, 300, 200, 100}, {0, 0, 2880, 1800}, 2.0, 7);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "focus refused");
}

TEST_F(PopupPlacementFixture, RestoreInPlaceShowsTheSidebarOnlyInAComposeLayout) {
  struct Case {
    // 882 pixels are 441 points and still a normal popup, while 884 are 442 and count as a compose
    // layout.
    std::uint32_t width;  // device pixels at scale 2
    bool sidebar;
  };
  for (const auto& c : std::vector<Case>{{882, false}, {884, true}, {1360, true}}) {
    popup_->set_size({c.width, 320});
    popup_->set_position({760, 450});
    // Both windows are hidden before each case, so what is visible afterwards comes from this
    // restore.
    popup_->set_visible(false);
    sidebar_->set_visible(false);
    ASSERT_TRUE(restore_popup_in_place(app_)) << c.width;
    EXPECT_TRUE(popup_->visible()) << c.width;
    EXPECT_EQ(popup_->position().x, 760) << c.width;
    EXPECT_EQ(sidebar_->visible(), c.sidebar) << c.width;
    if (c.sidebar) {
      EXPECT_EQ(sidebar_->position().x, 216) << c.width;
    }
  }
}

TEST_F(PopupPlacementFixture, ShowInPlaceDropsTheSidebarAndExpands) {
  popup_->set_size({1360, 320});
  popup_->set_position({760, 450});
  sidebar_->set_visible(true);
  // Unlike a restore, this always drops the compose layout: 1360 x 320 becomes 440 x 560 points,
  // or 880 x 1120 pixels, at the same x.
  ASSERT_TRUE(show_popup_in_place(app_));
  EXPECT_FALSE(sidebar_->visible());
  EXPECT_EQ(popup_->size(), (PhysicalSize{880, 1120}));
  EXPECT_EQ(popup_->position().x, 760);
  EXPECT_TRUE(popup_->visible());
}

TEST(PopupWindowMissing, IsAProgrammingError) {
  // The "threadsafe" style runs the test binary again for the child process instead of only
  // forking, which matters once a process has had other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::fake::FakeApp app;
  // The app has no windows at all. The call must end the process, and the text is matched against
  // what it writes to stderr; the two functions report the missing popup in different words.
  EXPECT_DEATH((void)set_popup_layout(app, PopupLayout::Compact, false), "popup window is created at startup");
  EXPECT_DEATH((void)show_popup_near_rect(app, {}, {}, 1.0, 0),
               "popup window is defined in the application configuration");
}

}  // namespace
}  // namespace quillory::windows
