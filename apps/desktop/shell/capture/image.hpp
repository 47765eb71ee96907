#pragma once

// Pure image operations of the capture path: cutting, resampling, PNG and
// Base64. No I/O; the large steps spread their rows over a few threads.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/large_buffer.hpp"
#include "platform/result.hpp"
#include "state.hpp"

namespace quillory::image {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The size that fits `bound` x `bound` keeping the aspect ratio: each side
// the nearest integer (halves away from zero) of side x min(bound / w, bound / h),
// at least 1. A zero side gives {0, 0}.
Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t bound);

// A copy of the rectangle at (x, y); the rectangle is clamped to the image.
RgbaImage crop(const RgbaImage& source, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

enum class Filter { Triangle, Lanczos3 };

struct Region {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Separable resampling to exactly width x height (both at least 1).
RgbaImage resize(const RgbaImage& source, std::uint32_t width, std::uint32_t height, Filter filter);
// The same for a region of the source (clamped to it), read in place: the
// same pixels as resizing crop(source, region).
RgbaImage resize(const RgbaImage& source, Region region, std::uint32_t width, std::uint32_t height, Filter filter);

// How the filtered rows are deflated. Both write one zlib stream; the bench
// compares them and the default is the faster on this kind of machine.
enum class Deflater {
  Libdeflate,    // one libdeflate call at its fastest level
  ParallelZlib,  // zlib level 1 on row bands in parallel, joined by sync flushes
  ParallelIsal,  // ISA-L level 1 on row bands in parallel, joined by full flushes
};
inline constexpr Deflater kDefaultDeflater = Deflater::ParallelIsal;

// 8-bit RGBA PNG with fast compression and adaptive row filtering (each row
// takes the filter with the smallest sum of absolute values). The filtered
// rows and the deflated bands (each about the image's size in all) come from
// `scratch` when it is given and go back to it; otherwise they are mapped
// for this call alone.
// The file is written into `into` when it holds room enough (a PNG that is
// done with, say).
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, Deflater deflater = kDefaultDeflater,
                                             platform::BlockPool* scratch = nullptr,
                                             std::vector<std::uint8_t> into = {});

// Standard Base64 (A-Z a-z 0-9 + /), padded with "=".
std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace quillory::image
