#pragma once

// Turning an X server's Z-format image into the tight RGBA frame the capture
// path works on. Pure code: the layout comes from the server's pixmap format
// and visual, the bytes from a GetImage reply or a shared-memory segment.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/monitors.hpp"
#include "platform/result.hpp"

namespace quillory::platform::x11 {

struct PixelLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_line = 0;
  std::uint32_t bits_per_pixel = 0;  // 8, 16, 24 or 32
  bool msb_first = false;            // the server's image byte order
  // The visual's channel masks; a visual without them (a colour map) is refused.
  std::uint32_t red_mask = 0;
  std::uint32_t green_mask = 0;
  std::uint32_t blue_mask = 0;
};

// Where a device-pixel rectangle meets the screen: the part that can be read
// and where it lands in a frame of the rectangle's full size. Whatever lies
// off the screen stays opaque black, so the frame still lines up with the
// monitor it shows.
struct ScreenClip {
  std::int32_t x = 0, y = 0;  // root-window coordinates of the readable part
  std::uint32_t width = 0, height = 0;
  std::uint32_t offset_x = 0, offset_y = 0;  // its place in the frame
  bool partial = false;                      // some of the rectangle is off the screen
};
Result<ScreenClip> clip_to_screen(DeviceRect rect, std::uint32_t screen_width, std::uint32_t screen_height);

// An opaque black frame of the rectangle's size.
RgbaFrame black_frame(std::uint32_t width, std::uint32_t height);

// Writes layout.width x layout.height RGBA pixels into `out`, rows
// `out_stride` bytes apart. Channels are read through the masks and widened
// to 8 bits; alpha is always 255, since a screen has no transparency.
Status convert_into(std::span<const std::uint8_t> data, const PixelLayout& layout, std::uint8_t* out,
                    std::size_t out_stride);

// The same into a frame of exactly the image's size: into `reuse` when it
// holds room enough, otherwise into a new buffer.
Result<RgbaFrame> convert(std::span<const std::uint8_t> data, const PixelLayout& layout,
                          std::vector<std::uint8_t> reuse = {});

}  // namespace quillory::platform::x11
