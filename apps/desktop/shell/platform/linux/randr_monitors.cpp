/*
 * Turns monitors measured in device pixels into a list in points and answers lookups on it.
 * describe_monitors builds the list, and monitor_at returns an index into whichever list it was
 * given, so that index means nothing for a list built later. work_area_within stands apart: it
 * takes and returns device pixels and knows no scale. No state is kept between calls.
 */
#include "platform/linux/randr_monitors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace quillory::platform::x11 {

namespace {

constexpr std::uint32_t kNamedId = 0x80000000u;

MonitorInfo describe(const RandrMonitor& m, std::uint32_t id, double scale) {
  MonitorInfo info;
  info.id = id;
  info.name = m.name;
  info.x = m.x / scale;
  info.y = m.y / scale;
  info.width = m.width / scale;
  info.height = m.height / scale;
  info.scale = scale;
  return info;
}

// How far the point lies outside the rectangle, squared; 0 inside.
double distance_squared(const MonitorInfo& m, double x, double y) {
  // The right edge is already outside, hence the + 1: with x 0 and width 1920, 1919 gives 0 and
  // 1920 gives 1. Without it, a point on the border of two adjoining monitors would be at distance
  // 0 from both, and the earlier would win.
  const double dx = x < m.x ? m.x - x : (x >= m.x + m.width ? x - (m.x + m.width) + 1 : 0);
  const double dy = y < m.y ? m.y - y : (y >= m.y + m.height ? y - (m.y + m.height) + 1 : 0);
  return dx * dx + dy * dy;
}

}  // namespace

std::vector<MonitorInfo> describe_monitors(const std::vector<RandrMonitor>& monitors, double scale) {
  // The negated test also catches NaN; describe divides by this value.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0;
  std::vector<const RandrMonitor*> ordered;
  for (const RandrMonitor& m : monitors)
    if (m.primary && m.width > 0 && m.height > 0) ordered.push_back(&m);
  for (const RandrMonitor& m : monitors)
    if (!m.primary && m.width > 0 && m.height > 0) ordered.push_back(&m);

  std::vector<MonitorInfo> list;
  std::set<std::uint32_t> outputs;
  for (const RandrMonitor* m : ordered) {
    // Two halves sharing output 66: the first gets id 66, the second fails the insert and gets
    // 0x80000000 | its name atom.
    const bool by_output = m->output != 0 && outputs.insert(m->output).second;
    list.push_back(describe(*m, by_output ? m->output : kNamedId | (m->name_atom & ~kNamedId), scale));
  }
  return list;
}

std::optional<std::size_t> monitor_at(const std::vector<MonitorInfo>& monitors, double x, double y) {
  std::optional<std::size_t> best;
  double best_distance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const double d = distance_squared(monitors[i], x, y);
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

DeviceRect work_area_within(DeviceRect monitor, std::optional<DeviceRect> desktop_work_area) {
  if (!desktop_work_area) return monitor;
  const auto right = [](const DeviceRect& r) { return std::int64_t{r.x} + r.width; };
  const auto bottom = [](const DeviceRect& r) { return std::int64_t{r.y} + r.height; };
  const std::int64_t x = std::max<std::int64_t>(monitor.x, desktop_work_area->x);
  const std::int64_t y = std::max<std::int64_t>(monitor.y, desktop_work_area->y);
  const std::int64_t r = std::min(right(monitor), right(*desktop_work_area));
  const std::int64_t b = std::min(bottom(monitor), bottom(*desktop_work_area));
  // Rectangles that only touch count as apart, and the unsigned casts below need positive
  // differences.
  if (r <= x || b <= y) return monitor;
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::uint32_t>(r - x),
          static_cast<std::uint32_t>(b - y)};
}

}  // namespace quillory::platform::x11
