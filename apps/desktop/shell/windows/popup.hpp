#pragma once

// The popup's size and place on screen: its three size classes and the
// animated change between them, the height that follows the page's content
// within the growth limit, the compose height, the placement beside a
// captured selection, and showing it where it is. Everything runs on the main
// thread, where commands and window events arrive.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/monitors.hpp"
#include "platform/window_layer.hpp"
#include "windows/popup_geometry.hpp"

namespace quillory::windows {

using platform::App;

// Raised by every size change made from outside the resize animation; a
// running animation stops as soon as it differs from the value its own start
// produced.
std::uint64_t popup_resize_generation();

// Resizes the popup to the size class, at once or in 14 eased steps.
Status set_popup_layout(App& app, PopupLayout layout, bool animated);
// Re-sets the popup's position, sets its size in points and re-lays a
// visible compose-history sidebar beside it.
Status apply_popup_size(App& app, platform::Window& popup, std::int32_t width, std::int32_t height);
// The height the page's content needs, kept above the growth limit.
Status set_popup_content_height(App& app, std::int32_t height);
// The compose popup: 680 points wide, 160..352 high.
Status set_popup_compose_height(App& app, std::int32_t height);

// Records the growth limit of a visible monitor area.
void arm_popup_growth(App& app, std::int32_t visible_y, std::int32_t visible_height, double scale);
// The current growth limit, if a placement has set one.
std::optional<std::int32_t> popup_growth_limit(App& app);

// The part of a monitor that panels and docks leave free, in device pixels:
// the monitor facility's work area applied to `monitor`. The monitor itself
// off the main thread or when the facility does not know the display.
DeviceRect visible_monitor_rect(App& app, DeviceRect monitor, std::uint32_t display_id, double scale);

// Places the expanded popup beside a captured selection and shows it.
Status show_popup_near_rect(App& app, DeviceRect selection, DeviceRect monitor, double scale, std::uint32_t monitor_id);
// Moves the popup to a device-pixel position and shows it focused.
Status reveal_popup_at(platform::Window& popup, std::int32_t x, std::int32_t y);
// Shows the popup and gives it keyboard focus.
Status show_popup_window(platform::Window& popup);
// Hides the sidebar, switches to the expanded layout and shows the popup
// where it is (an additive capture that was cancelled).
Status show_popup_in_place(App& app);
// Shows the popup where it is, with the sidebar beside it when it is in a
// compose layout.
Status restore_popup_in_place(App& app);

}  // namespace quillory::windows
