#pragma once

// The arithmetic of the popup and its compose-history sidebar: size classes,
// rounding, the resize animation's steps, the growth limit, placement beside
// a selection and the compose placement. No I/O: every function here is a
// plain computation on device pixels and logical points.
//
// Every sum and difference is taken in 64 bits and saturated back to the
// signed 32-bit range, so a window or monitor near the edge of the coordinate
// space can never wrap around to the other side of the desktop.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/monitors.hpp"
#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::windows {

using platform::DeviceRect;
using platform::PhysicalPosition;
using platform::PhysicalSize;

// The popup's size class.
enum class PopupLayout { Compact, ComposeExpanded, Expanded };

// A size in logical points.
struct PointSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const PointSize&, const PointSize&) = default;
};

PointSize layout_size(PopupLayout layout);
std::string_view layout_name(PopupLayout layout);
// The JSON name of a size class; any other text is refused with an
// "unknown variant" error listing the three names.
Result<PopupLayout> parse_popup_layout(std::string_view name);

// Lengths and thresholds, in logical points unless said otherwise.
inline constexpr std::int32_t kPopupMinHeight = 160;
inline constexpr std::int32_t kPopupDefaultMaxHeight = 560;  // before any growth limit is known
inline constexpr std::int32_t kComposeMaxHeight = 352;
inline constexpr std::int32_t kComposeWidth = 680;
inline constexpr double kComposeLayoutMinWidth = 441;  // wider than this: a compose layout
inline constexpr std::int32_t kGrowthBottomMargin = 70;
inline constexpr std::int32_t kSidebarWidth = 260;
inline constexpr std::int32_t kSidebarGap = 12;
inline constexpr std::int32_t kSidebarMinHeight = 320;
inline constexpr std::int32_t kSidebarMaxHeight = 580;
inline constexpr std::int32_t kComposeTopOffset = 200;
// Placement beside a selection: device pixels, not scaled.
inline constexpr std::int32_t kSelectionGap = 12;
inline constexpr std::int32_t kSideSlack = 20;
inline constexpr std::int32_t kSideMargin = 8;
inline constexpr std::int32_t kTopBottomMargin = 70;

inline constexpr int kResizeSteps = 14;
inline constexpr std::chrono::milliseconds kResizeStepInterval{15};

std::int32_t saturate32(std::int64_t value);
// R: nearest integer, halves away from zero, saturated; NaN gives 0.
std::int32_t round_px(double value);
// T: truncation towards zero, saturated the same way.
std::int32_t trunc_px(double value);
// R for unsigned lengths: negative values give 0.
std::uint32_t round_length(double value);

// A logical size in device pixels: (max(0, R(w x s)), max(0, R(h x s))).
PhysicalSize device_size(double width, double height, double scale);

// True when the current size (points, unrounded) is within one point of
// the target on both sides, so no animation is worth running.
bool close_to(double width, double height, PointSize target);
// Step k (1..14) of the ease-out cubic from the current size to the target.
PointSize resize_step(double width, double height, PointSize target, int k);
std::array<PointSize, kResizeSteps> resize_steps(double width, double height, PointSize target);

// The lowest bottom edge allowed to the popup and the sidebar: 70 points
// above the bottom of the visible area.
std::int32_t growth_limit(std::int32_t visible_y, std::int32_t visible_height, double scale);

// Room in points between a top edge and the growth limit; `unlimited` when
// there is no limit. A scale of zero or less leaves the device-pixel value.
std::int32_t room_points(std::optional<std::int32_t> limit, std::int32_t top, double scale, std::int32_t unlimited);

struct ContentHeight {
  std::int32_t applied = 0;
  std::int32_t maximum = 0;
  friend bool operator==(const ContentHeight&, const ContentHeight&) = default;
};
// The height the popup takes for a content height the page asked for.
ContentHeight content_height(std::int32_t requested, std::optional<std::int32_t> limit, std::int32_t top, double scale);
// The compose popup's height: 160..352 points.
std::int32_t compose_height(std::int32_t requested);

// True when a popup this many device pixels wide is in a compose layout.
bool is_compose_width(std::uint32_t inner_width, double scale);

// How far panels and docks reach into a monitor, in points.
struct Insets {
  double left = 0, top = 0, right = 0, bottom = 0;
};
// The insets of a work area within its monitor, both in device pixels at
// the monitor's own scale.
Insets work_area_insets(DeviceRect monitor, DeviceRect work_area, double monitor_scale);
// The monitor rectangle less the insets taken to device pixels at `scale`.
DeviceRect inset_rect(DeviceRect monitor, Insets insets, double scale);

// Where the expanded popup goes beside a selection.
enum class Side { Right, Left, Below, Above };
struct Placement {
  PhysicalPosition position;
  Side side = Side::Right;
  bool fits = false;  // the side offered the room it needed
};
Placement place_beside(DeviceRect anchor, DeviceRect visible, double scale);

// Where the compose popup goes on a visible monitor area, and whether the
// sidebar has room on its left.
struct ComposePlacement {
  PhysicalPosition position;
  bool sidebar_fits = false;
};
ComposePlacement place_compose(DeviceRect visible, double scale);

// The sidebar's frame for a popup whose top-left corner is `popup`.
struct SidebarFrame {
  PhysicalPosition position;
  PhysicalSize size;
  std::int32_t height_points = 0;
};
SidebarFrame sidebar_frame(PhysicalPosition popup, std::int32_t height, double scale,
                           std::optional<std::int32_t> limit);
// The sidebar's height in points from its inner height; 320 when the scale
// is unusable.
std::int32_t sidebar_height(std::uint32_t inner_height, double scale);

}  // namespace quillory::windows
