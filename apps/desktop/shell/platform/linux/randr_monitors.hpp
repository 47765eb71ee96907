#pragma once

// The monitor list as the X server defines it (RandR 1.5 monitors, user-made
// ones such as the halves of a split wide screen included), turned into the
// monitor facility's form. Pure code: the server's answer comes in, the
// facility's list, lookups and work areas come out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/monitors.hpp"

namespace quillory::platform::x11 {

// One monitor as RandR reports it, in device pixels.
struct RandrMonitor {
  std::string name;
  std::uint32_t name_atom = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
  std::uint32_t output = 0;  // its first output; 0 for a monitor defined without one
};

// The facility's list: the primary monitor first, the others in the server's
// order, geometry in points at `scale`, monitors without an area left out.
// A monitor is known by its first output, as long as no monitor before it
// has that output; otherwise (no output, or a shared one) by its name, with
// the top bit set so the two kinds never meet.
std::vector<MonitorInfo> describe_monitors(const std::vector<RandrMonitor>& monitors, double scale);

// The monitor containing the point (points); the nearest one when none
// does, the earlier one on a tie. None for an empty list.
std::optional<std::size_t> monitor_at(const std::vector<MonitorInfo>& monitors, double x, double y);

// The desktop's work area (_NET_WORKAREA, one rectangle over the whole
// screen) cut to the monitor; the monitor itself when there is none or the
// two do not meet.
DeviceRect work_area_within(DeviceRect monitor, std::optional<DeviceRect> desktop_work_area);

}  // namespace quillory::platform::x11
