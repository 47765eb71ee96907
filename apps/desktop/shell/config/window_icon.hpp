#pragma once

#include <cstdint>
#include <span>

namespace quillory::config {

// An icon as straight (not premultiplied) RGBA, row by row from the top.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, static storage
};

// The 32 x 32 application icon, decoded from icons/32x32.png when the shell
// is built; windows that set no icon of their own use it.
WindowIcon embedded_window_icon();

}  // namespace quillory::config
