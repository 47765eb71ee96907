#pragma once

// The capture pipeline: a hot-key press freezes the monitor under the
// pointer, lays the region-select overlay over it and turns each rectangle
// the user drags into a cropped PNG for the popup. Also the compose start,
// the extra regions of one capture and Onboarding's test screenshot.
//
// Everything here runs on the main thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/large_buffer.hpp"
#include "platform/monitors.hpp"
#include "platform/window_layer.hpp"
#include "state.hpp"

namespace quillory::capture {

using platform::App;

// How long a capture that had to hide the program's windows waits before
// its screenshot, so that they are gone from the picture.
inline constexpr std::chrono::milliseconds kHideDelay{80};
// How long each direct screenshot way may take before the next is tried.
inline constexpr std::chrono::milliseconds kRectTimeout{1000};
inline constexpr std::chrono::milliseconds kDisplayTimeout{3000};
inline constexpr std::uint32_t kMinSelectionSide = 8;
inline constexpr std::uint32_t kMaxRegionSide = 1400;
inline constexpr std::uint32_t kThumbnailSide = 320;
inline constexpr std::size_t kMaxRegions = 4;
// How long the frame-sized buffers of the capture path are kept after the
// last capture or cut: captures that follow each other reuse them, and an
// idle program gives them back.
inline constexpr std::chrono::milliseconds kKeepBuffersFor{8000};

inline constexpr std::string_view kWaylandRefusal = "Wayland sessions are not supported yet (X11 only for now)";
inline constexpr std::string_view kRectUnavailable = "XShmGetImage needs the MIT-SHM extension";

// Terms gate, then a new capture.
Status start_capture(App& app);
// Opens the compose popup on the monitor under the pointer.
Status start_compose(App& app);
// The capture engine. `deferred` only for the re-run after the hide delay.
Status begin_capture(App& app, bool additive, bool deferred);
// An Escape from the hot key on until the overlay goes (caught on the root
// window, or taken by the hot key's own grab while its key is still down)
// ends the capture as the overlay page would; Escapes right after it are
// taken too, so that they do not close a window the capture brings back.
// Does nothing when no capture is under way.
void escape_before_overlay(App& app);
// A further region for the current capture (at most four are held).
Status add_context(App& app);
// Cuts one region out of the frozen frame (frame pixels, clamped to it).
Status crop_selection(App& app, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
Status remove_capture(AppState& state, std::uint64_t index);
// Onboarding's one-shot screenshot: a thumbnail and whether it is all black.
Result<TestCaptureResult> test_capture(App& app);

// What the capture path keeps between captures that follow each other;
// registered once at start. Without it nothing is kept.
struct CaptureBuffers {
  platform::BlockPool scratch;          // the frame PNG's filtered rows and deflated bands
  std::vector<std::uint8_t> spare_png;  // the PNG of the frame before last
  std::uint64_t generation = 0;         // of the last request to let go when idle
};

// Lets go of the buffers kept between captures (the frame PNG's scratch, the
// screenshot's spare frame, the spare PNG) kKeepBuffersFor from now,
// unless a later capture or cut asks again before then.
void release_buffers_when_idle(App& app);
// The same at once.
void release_buffers(App& app);

struct CursorMonitor {
  platform::MonitorInfo monitor;
  double scale = 1.0;  // the first monitor's, as every placement uses
};
Result<CursorMonitor> cursor_monitor(App& app);

// The whole monitor as a frame: shared-memory grab, then a plain image
// request, then the monitor facility's capture, as QY_CAPTURE_API allows.
Result<platform::RgbaFrame> grab_monitor_frame(App& app, const platform::MonitorInfo& monitor);
// The shared-memory step alone; nullopt when the server cannot do it.
std::optional<Result<platform::RgbaFrame>> rect_capture(App& app, const platform::MonitorInfo& monitor);

// ---- pure arithmetic, exposed for tests

// points x scale to the nearest integer, halves away from zero, saturated;
// not a number gives 0.
std::int32_t to_device(double points, double scale);
std::uint32_t to_device_size(double points, double scale);
// The monitor in device pixels at its own scale (at least 1).
platform::DeviceRect monitor_device_rect(const platform::MonitorInfo& monitor);
// Saturating sums for page-supplied numbers.
std::int32_t saturating_add(std::int32_t a, std::uint32_t b);
std::int32_t saturate_i32(std::uint32_t value);

struct Selection {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Selection&, const Selection&) = default;
};
// The selection clamped to a frame of frame_width x frame_height.
Selection clamp_selection(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                          std::uint32_t frame_width, std::uint32_t frame_height);
// True when every 4th pixel (0, 4, 8, ...) has max(R, G, B) <= 9; an empty image is black.
bool all_black(const RgbaImage& image);

}  // namespace quillory::capture
