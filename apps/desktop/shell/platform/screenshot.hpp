#pragma once

// The two direct screenshot ways of the capture path: a shared-memory image
// of a screen rectangle, and a plain image request for it. Each runs on its
// own X connection off the calling thread, and the caller waits at most the
// time it gives; a late answer is dropped. The monitor facility's
// whole-monitor capture is the last fallback (platform/monitors.hpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/monitors.hpp"
#include "platform/result.hpp"

namespace quillory::platform {

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;

  // The rectangle (device pixels, root-window coordinates) through shared
  // memory. nullopt: the server offers no shared-memory images.
  virtual std::optional<Result<RgbaFrame>> grab_rect(DeviceRect rect, std::chrono::milliseconds timeout) = 0;

  // The rectangle through a plain image request.
  virtual Result<RgbaFrame> grab_display(DeviceRect rect, std::chrono::milliseconds timeout) = 0;

  // Takes back the pixel buffer of a frame the capture path is done with,
  // for the next grab to write into instead of faulting in a new one.
  virtual void recycle(std::vector<std::uint8_t> pixels) { (void)pixels; }

  // Lets go of what is kept between grabs for their speed (a spare pixel
  // buffer); the next grab makes it again.
  virtual void release_buffers() {}
};

}  // namespace quillory::platform
