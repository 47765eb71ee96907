#pragma once

// Test helpers of the capture suites: PNG and Base64 decoding through
// independent code (gdk-pixbuf's PNG loader, GLib's Base64), and small
// images with content.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "state.hpp"

namespace quillory::testing_support {

// The PNG's pixels as RGBA (alpha 255 when the file has none), or nothing
// when it does not decode.
inline std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<RgbaImage> image;
  if (pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf);
    RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
    out.pixels.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* px = p + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
        out.pixels.insert(out.pixels.end(), {px[0], px[1], px[2], channels == 4 ? px[3] : guchar{255}});
      }
    image = std::move(out);
  }
  g_object_unref(loader);
  return image;
}

// The PNG's image data (every IDAT chunk joined) inflated by zlib, which,
// unlike gdk-pixbuf's loader, refuses a stream whose checksum is wrong; nothing
// when a chunk's CRC, the stream or its size is wrong. A strict decoder (the
// service's, say) would refuse such a file.
inline std::optional<std::vector<std::uint8_t>> strict_image_data(std::span<const std::uint8_t> png,
                                                                  std::size_t expected_size) {
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
           std::uint32_t{png[at + 3]};
  };
  std::vector<std::uint8_t> stream;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(at);
    if (at + 12 + length > png.size()) return std::nullopt;
    const std::uint8_t* type = png.data() + at + 4;
    if (crc32(crc32(0, nullptr, 0), type, length + 4) != be32(at + 8 + length)) return std::nullopt;
    if (std::equal(type, type + 4, "IDAT")) stream.insert(stream.end(), type + 4, type + 4 + length);
    at += 12 + length;
  }
  std::vector<std::uint8_t> data(expected_size + 1);
  uLongf size = data.size();
  if (uncompress(data.data(), &size, stream.data(), stream.size()) != Z_OK || size != expected_size)
    return std::nullopt;
  data.resize(size);
  return data;
}

inline std::vector<std::uint8_t> decode_base64(const std::string& text) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &length);
  std::vector<std::uint8_t> out(bytes, bytes + length);
  g_free(bytes);
  return out;
}

// A screen-like picture: flat panels, dark "text" strokes and a noisy patch,
// opaque, deterministic.
inline RgbaImage screen_like(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::uint32_t s = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
      std::uint8_t r = 236, g = 238, b = 242;
      if (x < width / 5) r = 40, g = 44, b = 52;
      if (x > width / 4 && x < width * 3 / 4 && y % 20 > 5 && y % 20 < 15 && ((x * 7 + y * 3 + x / 9) % 5) < 2)
        r = g = b = 25;
      if (x > width * 3 / 4 && y > height / 3 && y < height * 2 / 3) {
        s = s * 1664525u + 1013904223u;
        r = static_cast<std::uint8_t>(x + (s >> 24));
        g = static_cast<std::uint8_t>(y + (s >> 16));
        b = static_cast<std::uint8_t>((x ^ y) + (s >> 8));
      }
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  return image;
}

inline RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage image{width, height, {}};
  image.pixels.reserve(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b, 255});
  return image;
}

}  // namespace quillory::testing_support
