#pragma once

// The region-select overlay: pre-created hidden at start-up, laid over the
// captured monitor at capture start, shown once its page has drawn the
// frozen frame, hidden after the selection. Geometry is in device pixels.

#include <cstdint>
#include <functional>

#include "platform/window_layer.hpp"

namespace quillory::windows {

using platform::App;

inline constexpr std::string_view kOverlayLabel = "overlay";

// Builds the overlay window hidden at (x, y), width x height, above every
// other window.
Result<platform::Window*> create_overlay(App& app, std::int32_t x, std::int32_t y, std::uint32_t width,
                                         std::uint32_t height);

// Pre-warms the overlay (1 x 1 at the origin, shown and hidden once) and
// calls `ready` on the main thread 200 ms later. When the overlay cannot be
// made the error is returned and `ready` never runs.
Status init_overlay(App& app, std::function<void(App&)> ready);

// Shows the overlay over the rectangle and gives it the keyboard.
Status reveal_overlay(App& app, platform::Window& overlay, std::int32_t x, std::int32_t y, std::uint32_t width,
                      std::uint32_t height);

Status set_geometry_device_px(platform::Window& window, std::int32_t x, std::int32_t y, std::uint32_t width,
                              std::uint32_t height);

// Hides the overlay; a missing overlay or a failed hide is no error.
void hide_overlay(App& app);

// The display's top safe-area inset in points. X11 screens have none.
double notch_inset_top(std::uint32_t display_id);

}  // namespace quillory::windows
