/*
 * Answers monitor and screenshot requests from values a test has set, and records what was asked.
 * Each FakeMonitors operation takes the lock, passes through failure(), which logs the call and
 * looks for a scripted error, and then gives its stored or computed answer. FakeScreenGrabber
 * instead logs each grab with its rectangle and timeout, then returns the set answer or a solid
 * frame. The default colours differ (grey, 10/20/30 and 40/50/60), so a test can tell which way
 * produced a frame.
 */
#include "platform/fake/fake_monitors.hpp"

#include <algorithm>
#include <cmath>

namespace quillory::platform::fake {

namespace {

// Scales position and size alike and rounds halves away from zero: at scale 1.5 an x of -1280
// becomes -1920, and a width of 1707 (2560.5) becomes 2561.
DeviceRect device_rect(const MonitorInfo& m) {
  return {static_cast<std::int32_t>(std::lround(m.x * m.scale)), static_cast<std::int32_t>(std::lround(m.y * m.scale)),
          static_cast<std::uint32_t>(std::lround(m.width * m.scale)),
          static_cast<std::uint32_t>(std::lround(m.height * m.scale))};
}

}  // namespace

RgbaFrame solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaFrame frame{width, height, {}};
  // Widened to size_t before multiplying: in 32 bits a frame of 65536 by 65536 would wrap to zero.
  frame.rgba.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < frame.rgba.size(); i += 4) {
    frame.rgba[i] = r;
    frame.rgba[i + 1] = g;
    frame.rgba[i + 2] = b;
    frame.rgba[i + 3] = 255;
  }
  return frame;
}

// The caller must hold mutex_, since this touches calls_ and failures_ without locking. The call
// is logged before the lookup, so failed calls are in calls() too.
std::optional<std::string> FakeMonitors::failure(const std::string& operation) {
  calls_.push_back(operation);
  for (const auto& [op, error] : failures_)
    if (op == operation) return error;
  return std::nullopt;
}

Result<std::vector<MonitorInfo>> FakeMonitors::list() {
  std::lock_guard lock(mutex_);
  if (auto error = failure("list")) return quillory::fail(*error);
  return monitors_;
}

Result<MonitorInfo> FakeMonitors::at_point(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  // Noted ahead of the failure check, so lookups() also holds the points of failed calls.
  lookups_.emplace_back(x, y);
  if (auto error = failure("at_point")) return quillory::fail(*error);
  if (monitors_.empty()) return quillory::fail("no monitors");
  // Right and bottom edges are exclusive: a monitor at x 0 with width 1920 contains 1919 but not
  // 1920, which belongs to a neighbour starting there. Where monitors overlap, the first in the
  // list wins.
  for (const MonitorInfo& m : monitors_)
    if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return m;
  return monitors_.front();
}

Result<std::pair<std::int32_t, std::int32_t>> FakeMonitors::cursor_position() {
  std::lock_guard lock(mutex_);
  if (auto error = failure("cursor_position")) return quillory::fail(*error);
  return cursor_;
}

Result<DeviceRect> FakeMonitors::work_area(const MonitorInfo& monitor) {
  std::lock_guard lock(mutex_);
  if (auto error = failure("work_area")) return quillory::fail(*error);
  return device_rect(monitor);
}

Result<RgbaFrame> FakeMonitors::capture_whole(const MonitorInfo& monitor) {
  std::lock_guard lock(mutex_);
  if (auto error = failure("capture_whole")) return quillory::fail(*error);
  // The stored Result may be an error, which is then the answer; it is copied, so it serves
  // repeated captures.
  if (whole_) return *whole_;
  const DeviceRect r = device_rect(monitor);
  return solid_frame(r.width, r.height, 128, 128, 128);
}

void FakeMonitors::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void FakeMonitors::set_cursor(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  cursor_ = {x, y};
}

void FakeMonitors::set_whole_frame(Result<RgbaFrame> frame) {
  std::lock_guard lock(mutex_);
  whole_ = std::move(frame);
}

void FakeMonitors::fail(std::string operation, std::string error) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier failure of the same operation; otherwise failure() would keep finding the
  // older entry first.
  std::erase_if(failures_, [&](const auto& f) { return f.first == operation; });
  failures_.emplace_back(std::move(operation), std::move(error));
}

void FakeMonitors::clear_failure(const std::string& operation) {
  std::lock_guard lock(mutex_);
  std::erase_if(failures_, [&](const auto& f) { return f.first == operation; });
}

std::vector<std::string> FakeMonitors::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::pair<std::int32_t, std::int32_t>> FakeMonitors::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

std::optional<Result<RgbaFrame>> FakeScreenGrabber::grab_rect(DeviceRect rect, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"rect", rect, timeout});
  // Two layers of optional: an empty outer one means no answer was set and gives the solid frame,
  // while set_rect(nullopt) fills the outer one with an empty inner one, so this returns nullopt.
  if (rect_) return *rect_;
  return Result<RgbaFrame>(solid_frame(rect.width, rect.height, 10, 20, 30));
}

Result<RgbaFrame> FakeScreenGrabber::grab_display(DeviceRect rect, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"display", rect, timeout});
  if (display_) return *display_;
  return solid_frame(rect.width, rect.height, 40, 50, 60);
}

void FakeScreenGrabber::set_rect(std::optional<Result<RgbaFrame>> answer) {
  std::lock_guard lock(mutex_);
  rect_ = std::move(answer);
}

void FakeScreenGrabber::set_display(Result<RgbaFrame> answer) {
  std::lock_guard lock(mutex_);
  display_ = std::move(answer);
}

std::vector<FakeScreenGrabber::Call> FakeScreenGrabber::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Only the address is kept, and the buffer itself is freed when the parameter goes away. The
// recorded pointers may be compared but never read through, and they match the caller's buffer
// only if the vector was moved in.
void FakeScreenGrabber::recycle(std::vector<std::uint8_t> pixels) {
  std::lock_guard lock(mutex_);
  recycled_.push_back(pixels.data());
}

void FakeScreenGrabber::release_buffers() {
  std::lock_guard lock(mutex_);
  ++releases_;
}

std::vector<const std::uint8_t*> FakeScreenGrabber::recycled() const {
  std::lock_guard lock(mutex_);
  return recycled_;
}

std::size_t FakeScreenGrabber::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

}  // namespace quillory::platform::fake
