/*
 * Turns raw X server image bytes into tightly packed RGBA and works out which part of a requested
 * rectangle the screen can supply. Both conversion entry points pass the layout through check
 * first, and the later code relies on that for non-zero masks, whole-byte pixels and rows that
 * stay inside the data. convert sizes a frame and hands it to convert_into, which picks either a
 * fast red-blue swap or a slower path that reads each channel through its mask. For a rectangle
 * partly off the screen, clip_to_screen gives the offsets at which convert_into can write into a
 * black_frame. No state is kept between calls.
 */
#include "platform/linux/x11_pixels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/large_buffer.hpp"
#include "platform/parallel.hpp"

namespace quillory::platform::x11 {

namespace {

// One channel's mask as a shift and a table from its raw value to 8 bits.
struct Channel {
  unsigned shift = 0;
  unsigned bits = 0;
  std::uint32_t mask = 0;
  std::array<std::uint8_t, 256> widen{};  // used when bits <= 8

  // The mask must be non-zero, which check ensures: with bits at 0 the inner loop below would
  // never advance. Its set bits must also be adjacent, because shift finds only the lowest one
  // while bits counts them all.
  explicit Channel(std::uint32_t m) : shift(std::countr_zero(m)), bits(std::popcount(m)), mask(m) {
    if (bits > 8) return;
    // Repeat the value's bits to fill the byte: 5-bit 0x1f becomes 0xff, not 0xf8.
    for (std::uint32_t v = 0; v < (1u << bits); ++v) {
      std::uint32_t wide = v << (8 - bits);
      // For 5 bits, v = 0x12 starts as 0x90, and the copy shifted right by 5 adds 0x04, giving
      // 0x94.
      for (unsigned s = bits; s < 8; s += bits) wide |= (v << (8 - bits)) >> s;
      widen[v] = static_cast<std::uint8_t>(wide);
    }
  }

  std::uint8_t operator()(std::uint32_t pixel) const {
    const std::uint32_t v = (pixel & mask) >> shift;
    // Wider channels have no table and keep their top 8 bits: a 10-bit 0x3ff becomes 0xff.
    return bits > 8 ? static_cast<std::uint8_t>(v >> (bits - 8)) : widen[v];
  }
};

// Takes one to four bytes. The bytes 34 12 read as 0x1234 when the least significant comes first,
// and as 0x3412 otherwise.
std::uint32_t read_pixel(const std::uint8_t* p, unsigned bytes, bool msb_first) {
  std::uint32_t v = 0;
  if (msb_first) {
    for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  } else {
    for (unsigned i = bytes; i-- > 0;) v = (v << 8) | p[i];
  }
  return v;
}

// The usual 24-bit-colour layout (blue in the low byte, least significant
// byte first): swap red and blue, force alpha.
void convert_bgrx(const std::uint8_t* row, std::uint32_t width, std::uint8_t* out) {
  std::uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i green = _mm_set1_epi32(0x0000ff00);
  const __m128i low = _mm_set1_epi32(0x000000ff);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  // Four pixels a turn, with unaligned loads and stores because a row may start at any address. A
  // width of 7 takes one turn here and leaves pixels 4 to 6 to the loop below. The pixel
  // 0x00112233 becomes 0xff332211, stored as 11 22 33 ff.
  for (; x + 4 <= width; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x));
    const __m128i red = _mm_and_si128(_mm_srli_epi32(v, 16), low);
    const __m128i blue = _mm_slli_epi32(_mm_and_si128(v, low), 16);
    const __m128i rgba = _mm_or_si128(_mm_or_si128(red, blue), _mm_or_si128(_mm_and_si128(v, green), alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), rgba);
  }
#endif
  for (; x < width; ++x) {
    std::uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    const std::uint32_t rgba = 0xff000000u | (v & 0x0000ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
    std::memcpy(out + 4 * x, &rgba, 4);
  }
}

Status check(std::span<const std::uint8_t> data, const PixelLayout& l) {
  if (l.width == 0 || l.height == 0) return fail(fmt::format("empty screenshot ({}x{})", l.width, l.height));
  if (l.bits_per_pixel != 8 && l.bits_per_pixel != 16 && l.bits_per_pixel != 24 && l.bits_per_pixel != 32)
    return fail(fmt::format("unsupported XImage pixel format: {} bits per pixel", l.bits_per_pixel));
  if (l.red_mask == 0 || l.green_mask == 0 || l.blue_mask == 0)
    return fail("unsupported visual: no red, green and blue masks");
  // The products are taken in 64 bits so that a huge layout cannot wrap round and pass. The last
  // row must have its padding too.
  if (std::uint64_t{l.bytes_per_line} < std::uint64_t{l.width} * (l.bits_per_pixel / 8) ||
      data.size() < std::uint64_t{l.bytes_per_line} * l.height)
    return fail(fmt::format("XImage data too small: {} bytes for {}x{}, {} per row", data.size(), l.width, l.height,
                            l.bytes_per_line));
  return {};
}

}  // namespace

// The caller provides room for every row at `out`. Bytes between the end of a row and the next
// stride are left untouched, so a part can be written inside a wider frame.
Status convert_into(std::span<const std::uint8_t> data, const PixelLayout& l, std::uint8_t* out,
                    std::size_t out_stride) {
  if (auto valid = check(data, l); !valid) return valid;
  const unsigned bytes = l.bits_per_pixel / 8;
  // The swap loads whole words in native order, so its shifts hold only on a little-endian
  // machine. 24-bit pixels with the same masks take the general path.
  const bool byte_swap_only = bytes == 4 && !l.msb_first && l.red_mask == 0x00ff0000u && l.green_mask == 0x0000ff00u &&
                              l.blue_mask == 0x000000ffu && std::endian::native == std::endian::little;
  if (byte_swap_only) {
    // A 4K frame is 33 MB each way: spread the rows over the cores.
    parallel_bands(l.height, std::size_t{l.bytes_per_line} * l.height, [&](std::uint32_t begin, std::uint32_t end) {
      for (std::uint32_t y = begin; y < end; ++y)
        convert_bgrx(data.data() + std::size_t{y} * l.bytes_per_line, l.width, out + y * out_stride);
    });
    return {};
  }

  const Channel red(l.red_mask), green(l.green_mask), blue(l.blue_mask);
  for (std::uint32_t y = 0; y < l.height; ++y) {
    const std::uint8_t* in = data.data() + std::size_t{y} * l.bytes_per_line;
    std::uint8_t* o = out + y * out_stride;
    for (std::uint32_t x = 0; x < l.width; ++x, in += bytes, o += 4) {
      const std::uint32_t pixel = read_pixel(in, bytes, l.msb_first);
      o[0] = red(pixel);
      o[1] = green(pixel);
      o[2] = blue(pixel);
      o[3] = 255;
    }
  }
  return {};
}

Result<ScreenClip> clip_to_screen(DeviceRect rect, std::uint32_t screen_width, std::uint32_t screen_height) {
  if (rect.width == 0 || rect.height == 0)
    return fail(fmt::format("empty screenshot ({}x{})", rect.width, rect.height));
  // X coordinates and sizes are 16-bit; nothing on a screen lies beyond them.
  constexpr std::int64_t kLimit = 32767;
  // Widened before abs, since the lowest 32-bit value has no positive counterpart.
  if (rect.width > kLimit || rect.height > kLimit || std::abs(std::int64_t{rect.x}) > kLimit ||
      std::abs(std::int64_t{rect.y}) > kLimit)
    return fail(fmt::format("the rectangle {}x{} at ({}, {}) exceeds the X coordinate range", rect.width, rect.height,
                            rect.x, rect.y));
  // A 1920x1080 rectangle at (-100, 0) on a screen of that size gives left 0 and right 1820: a
  // clip 1820 wide, offset_x 100, partial.
  const std::int64_t left = std::max<std::int64_t>(rect.x, 0);
  const std::int64_t top = std::max<std::int64_t>(rect.y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, screen_width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, screen_height);
  // A rectangle that only touches an edge counts as outside, so the unsigned sizes below are at
  // least 1.
  if (right <= left || bottom <= top)
    return fail(fmt::format("the rectangle {}x{} at ({}, {}) lies outside the screen ({}x{})", rect.width, rect.height,
                            rect.x, rect.y, screen_width, screen_height));
  ScreenClip clip;
  clip.x = static_cast<std::int32_t>(left);
  clip.y = static_cast<std::int32_t>(top);
  clip.width = static_cast<std::uint32_t>(right - left);
  clip.height = static_cast<std::uint32_t>(bottom - top);
  clip.offset_x = static_cast<std::uint32_t>(left - rect.x);
  clip.offset_y = static_cast<std::uint32_t>(top - rect.y);
  clip.partial = clip.width != rect.width || clip.height != rect.height;
  return clip;
}

RgbaFrame black_frame(std::uint32_t width, std::uint32_t height) {
  RgbaFrame frame;
  frame.width = width;
  frame.height = height;
  reserve_large(frame.rgba, std::size_t{width} * height * 4);
  frame.rgba.resize(std::size_t{width} * height * 4);
  // resize has already zeroed the colours, so only each fourth byte, the alpha, needs writing.
  for (std::size_t i = 3; i < frame.rgba.size(); i += 4) frame.rgba[i] = 255;
  return frame;
}

Result<RgbaFrame> convert(std::span<const std::uint8_t> data, const PixelLayout& layout,
                          std::vector<std::uint8_t> reuse) {
  // Checked before allocating: a bad layout must not cost a huge buffer.
  if (auto valid = check(data, layout); !valid) return fail(valid.error());
  RgbaFrame frame;
  frame.width = layout.width;
  frame.height = layout.height;
  const std::size_t stride = std::size_t{layout.width} * 4;
  // A kept buffer of the right size is written over as it is: no pages to
  // fault in, no zeros to write first.
  if (reuse.capacity() >= stride * layout.height)
    frame.rgba = std::move(reuse);
  else
    reserve_large(frame.rgba, stride * layout.height);
  // Room was secured above by capacity, so this only sets the length; bytes already within it keep
  // their old pixels until convert_into overwrites them.
  frame.rgba.resize(stride * layout.height);
  if (auto done = convert_into(data, layout, frame.rgba.data(), stride); !done) return fail(done.error());
  return frame;
}

}  // namespace quillory::platform::x11
