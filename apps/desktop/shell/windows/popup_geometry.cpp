/*
 * Turns logical sizes and a display scale into device-pixel positions and lengths for the popup
 * and its sidebar. Point lengths are scaled and rounded one by one, so the sums after that work on
 * whole pixels. place_beside and place_compose pick a corner within the visible area. growth_limit
 * yields a bottom edge from which room_points measures, and content_height and sidebar_frame cap
 * their heights by that room. No state is kept between calls, so results agree only when the
 * caller passes the same limit and scale along.
 */
#include "windows/popup_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace quillory::windows {

namespace {

constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

constexpr PointSize kExpanded{440, 560};
constexpr PointSize kComposeExpanded{680, 480};
constexpr PointSize kCompact{680, 160};

std::int64_t right_of(DeviceRect r) { return std::int64_t{r.x} + r.width; }
std::int64_t bottom_of(DeviceRect r) { return std::int64_t{r.y} + r.height; }

// A rounded length in device pixels, kept in 64 bits for the sums it enters.
std::int64_t px(double points, double scale) { return round_px(points * scale); }

}  // namespace

PointSize layout_size(PopupLayout layout) {
  switch (layout) {
    case PopupLayout::Compact:
      return kCompact;
    case PopupLayout::ComposeExpanded:
      return kComposeExpanded;
    case PopupLayout::Expanded:
      return kExpanded;
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can still
  // warn about an unhandled one.
  return kExpanded;
}

std::string_view layout_name(PopupLayout layout) {
  switch (layout) {
    case PopupLayout::Compact:
      return "compact";
    case PopupLayout::ComposeExpanded:
      return "composeExpanded";
    case PopupLayout::Expanded:
      return "expanded";
  }
  return "expanded";
}

Result<PopupLayout> parse_popup_layout(std::string_view name) {
  // Matching goes through layout_name, so parsing and printing share one spelling. A new layout
  // must be added to this list and to the error text.
  for (auto layout : {PopupLayout::Compact, PopupLayout::ComposeExpanded, PopupLayout::Expanded})
    if (name == layout_name(layout)) return layout;
  return fail("unknown variant `" + std::string(name) + "`, expected one of `compact`, `composeExpanded`, `expanded`");
}

std::int32_t saturate32(std::int64_t value) { return static_cast<std::int32_t>(std::clamp(value, kMin32, kMax32)); }

std::int32_t round_px(double value) {
  // NaN has to go first: it fails both comparisons below and would reach the cast, which is
  // undefined for NaN and for out-of-range values.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(kMax32)) return static_cast<std::int32_t>(kMax32);
  if (value <= static_cast<double>(kMin32)) return static_cast<std::int32_t>(kMin32);
  return static_cast<std::int32_t>(std::round(value));
}

std::int32_t trunc_px(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(kMax32)) return static_cast<std::int32_t>(kMax32);
  if (value <= static_cast<double>(kMin32)) return static_cast<std::int32_t>(kMin32);
  return static_cast<std::int32_t>(std::trunc(value));
}

std::uint32_t round_length(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  constexpr double kMaxU32 = std::numeric_limits<std::uint32_t>::max();
  if (value >= kMaxU32) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::round(value));
}

PhysicalSize device_size(double width, double height, double scale) {
  auto length = [scale](double points) {
    // The clamp to zero happens while the value is signed; a negative length cast directly would
    // become a huge unsigned one.
    return static_cast<std::uint32_t>(std::max<std::int32_t>(0, round_px(points * scale)));
  };
  return {length(width), length(height)};
}

bool close_to(double width, double height, PointSize target) {
  return std::abs(width - target.width) < 1 && std::abs(height - target.height) < 1;
}

PointSize resize_step(double width, double height, PointSize target, int k) {
  const double t = 1.0 - static_cast<double>(k) / kResizeSteps;
  // Halfway, at k = 7, t is 0.5 and e is 0.875, so a width going from 440 to 680 is already 650.
  // The last step uses exactly 1 and lands on the target.
  const double e = k >= kResizeSteps ? 1.0 : 1.0 - t * t * t;  // ease-out cubic
  return {round_px(width + e * (target.width - width)), round_px(height + e * (target.height - height))};
}

std::array<PointSize, kResizeSteps> resize_steps(double width, double height, PointSize target) {
  std::array<PointSize, kResizeSteps> steps;
  for (int k = 1; k <= kResizeSteps; ++k) steps[k - 1] = resize_step(width, height, target, k);
  return steps;
}

std::int32_t growth_limit(std::int32_t visible_y, std::int32_t visible_height, double scale) {
  // With a visible area from 0 to 1080 at scale 1.5, the margin is 105 pixels and the limit 975.
  return saturate32(std::int64_t{visible_y} + visible_height - px(kGrowthBottomMargin, scale));
}

std::int32_t room_points(std::optional<std::int32_t> limit, std::int32_t top, double scale, std::int32_t unlimited) {
  if (!limit) return unlimited;
  // A top edge below the limit counts as no room, not negative room. With limit 975, top 300 and
  // scale 1.5, 675 pixels give 450 points.
  const std::int64_t room = std::max<std::int64_t>(std::int64_t{*limit} - top, 0);
  if (scale > 0) return round_px(static_cast<double>(room) / scale);
  return saturate32(room);
}

ContentHeight content_height(std::int32_t requested, std::optional<std::int32_t> limit, std::int32_t top,
                             double scale) {
  // The maximum never drops below the minimum height, even when less room is left: 50 points of
  // room still yield 160.
  const std::int32_t maximum = std::max(room_points(limit, top, scale, kPopupDefaultMaxHeight), kPopupMinHeight);
  const std::int32_t applied = requested < kPopupMinHeight ? kPopupMinHeight : std::min(requested, maximum);
  return {applied, maximum};
}

std::int32_t compose_height(std::int32_t requested) {
  return std::min(std::max(requested, kPopupMinHeight), kComposeMaxHeight);
}

bool is_compose_width(std::uint32_t inner_width, double scale) {
  // A zero, negative, NaN or infinite scale is treated as 1, so the division stays meaningful. At
  // scale 1.5, 1020 pixels are 680 points, a compose width; 660 are 440, which is not.
  const double s = scale > 0 && std::isfinite(scale) ? scale : 1.0;
  return static_cast<double>(inner_width) / s > kComposeLayoutMinWidth;
}

Insets work_area_insets(DeviceRect monitor, DeviceRect work_area, double monitor_scale) {
  const double s = monitor_scale > 0 ? monitor_scale : 1.0;
  // A work area that reaches beyond the monitor on one side gives an inset of 0 there.
  auto inset = [s](std::int64_t pixels) { return static_cast<double>(std::max<std::int64_t>(pixels, 0)) / s; };
  return {inset(std::int64_t{work_area.x} - monitor.x), inset(std::int64_t{work_area.y} - monitor.y),
          inset(right_of(monitor) - right_of(work_area)), inset(bottom_of(monitor) - bottom_of(work_area))};
}

DeviceRect inset_rect(DeviceRect monitor, Insets insets, double scale) {
  const std::int64_t l = round_px(insets.left * scale);
  const std::int64_t t = round_px(insets.top * scale);
  const std::int64_t r = round_px(insets.right * scale);
  const std::int64_t b = round_px(insets.bottom * scale);
  auto length = [](std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  // Insets that together exceed the monitor leave a length of 0 instead of wrapping the unsigned
  // value.
  return {saturate32(monitor.x + l), saturate32(monitor.y + t), length(std::int64_t{monitor.width} - (l + r)),
          length(std::int64_t{monitor.height} - (t + b))};
}

Placement place_beside(DeviceRect anchor, DeviceRect visible, double scale) {
  const std::int64_t w = px(kExpanded.width, scale);
  const std::int64_t h = px(kExpanded.height, scale);
  const std::int64_t ax = anchor.x, ay = anchor.y;
  const std::int64_t a_right = right_of(anchor), a_bottom = bottom_of(anchor);
  const std::int64_t vx = visible.x, vy = visible.y;
  const std::int64_t v_right = right_of(visible), v_bottom = bottom_of(visible);

  struct Candidate {
    Side side;
    std::int64_t x, y, room, need;
  };
  // Array order is the order of preference. Room runs from the anchor's edge to the visible edge;
  // for left and right, the slack of 20 equals the gap of 12 plus the side margin of 8, so a side
  // that fits needs no horizontal shift.
  const std::array<Candidate, 4> candidates{{
      {Side::Right, a_right + kSelectionGap, ay, v_right - a_right, w + kSideSlack},
      {Side::Left, ax - w - kSelectionGap, ay, ax - vx, w + kSideSlack},
      {Side::Below, ax, a_bottom + kSelectionGap, v_bottom - a_bottom, h + kSideSlack},
      {Side::Above, ax, ay - h - kSelectionGap, ay - vy, h + kSideSlack},
  }};

  const Candidate* chosen = nullptr;
  bool fits = false;
  for (const auto& c : candidates) {
    if (c.room >= c.need) {
      chosen = &c;
      fits = true;
      break;
    }
  }
  if (!chosen) {
    // Nothing fits: the side with the most slack, the later one on a tie.
    chosen = &candidates[0];
    // Slack is compared, not raw room, because the sideways and vertical candidates need different
    // lengths.
    for (const auto& c : candidates)
      if (c.room - c.need >= chosen->room - chosen->need) chosen = &c;
  }

  // The minimum first, so the left and top bounds win when the popup is
  // larger than the area.
  const std::int64_t x = std::max(vx + kSideMargin, std::min(chosen->x, v_right - w - kSideMargin));
  // For a visible area from 0 to 1080 at scale 1, an anchor at y 700 is pulled up to 1080 - 560 -
  // 70 = 450.
  const std::int64_t y = std::max(vy + kTopBottomMargin, std::min(chosen->y, v_bottom - h - kTopBottomMargin));
  return {{saturate32(x), saturate32(y)}, chosen->side, fits};
}

ComposePlacement place_compose(DeviceRect visible, double scale) {
  const std::int64_t vx = visible.x, vy = visible.y;
  const std::int64_t x = vx + (std::int64_t{visible.width} - px(kCompact.width, scale)) / 2;
  // The bottom bound reserves the expanded height, not the compact one, so the popup can grow
  // without moving. At scale 1 in an area 600 high starting at 0, y is 112 instead of 200.
  const std::int64_t y =
      std::max(vy + kSideMargin, std::min(vy + px(kComposeTopOffset, scale),
                                          bottom_of(visible) - px(kComposeExpanded.height, scale) - kSideMargin));
  // Must match the x computed in sidebar_frame, including the separate rounding of gap and width.
  // At scale 1, an area 1920 wide starting at 0 gives 620 - 12 - 260 = 348, which fits; one 1200
  // wide gives -12, which does not.
  const std::int64_t sidebar_left = std::int64_t{saturate32(x)} - px(kSidebarGap, scale) - px(kSidebarWidth, scale);
  return {{saturate32(x), saturate32(y)}, sidebar_left >= vx + kSideMargin};
}

SidebarFrame sidebar_frame(PhysicalPosition popup, std::int32_t height, double scale,
                           std::optional<std::int32_t> limit) {
  // Without a limit, the huge room leaves only the requested height and the fixed bounds to
  // decide.
  const std::int32_t room = room_points(limit, popup.y, scale, std::numeric_limits<std::int32_t>::max());
  const std::int32_t points =
      std::min({std::max(height, kSidebarMinHeight), std::max(room, kSidebarMinHeight), kSidebarMaxHeight});
  const std::int64_t x = std::int64_t{popup.x} - px(kSidebarWidth, scale) - px(kSidebarGap, scale);
  return {{saturate32(x), popup.y}, device_size(kSidebarWidth, points, scale), points};
}

std::int32_t sidebar_height(std::uint32_t inner_height, double scale) {
  // Written as a negated comparison so that NaN is caught along with zero and negative scales.
  if (!(scale > 0) || !std::isfinite(scale)) return kSidebarMinHeight;
  return std::clamp(round_px(static_cast<double>(inner_height) / scale), kSidebarMinHeight, kSidebarMaxHeight);
}

}  // namespace quillory::windows
