/*
 * Checks the arithmetic that sizes and places the popup and its sidebar, without creating an app
 * or a window. Layouts and heights are in points, positions and rectangles in device pixels, and
 * the scale factor passed to the functions converts between them. Most tests run a table of cases
 * and name the failing one in the message. Rounding and saturation to 32 bits come first because
 * coordinates near the ends of that range must clamp rather than wrap.
 */
#include "windows/popup_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillory::windows {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3, while truncation just drops the
// fraction. Casting a NaN or an out-of-range double to an integer is undefined in C++, so NaN has
// to become 0 and large values the nearest end of the range before the cast.
TEST(PopupRounding, RoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    double value;
    std::int32_t rounded, truncated;
  };
  const std::vector<Case> cases = {
      {0.5, 1, 0},        {-0.5, -1, 0},       {1.49, 1, 1},           {2.5, 3, 2},
      {-2.5, -3, -2},     {-2.7, -3, -2},      {879.99, 880, 879},     {std::nan(""), 0, 0},
      {1e12, kMax, kMax}, {-1e12, kMin, kMin}, {INFINITY, kMax, kMax}, {-INFINITY, kMin, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_px(c.value), c.rounded) << c.value;
    EXPECT_EQ(trunc_px(c.value), c.truncated) << c.value;
  }
  // The sum is made in 64 bits so that a value past the 32-bit end exists to be clamped.
  EXPECT_EQ(saturate32(std::int64_t{kMax} + 5), kMax);
  EXPECT_EQ(saturate32(std::int64_t{kMin} - 5), kMin);
  // Lengths are unsigned: a negative one becomes 0 instead of wrapping to a huge size.
  EXPECT_EQ(round_length(-3.0), 0u);
  EXPECT_EQ(round_length(519.5), 520u);
}

TEST(PopupLayouts, SizesAndNames) {
  EXPECT_EQ(layout_size(PopupLayout::Compact), (PointSize{680, 160}));
  EXPECT_EQ(layout_size(PopupLayout::ComposeExpanded), (PointSize{680, 480}));
  EXPECT_EQ(layout_size(PopupLayout::Expanded), (PointSize{440, 560}));
  // Each name must parse back to the layout it came from, so the two functions can't drift apart.
  for (auto layout : {PopupLayout::Compact, PopupLayout::ComposeExpanded, PopupLayout::Expanded})
    EXPECT_EQ(parse_popup_layout(layout_name(layout)), layout);

  // Names are exact: a different letter case is another name.
  auto unknown = parse_popup_layout("Expanded");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown variant `Expanded`, expected one of `compact`, `composeExpanded`, `expanded`");
  EXPECT_FALSE(parse_popup_layout(""));
}

TEST(PopupAnimation, FourteenEasedStepsFromCompactToExpanded) {
  // The values follow a cubic ease-out, 1 - (1 - k/14)^3 of the way at step k. At step 7 that is
  // 0.875, so the width is 680 - 0.875 * 240 = 470 and the height 160 + 0.875 * 400 = 510. Step 13
  // already rounds to the target, which is why the last two entries are equal.
  const std::vector<PointSize> expected = {{632, 240}, {591, 308}, {556, 366}, {527, 414}, {504, 454},
                                           {485, 485}, {470, 510}, {459, 529}, {451, 542}, {446, 551},
                                           {442, 556}, {441, 559}, {440, 560}, {440, 560}};
  const auto steps = resize_steps(680, 160, {440, 560});
  EXPECT_EQ(std::vector<PointSize>(steps.begin(), steps.end()), expected);
}

TEST(PopupAnimation, WithinOnePointOnBothSidesNeedsNoAnimation) {
  // Both sides must differ by less than one point: 440.9 is still close, and a difference of
  // exactly 1 in either side is not.
  struct Case {
    double width, height;
    bool close;
  };
  for (const auto& c : std::vector<Case>{
           {440, 560, true}, {440.9, 559.1, true}, {441, 560, false}, {440, 561, false}, {680, 160, false}})
    EXPECT_EQ(close_to(c.width, c.height, {440, 560}), c.close) << c.width << " x " << c.height;
}

TEST(PopupContentHeight, ClampsToTheMinimumAndTheRoomAboveTheGrowthLimit) {
  struct Case {
    std::string name;
    std::int32_t requested;
    // The limit and the top are device pixels, while the request and both expected heights are
    // points.
    std::optional<std::int32_t> limit;
    std::int32_t top;
    double scale;
    // The applied height comes first, then the maximum it was clamped to. The maximum is (limit -
    // top) / scale, never below 160: 1800 and 400 at scale 2 give 700, so 560 caps the height only
    // while there is no limit.
    ContentHeight expected;
  };
  const std::vector<Case> cases = {
      {"below the minimum", 100, std::nullopt, 0, 1.0, {160, 560}},
      {"no limit yet", 900, std::nullopt, 0, 1.0, {560, 560}},
      {"room below the minimum", 500, 700, 400, 2.0, {160, 160}},  // 300 px at scale 2: 150 points
      {"room above the request", 300, 1800, 400, 2.0, {300, 700}},
      {"top below the limit", 300, 100, 400, 1.0, {160, 160}},
      {"unusable scale keeps pixels", 500, 700, 400, 0.0, {300, 300}},
  };
  for (const auto& c : cases) EXPECT_EQ(content_height(c.requested, c.limit, c.top, c.scale), c.expected) << c.name;
}

TEST(PopupComposeHeight, StaysBetween160And352) {
  EXPECT_EQ(compose_height(1000), 352);
  EXPECT_EQ(compose_height(0), 160);
  // The lowest 32-bit value goes through the same clamp and must not overflow on the way.
  EXPECT_EQ(compose_height(kMin), 160);
  EXPECT_EQ(compose_height(200), 200);
}

TEST(PopupGrowthLimit, KeepsSeventyPointsAboveTheBottomOfTheVisibleArea) {
  // The bottom is 50 + 1750 = 1800, and 70 points at scale 2 are 140 pixels, which leaves 1660.
  EXPECT_EQ(growth_limit(50, 1750, 2.0), 1660);
  EXPECT_EQ(growth_limit(0, 1080, 1.0), 1010);
  EXPECT_EQ(growth_limit(kMax - 10, 1000, 1.0), kMax);  // saturates instead of wrapping
}

TEST(PopupComposeLayout, WiderThan441PointsIsACompose) {
  // The comparison is strict and made in points: 882 pixels at scale 2 are exactly 441 and do not
  // count. The expanded layout is 440 points wide, so it stays on the other side of the threshold.
  EXPECT_FALSE(is_compose_width(441, 1.0));
  EXPECT_TRUE(is_compose_width(442, 1.0));
  EXPECT_FALSE(is_compose_width(882, 2.0));
  EXPECT_TRUE(is_compose_width(1360, 2.0));
}

TEST(PopupVisibleArea, AppliesTheWorkAreaInsetsToTheMonitor) {
  // A 25-point top panel on a 1440 x 900 point monitor at scale 2.
  const Insets insets = work_area_insets({0, 0, 2880, 1800}, {0, 50, 2880, 1750}, 2.0);
  // 50 pixels at scale 2 are 25 points. The work area ends at 50 + 1750 = 1800 like the monitor,
  // so there is no inset at the bottom.
  EXPECT_DOUBLE_EQ(insets.top, 25);
  EXPECT_DOUBLE_EQ(insets.left + insets.right + insets.bottom, 0);
  // Applying the insets to the monitor they came from must give the work area back.
  EXPECT_EQ(inset_rect({0, 0, 2880, 1800}, insets, 2.0), (DeviceRect{0, 50, 2880, 1750}));
  // Insets larger than the monitor leave an empty area, not a negative one.
  EXPECT_EQ(inset_rect({100, 100, 50, 50}, {60, 0, 0, 60}, 1.0), (DeviceRect{160, 100, 0, 0}));
}

// The popup is 440 x 560 points, scaled, and stands 12 device pixels from the selection. In the
// first case x is 2400 - 12 - 880 = 1508. The 900 needed there are those 880 pixels, the gap of 12
// and a margin of 8.
TEST(PopupPlacement, BesideTheSelection) {
  struct Case {
    std::string name;
    DeviceRect anchor, visible;
    double scale;
    PhysicalPosition position;
    Side side;
    // False when even the roomiest side is too short. The popup is still placed on that side, then
    // clamped into the visible area.
    bool fits;
  };
  const std::vector<Case> cases = {
      // Right offers 180 of the 900 needed, left 2400.
      {"left of a selection near the right edge",
       {2400, 400, 300, 200},
       {0, 50, 2880, 1750},
       2.0,
       {1508, 400},
       Side::Left,
       true},
      // Nothing fits; right and left tie at -60, the later one wins and the clamp pulls it in.
      {"no side fits", {400, 300, 200, 100}, {0, 0, 1000, 700}, 1.0, {8, 70}, Side::Left, false},
      {"right when there is room", {100, 100, 200, 100}, {0, 0, 1920, 1080}, 1.0, {312, 100}, Side::Right, true},
      {"below a wide selection", {10, 10, 1800, 100}, {0, 0, 1920, 1080}, 1.0, {10, 122}, Side::Below, true},
      {"above a selection at the bottom", {10, 900, 1800, 100}, {0, 0, 1920, 1080}, 1.0, {10, 328}, Side::Above, true},
      // A monitor smaller than the popup pins it to the top-left margins.
      {"monitor smaller than the popup", {10, 10, 50, 50}, {100, 200, 300, 300}, 1.0, {108, 270}, Side::Right, false},
      // A selection whose right edge lies past the 32-bit range: in wrapping
      // arithmetic the right side would seem to have all the room.
      {"selection at the edge of the space",
       {kMax - 50, kMax - 50, 100, 100},
       {kMax - 2000, kMax - 2000, 2000, 2000},
       1.0,
       {kMax - 502, kMax - 630},
       Side::Left,
       true},
  };
  for (const auto& c : cases) {
    // The vertical clamp keeps 70 pixels free at scale 1: with no side fitting, the selection's
    // top at 300 is pulled up to 700 - 560 - 70 = 70. On the monitor smaller than the popup the
    // top edge wins, giving 200 + 70 = 270.
    const Placement p = place_beside(c.anchor, c.visible, c.scale);
    EXPECT_EQ(p.position.x, c.position.x) << c.name;
    EXPECT_EQ(p.position.y, c.position.y) << c.name;
    EXPECT_EQ(p.side, c.side) << c.name;
    EXPECT_EQ(p.fits, c.fits) << c.name;
  }
}

TEST(ComposePlacement, CentredWithTheSidebarWhenItFits) {
  struct Case {
    std::string name;
    DeviceRect visible;
    double scale;
    PhysicalPosition position;
    // At scale 1 the sidebar needs 280 pixels to the left of the popup: its width of 260, a gap of
    // 12 and a margin of 8.
    bool sidebar_fits;
  };
  const std::vector<Case> cases = {
      // 1440 x 900 points at scale 2 under a 25-point panel.
      {"retina monitor", {0, 50, 2880, 1750}, 2.0, {760, 450}, true},
      {"full HD", {0, 0, 1920, 1080}, 1.0, {620, 200}, true},
      // 680 + 280 points and the margin do not fit on 900.
      {"narrow monitor", {0, 0, 900, 700}, 1.0, {110, 200}, false},
      {"exactly enough room", {0, 0, 1240, 1000}, 1.0, {280, 200}, true},
      {"one pixel short", {0, 0, 1239, 1000}, 1.0, {279, 200}, false},
      // Short monitors keep 480 points below the top, but never above the 8-pixel margin.
      {"short monitor", {0, 100, 1920, 600}, 1.0, {620, 212}, true},
      {"tiny monitor", {0, 100, 1920, 300}, 1.0, {620, 108}, true},
  };
  for (const auto& c : cases) {
    // The popup is centred across and starts 200 points below the top: at scale 2 that is (2880 -
    // 1360) / 2 = 760 and 50 + 400 = 450. On the short monitor it moves up to 700 - 480 - 8 = 212.
    // A width of 1239 leaves 279.5 on the left, which is cut to 279 and is too little for the
    // sidebar.
    const ComposePlacement p = place_compose(c.visible, c.scale);
    EXPECT_EQ(p.position.x, c.position.x) << c.name;
    EXPECT_EQ(p.position.y, c.position.y) << c.name;
    EXPECT_EQ(p.sidebar_fits, c.sidebar_fits) << c.name;
  }
}

TEST(ComposeSidebarFrame, LeftOfThePopupWithinItsHeightLimits) {
  struct Case {
    std::string name;
    std::int32_t height;
    std::optional<std::int32_t> limit;
    double scale;
    std::int32_t points;
  };
  const std::vector<Case> cases = {
      {"below the minimum", 100, std::nullopt, 2.0, 320},
      {"above the maximum", 900, std::nullopt, 2.0, 580},
      {"no limit", 500, std::nullopt, 2.0, 500},
      // The limit 400 px below the popup's top at scale 2: room 200, raised to 320.
      {"room below the minimum", 500, 850, 2.0, 320},
      {"room between", 500, 450 + 900, 2.0, 450},
  };
  for (const auto& c : cases) {
    // With the popup's left edge at 760, x is 760 - (260 + 12) * 2 = 216. This gap of 12 grows
    // with the scale, unlike the one between a selection and the popup. In the last case (1350 -
    // 450) / 2 = 450 points of room cut the requested 500.
    const SidebarFrame f = sidebar_frame({760, 450}, c.height, c.scale, c.limit);
    EXPECT_EQ(f.height_points, c.points) << c.name;
    EXPECT_EQ(f.position.x, 216) << c.name;
    EXPECT_EQ(f.position.y, 450) << c.name;
    EXPECT_EQ(f.size.width, 520u) << c.name;
    EXPECT_EQ(f.size.height, static_cast<std::uint32_t>(c.points * 2)) << c.name;
  }
}

TEST(ComposeSidebarFrame, HeightReadBackFromTheWindow) {
  EXPECT_EQ(sidebar_height(640, 2.0), 320);
  EXPECT_EQ(sidebar_height(1000, 2.0), 500);
  EXPECT_EQ(sidebar_height(100, 1.0), 320);
  EXPECT_EQ(sidebar_height(4000, 1.0), 580);
  // A zero scale can't be divided by and gives the minimum. Keeping the pixels, as content_height
  // does, would have given 580 here.
  EXPECT_EQ(sidebar_height(1000, 0.0), 320);
}

}  // namespace
}  // namespace quillory::windows
