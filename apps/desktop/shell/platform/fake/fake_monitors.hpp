#pragma once

// Test doubles for the monitor facility and the screenshot ways: scripted
// monitors, pointer and frames, any operation made to fail, every call
// recorded.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/monitors.hpp"
#include "platform/screenshot.hpp"

namespace quillory::platform::fake {

// A frame whose every pixel is (r, g, b, 255).
RgbaFrame solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

class FakeMonitors final : public Monitors {
 public:
  Result<std::vector<MonitorInfo>> list() override;
  Result<MonitorInfo> at_point(std::int32_t x, std::int32_t y) override;
  Result<std::pair<std::int32_t, std::int32_t>> cursor_position() override;
  Result<DeviceRect> work_area(const MonitorInfo& monitor) override;
  Result<RgbaFrame> capture_whole(const MonitorInfo& monitor) override;

  // The first is the primary. at_point picks the one containing the point,
  // else the first.
  void set_monitors(std::vector<MonitorInfo> monitors);
  void set_cursor(std::int32_t x, std::int32_t y);
  // What capture_whole answers (a frame of the monitor's device size in
  // solid grey when nothing was set).
  void set_whole_frame(Result<RgbaFrame> frame);
  // `operation` is the method's name; it fails with `error` until cleared.
  void fail(std::string operation, std::string error);
  void clear_failure(const std::string& operation);

  std::vector<std::string> calls() const;
  std::vector<std::pair<std::int32_t, std::int32_t>> lookups() const;  // at_point arguments

 private:
  std::optional<std::string> failure(const std::string& operation);  // records the call

  mutable std::mutex mutex_;
  std::vector<MonitorInfo> monitors_;
  std::pair<std::int32_t, std::int32_t> cursor_{0, 0};
  std::optional<Result<RgbaFrame>> whole_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::int32_t, std::int32_t>> lookups_;
};

class FakeScreenGrabber final : public ScreenGrabber {
 public:
  struct Call {
    std::string way;  // "rect" or "display"
    DeviceRect rect;
    std::chrono::milliseconds timeout;
  };

  std::optional<Result<RgbaFrame>> grab_rect(DeviceRect rect, std::chrono::milliseconds timeout) override;
  Result<RgbaFrame> grab_display(DeviceRect rect, std::chrono::milliseconds timeout) override;
  void recycle(std::vector<std::uint8_t> pixels) override;
  void release_buffers() override;

  // Answers of the two ways; a way with no answer set gives a solid frame of
  // the rectangle's size. The rectangle way answers nullopt when unavailable.
  void set_rect(std::optional<Result<RgbaFrame>> answer);
  void set_display(Result<RgbaFrame> answer);

  std::vector<Call> calls() const;
  // Where the buffers handed back for reuse began, oldest first.
  std::vector<const std::uint8_t*> recycled() const;
  std::size_t releases() const;

 private:
  mutable std::mutex mutex_;
  std::vector<const std::uint8_t*> recycled_;
  std::size_t releases_ = 0;
  std::optional<std::optional<Result<RgbaFrame>>> rect_;
  std::optional<Result<RgbaFrame>> display_;
  std::vector<Call> calls_;
};

}  // namespace quillory::platform::fake
