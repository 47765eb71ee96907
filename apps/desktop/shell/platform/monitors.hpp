#pragma once

// The monitor facility: monitors with their geometry in points and scale
// factor, the pointer position, the work area, and the whole-monitor capture
// used as the last screenshot fallback.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace quillory::platform {

struct MonitorInfo {
  std::uint32_t id = 0;  // stable while the monitor is connected (the RandR output on X11)
  std::string name;
  // Origin and size in points (logical pixels).
  double x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;  // device pixels per point
};

// Device-pixel rectangle.
struct DeviceRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const DeviceRect&, const DeviceRect&) = default;
};

// A frozen picture in device pixels, RGBA, rows top to bottom, alpha 255
// where the source has no alpha.
struct RgbaFrame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

class Monitors {
 public:
  virtual ~Monitors() = default;
  // In the system's order; the first is the primary monitor when there is one.
  virtual Result<std::vector<MonitorInfo>> list() = 0;
  // The monitor containing the point (points); the nearest one when none does.
  virtual Result<MonitorInfo> at_point(std::int32_t x, std::int32_t y) = 0;
  // Pointer position in device pixels.
  virtual Result<std::pair<std::int32_t, std::int32_t>> cursor_position() = 0;
  // The part of the monitor not covered by panels and docks, in device pixels
  // (the _NET_WORKAREA intersected with the monitor); the monitor itself when unknown.
  virtual Result<DeviceRect> work_area(const MonitorInfo& monitor) = 0;
  // The whole monitor as it is on screen now.
  virtual Result<RgbaFrame> capture_whole(const MonitorInfo& monitor) = 0;
};

}  // namespace quillory::platform
