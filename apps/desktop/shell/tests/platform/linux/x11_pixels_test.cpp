// Reading an X server's Z-format images: every true-colour layout a server
// may use becomes tight, opaque RGBA; bad layouts are refused; rectangles
// off the screen are clipped and kept in place.

#include "platform/linux/x11_pixels.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace quillory::platform::x11 {
namespace {

// Exercises convert() and clip_to_screen() on hand-built input, so no X server is needed. For the
// format tests, an encoder turns channel values into raw pixel values, pack() lays them out as
// padded rows in the layout's byte order, and convert() has to recover the colours. The refusal
// tests compare exact error texts, so rewording a message breaks them. The tests share no mutable
// state and can run in any order.
struct Rgb {
  std::uint8_t r, g, b;
};

// Packs pixels the way a server with this layout stores them, rows padded to
// bytes_per_line with 0xEE so that reading padding would show.
std::vector<std::uint8_t> pack(const PixelLayout& l, const std::vector<std::uint32_t>& pixels) {
  // The stride, not the width, sets the buffer size, so bytes past a row's last pixel keep the
  // 0xEE filler.
  std::vector<std::uint8_t> data(std::size_t{l.bytes_per_line} * l.height, 0xEE);
  const unsigned bytes = l.bits_per_pixel / 8;
  for (std::uint32_t y = 0; y < l.height; ++y)
    for (std::uint32_t x = 0; x < l.width; ++x) {
      const std::uint32_t v = pixels[y * l.width + x];
      std::uint8_t* p = data.data() + y * l.bytes_per_line + x * bytes;
      for (unsigned i = 0; i < bytes; ++i) {
        // Picks which byte of the value lands at address i. For 565 full red, 0xf800, the shifts
        // are 0 then 8 with LSB first, storing 00 f8; with MSB first they are 8 then 0, storing f8
        // 00.
        const unsigned shift = l.msb_first ? 8 * (bytes - 1 - i) : 8 * i;
        p[i] = static_cast<std::uint8_t>(v >> shift);
      }
    }
  return data;
}

// One row of the format table. The masks in the layout, the shifts in encode and the three maxima
// describe the same bits and must be changed together.
struct Format {
  std::string name;
  PixelLayout layout;  // width and height set per test
  // The raw pixel value for a colour given in the format's own channel values.
  std::uint32_t (*encode)(std::uint32_t r, std::uint32_t g, std::uint32_t b);
  // Largest value each channel can hold, which is its mask shifted down to bit 0: 0x07e0 >> 5 is
  // 63 for green in 565.
  std::uint32_t red_max, green_max, blue_max;
};

// The encoders do not mask their arguments, so a value above the channel's maximum spills into its
// neighbour: green 64 in enc565 would set the lowest red bit.
std::uint32_t enc888(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r << 16 | g << 8 | b; }
std::uint32_t enc565(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r << 11 | g << 5 | b; }
std::uint32_t enc555(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r << 10 | g << 5 | b; }
std::uint32_t enc332(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r << 5 | g << 2 | b; }
std::uint32_t enc101010(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r << 20 | g << 10 | b; }
std::uint32_t enc888bgr(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return b << 16 | g << 8 | r; }

// The leading three zeros of a layout are width, height and bytes_per_line, which the test fills
// in. LSB and MSB rows keep the same masks, because masks apply to the assembled pixel value and
// not to its bytes in memory.
const Format kFormats[] = {
    {"depth 24, 32 bpp, LSB", {0, 0, 0, 32, false, 0xff0000, 0xff00, 0xff}, enc888, 255, 255, 255},
    {"depth 24, 32 bpp, MSB", {0, 0, 0, 32, true, 0xff0000, 0xff00, 0xff}, enc888, 255, 255, 255},
    {"depth 24, 24 bpp, LSB", {0, 0, 0, 24, false, 0xff0000, 0xff00, 0xff}, enc888, 255, 255, 255},
    {"depth 24, BGR masks", {0, 0, 0, 32, false, 0xff, 0xff00, 0xff0000}, enc888bgr, 255, 255, 255},
    {"depth 16, 565, LSB", {0, 0, 0, 16, false, 0xf800, 0x07e0, 0x001f}, enc565, 31, 63, 31},
    {"depth 16, 565, MSB", {0, 0, 0, 16, true, 0xf800, 0x07e0, 0x001f}, enc565, 31, 63, 31},
    {"depth 15, 555", {0, 0, 0, 16, false, 0x7c00, 0x03e0, 0x001f}, enc555, 31, 31, 31},
    {"depth 8, 332", {0, 0, 0, 8, false, 0xe0, 0x1c, 0x03}, enc332, 7, 7, 3},
    {"depth 30, 10-10-10", {0, 0, 0, 32, false, 0x3ff00000, 0xffc00, 0x3ff}, enc101010, 1023, 1023, 1023},
};

class X11PixelFormats : public ::testing::TestWithParam<Format> {};

TEST_P(X11PixelFormats, ChannelsComeFromTheMasksAndSpanTheFullRange) {
  const Format& f = GetParam();
  PixelLayout l = f.layout;
  l.width = 3;
  l.height = 2;
  // Rows longer than the pixels need, as servers pad them.
  l.bytes_per_line = l.width * (l.bits_per_pixel / 8) + 5;
  // Zero, full and a middle value of every channel, each channel on its own.
  const std::uint32_t mid_r = f.red_max / 2, mid_g = f.green_max / 2, mid_b = f.blue_max / 2;
  // Six values in row order fill the 3 x 2 image; the expected list below must keep the same
  // order.
  const std::vector<std::uint32_t> raw = {f.encode(0, 0, 0),          f.encode(f.red_max, f.green_max, f.blue_max),
                                          f.encode(f.red_max, 0, 0),  f.encode(0, f.green_max, 0),
                                          f.encode(0, 0, f.blue_max), f.encode(mid_r, mid_g, mid_b)};
  auto frame = convert(pack(l, raw), l);
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_EQ(frame->width, 3u);
  ASSERT_EQ(frame->height, 2u);
  // Output rows are tight: 24 bytes, although the 32 bpp input takes 17 per row, or 34. Stopping
  // here also keeps the indexing below within the buffer.
  ASSERT_EQ(frame->rgba.size(), 3u * 2 * 4);

  // A channel's full value is 255 and its zero 0, whatever its width.
  auto widen = [](std::uint32_t v, std::uint32_t max) {
    // Narrow channels round to nearest: 15 of 31 gives (3825 + 15) / 31 = 123. Wide ones round
    // down: 511 of 1023 gives 127.
    return static_cast<std::uint8_t>(max >= 255 ? v * 255 / max : (v * 255 + max / 2) / max);
  };
  const std::vector<Rgb> expected = {
      {0, 0, 0},   {255, 255, 255}, {255, 0, 0},
      {0, 255, 0}, {0, 0, 255},     {widen(mid_r, f.red_max), widen(mid_g, f.green_max), widen(mid_b, f.blue_max)}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // A tolerance of 1 accepts other ways of scaling a channel, such as repeating its bits, that
    // round differently.
    EXPECT_NEAR(frame->rgba[i * 4], expected[i].r, 1);
    EXPECT_NEAR(frame->rgba[i * 4 + 1], expected[i].g, 1);
    EXPECT_NEAR(frame->rgba[i * 4 + 2], expected[i].b, 1);
    EXPECT_EQ(frame->rgba[i * 4 + 3], 255);  // the screen has no alpha to pass on
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// "depth 15, 555" becomes depth15555. A new format's name must still differ once its punctuation
// is dropped.
INSTANTIATE_TEST_SUITE_P(Layouts, X11PixelFormats, ::testing::ValuesIn(kFormats), [](const auto& info) {
  std::string name;
  for (char c : info.param.name)
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  return name;
});

TEST(X11Pixels, IgnoresTheXByteOfThirtyTwoBitPixels) {
  // Servers leave garbage (or an alpha of 0) in the unused byte.
  PixelLayout l{2, 1, 8, 32, false, 0xff0000, 0xff00, 0xff};
  // With the low byte first, the first pixel reads as 0x00102030, so red is 0x10; the second is
  // 0x7f010203. Their top bytes differ, yet both must come out with alpha 255.
  const std::vector<std::uint8_t> data = {0x30, 0x20, 0x10, 0x00, 0x03, 0x02, 0x01, 0x7f};
  auto frame = convert(data, l);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->rgba, (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 255, 0x01, 0x02, 0x03, 255}));
}

TEST(X11Pixels, RefusesLayoutsItCannotRead) {
  struct Case {
    std::string name;
    PixelLayout layout;
    std::size_t bytes;
    std::string error;
  };
  // Each case breaks one rule and keeps the rest plausible. "short rows" has its full 2 x 12
  // bytes, but four 32-bit pixels need 16 per row; "short data" has proper rows but is one byte
  // short of 32.
  const Case cases[] = {
      {"empty", {0, 5, 0, 32, false, 0xff0000, 0xff00, 0xff}, 0, "empty screenshot (0x5)"},
      {"four bits",
       {2, 2, 4, 4, false, 0xff0000, 0xff00, 0xff},
       8,
       "unsupported XImage pixel format: 4 bits per pixel"},
      {"colour map", {2, 2, 2, 8, false, 0, 0, 0}, 4, "unsupported visual: no red, green and blue masks"},
      {"short rows",
       {4, 2, 12, 32, false, 0xff0000, 0xff00, 0xff},
       24,
       "XImage data too small: 24 bytes for 4x2, 12 per row"},
      {"short data",
       {4, 2, 16, 32, false, 0xff0000, 0xff00, 0xff},
       31,
       "XImage data too small: 31 bytes for 4x2, 16 per row"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> data(c.bytes);
    auto frame = convert(data, c.layout);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error(), c.error) << c.name;
  }
}

TEST(X11Clip, KeepsThePartOnTheScreenInItsPlace) {
  struct Case {
    std::string name;
    DeviceRect rect;
    // x, y, width and height are the visible part in screen coordinates; the offsets say where
    // that part starts inside the requested rectangle.
    ScreenClip expected;
  };
  // Only a cut on the left or top gives an offset: x = -20 with width 100 leaves 80 columns
  // starting at offset 20. A cut on the right, 1600 + 640 against 1920, leaves 320 at offset 0.
  // Touching the edges exactly is not partial.
  const Case cases[] = {
      {"inside", {100, 50, 800, 600}, {100, 50, 800, 600, 0, 0, false}},
      {"whole screen", {0, 0, 1920, 1080}, {0, 0, 1920, 1080, 0, 0, false}},
      {"past the right and bottom", {1600, 900, 640, 480}, {1600, 900, 320, 180, 0, 0, true}},
      {"before the left and top", {-20, -10, 100, 50}, {0, 0, 80, 40, 20, 10, true}},
  };
  for (const Case& c : cases) {
    auto clip = clip_to_screen(c.rect, 1920, 1080);
    ASSERT_TRUE(clip) << c.name << ": " << clip.error();
    EXPECT_EQ(clip->x, c.expected.x) << c.name;
    EXPECT_EQ(clip->y, c.expected.y) << c.name;
    EXPECT_EQ(clip->width, c.expected.width) << c.name;
    EXPECT_EQ(clip->height, c.expected.height) << c.name;
    EXPECT_EQ(clip->offset_x, c.expected.offset_x) << c.name;
    EXPECT_EQ(clip->offset_y, c.expected.offset_y) << c.name;
    EXPECT_EQ(clip->partial, c.expected.partial) << c.name;
  }
}

// A rectangle starting at x = 1920 is already outside, since the last column is 1919. The
// 40000-wide one does overlap the screen but is refused instead of being clipped, as X coordinates
// are signed 16-bit and end at 32767.
TEST(X11Clip, RefusesWhatHasNothingOnTheScreen) {
  EXPECT_EQ(clip_to_screen({0, 0, 0, 10}, 1920, 1080).error(), "empty screenshot (0x10)");
  EXPECT_EQ(clip_to_screen({1920, 0, 100, 100}, 1920, 1080).error(),
            "the rectangle 100x100 at (1920, 0) lies outside the screen (1920x1080)");
  EXPECT_EQ(clip_to_screen({0, 0, 40000, 100}, 1920, 1080).error(),
            "the rectangle 40000x100 at (0, 0) exceeds the X coordinate range");
}

}  // namespace
}  // namespace quillory::platform::x11
