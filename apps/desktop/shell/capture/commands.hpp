#pragma once

// The page commands of the capture hand-over: the overlay page fetches the
// frozen frame, reports that it is drawn and sends its rectangle or cancels;
// the popup page takes the hand-over, the regions, the compose starts and
// the medium hint.

#include <cstdint>
#include <vector>

#include "platform/window_layer.hpp"
#include "state.hpp"

namespace quillory::commands {

using platform::App;
using platform::Json;

// The frozen frame's PNG, unchanged.
Result<std::vector<std::uint8_t>> get_frame(App& app);
// Shows the overlay over the captured monitor once its page has drawn the frame.
Status overlay_ready(App& app);
// Cuts the region, hides the overlay and hands the region to the popup;
// keys typed from then until the popup has the keyboard are held for it.
Status select_region(App& app, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
// Shows the popup beside the selection handed over; the keys typed since
// the selection follow it there once it has the keyboard.
Status reveal_capture_popup(App& app);
// Keys held since a selection are dropped and the keyboard comes back: the
// popup they were kept for is not coming.
void drop_held_keys(App& app);
// Hides the overlay; an additive capture keeps its earlier regions and
// brings the popup back, any other capture is dropped.
void cancel_capture(App& app);
// The overlay's page was lost before the user chose a region: hides the
// overlay and ends a selection in progress (an additive capture keeps its
// earlier regions), so the next capture is not taken for this one.
void abandon_selection(App& app);
// null, or {"additive": bool} for a queued hand-over.
Json take_capture_ready(App& app);
// The regions as [{"base64", "width", "height"}], oldest first.
Result<Json> get_captures(App& app);
bool take_compose_start(App& app);
// "slack", "email", "dm" or null; reading leaves it in place.
Json get_medium_hint(App& app);
Json to_json(const TestCaptureResult& result);

}  // namespace quillory::commands
