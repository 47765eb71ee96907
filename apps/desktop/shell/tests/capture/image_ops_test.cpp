// The capture path's image operations: the fitting rule, cutting,
// resampling, PNG (checked by an independent decoder) and Base64.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "capture/image.hpp"
#include "tests/support/png.hpp"

namespace quillory::image {
namespace {

using testing_support::decode_base64;
using testing_support::decode_png;
using testing_support::screen_like;
using testing_support::solid;

TEST(ImageFit, KeepsTheAspectRatioAndRoundsToTheNearestPixel) {
  struct Case {
    std::uint32_t w, h, bound;
    Size expected;
  };
  const Case cases[] = {
      {1400, 300, 1400, {1400, 300}},  // already fits: unchanged
      {1401, 300, 1400, {1400, 300}},  // 299.79 rounds to 300
      {2800, 1000, 1400, {1400, 500}},
      {1000, 2800, 1400, {500, 1400}},
      {3840, 2160, 1400, {1400, 788}},  // 787.5 rounds away from zero
      {10000, 1, 1400, {1400, 1}},      // never below one pixel
      {1920, 1080, 320, {320, 180}},
      {100, 50, 320, {320, 160}},  // the thumbnail bound also enlarges
      {0, 50, 320, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_within(c.w, c.h, c.bound), c.expected) << c.w << "x" << c.h;
}

TEST(ImageCrop, CopiesTheRectangleAndStopsAtTheEdges) {
  const RgbaImage source = screen_like(40, 30);
  const RgbaImage inside = crop(source, 5, 7, 10, 4);
  ASSERT_EQ(inside.width, 10u);
  ASSERT_EQ(inside.height, 4u);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 10; ++x)
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(inside.pixels[(y * 10 + x) * 4 + c], source.pixels[((y + 7) * 40 + x + 5) * 4 + c]);

  const RgbaImage edge = crop(source, 35, 25, 4294967295u, 100);
  EXPECT_EQ(edge.width, 5u);
  EXPECT_EQ(edge.height, 5u);
  EXPECT_EQ(crop(source, 40, 0, 5, 5).pixels.size(), 0u);
}

TEST(ImageResize, FlatColourStaysFlatForBothFilters) {
  // Weights that do not sum to one would tint the result.
  const RgbaImage flat = solid(97, 61, 200, 100, 7);
  for (Filter filter : {Filter::Lanczos3, Filter::Triangle}) {
    for (Size size : {Size{40, 25}, Size{300, 190}, Size{1, 1}}) {
      const RgbaImage out = resize(flat, size.width, size.height, filter);
      ASSERT_EQ(out.width, size.width);
      ASSERT_EQ(out.height, size.height);
      for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
        ASSERT_EQ(out.pixels[i], 200);
        ASSERT_EQ(out.pixels[i + 1], 100);
        ASSERT_EQ(out.pixels[i + 2], 7);
        ASSERT_EQ(out.pixels[i + 3], 255);
      }
    }
  }
}

TEST(ImageResize, SharpEdgesClampInsteadOfWrapping) {
  // Lanczos rings past 0 and 255 at a hard edge; a value that wrapped would
  // put white specks on the black side and black ones on the white side.
  RgbaImage edge = solid(300, 10, 0, 0, 0);
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 150; x < 300; ++x)
      std::fill_n(edge.pixels.begin() + (y * 300 + x) * 4, 3, std::uint8_t{255});
  const RgbaImage out = resize(edge, 110, 4, Filter::Lanczos3);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 45; ++x) ASSERT_LE(out.pixels[(y * 110 + x) * 4], 10) << x;
    for (std::uint32_t x = 65; x < 110; ++x) ASSERT_GE(out.pixels[(y * 110 + x) * 4], 245) << x;
  }
}

TEST(ImageResize, ARegionResizesLikeItsCrop) {
  // Large enough to be split across threads, each filtering its own rows.
  const RgbaImage source = screen_like(1900, 1300, 5);
  struct Case {
    Region region;
    Size size;
  };
  const Case cases[] = {
      {{0, 0, 1900, 1300}, {1400, 958}},
      {{37, 411, 1601, 700}, {1400, 612}},
      {{1890, 1290, 500, 500}, {7, 9}},  // clamped to 10 x 10, then enlarged
      {{100, 50, 30, 1250}, {33, 1400}},
  };
  for (const Case& c : cases) {
    for (Filter filter : {Filter::Lanczos3, Filter::Triangle}) {
      const RgbaImage cut = crop(source, c.region.x, c.region.y, c.region.width, c.region.height);
      const RgbaImage want = resize(cut, c.size.width, c.size.height, filter);
      const RgbaImage got = resize(source, c.region, c.size.width, c.size.height, filter);
      ASSERT_EQ(got.width, want.width);
      ASSERT_EQ(got.height, want.height);
      EXPECT_TRUE(got.pixels == want.pixels) << c.region.x << "," << c.region.y;
    }
  }
  EXPECT_EQ(resize(source, Region{1900, 0, 5, 5}, 3, 3, Filter::Lanczos3).pixels.size(), 0u);
}

TEST(ImageResize, MirroredInputGivesMirroredOutput) {
  // Sample positions off by half a pixel show up as an asymmetry.
  const RgbaImage source = screen_like(211, 37, 3);
  RgbaImage mirrored = source;
  for (std::uint32_t y = 0; y < source.height; ++y)
    for (std::uint32_t x = 0; x < source.width; ++x)
      std::copy_n(source.pixels.begin() + (y * source.width + x) * 4, 4,
                  mirrored.pixels.begin() + (y * source.width + (source.width - 1 - x)) * 4);
  for (Filter filter : {Filter::Lanczos3, Filter::Triangle}) {
    const RgbaImage a = resize(source, 80, 20, filter);
    const RgbaImage b = resize(mirrored, 80, 20, filter);
    for (std::uint32_t y = 0; y < 20; ++y)
      for (std::uint32_t x = 0; x < 80; ++x)
        for (int c = 0; c < 3; ++c)
          ASSERT_NEAR(a.pixels[(y * 80 + x) * 4 + c], b.pixels[(y * 80 + (79 - x)) * 4 + c], 1) << x << "," << y;
  }
}

TEST(ImagePng, DecodesToTheSamePixelsWithEitherDeflater) {
  std::mt19937 random(7);
  auto make_noise = [&](std::uint32_t w, std::uint32_t h) {
    RgbaImage noise{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < noise.pixels.size(); ++i) noise.pixels[i] = i % 4 == 3 ? 255 : random() & 0xff;
    return noise;
  };
  struct Case {
    std::string name;
    RgbaImage image;
  };
  const Case cases[] = {
      {"one pixel", solid(1, 1, 1, 2, 3)},
      {"noise", make_noise(17, 5)},
      {"tall", screen_like(3, 400)},
      // Big enough to be filtered and deflated on several threads.
      {"screen", screen_like(1024, 700)},
      // Incompressible bands come out as stored blocks, larger than their input.
      {"large noise", make_noise(1024, 700)},
  };
  for (Deflater deflater : {Deflater::Libdeflate, Deflater::ParallelZlib, Deflater::ParallelIsal}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " with deflater " + std::to_string(static_cast<int>(deflater)));
      auto png = encode_png(c.image, deflater);
      ASSERT_TRUE(png) << png.error();
      // One filter byte before each row.
      EXPECT_TRUE(testing_support::strict_image_data(*png, (std::size_t{c.image.width} * 4 + 1) * c.image.height))
          << "zlib refuses the image data";
      auto decoded = decode_png(*png);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->width, c.image.width);
      EXPECT_EQ(decoded->height, c.image.height);
      EXPECT_TRUE(decoded->pixels == c.image.pixels);
    }
  }
}

// Fills every block the pool keeps with `old`'s pixels over and over, as a
// capture's blocks hold its frame's bytes when the next capture takes them.
void fill_kept_blocks(platform::BlockPool& pool, const RgbaImage& old) {
  std::vector<platform::LargeBlock> blocks;
  while (pool.kept_bytes() > 0) blocks.push_back(pool.take(1));
  for (platform::LargeBlock& block : blocks) {
    for (std::size_t at = 0; at < block.size(); at += old.pixels.size())
      std::memcpy(block.data() + at, old.pixels.data(), std::min(old.pixels.size(), block.size() - at));
    pool.give_back(std::move(block));
  }
}

// While it lives, every heap allocation starts out filled with one pattern
// (and freed memory with another), so a buffer read before it is written
// shows in what was made from it.
class HeapPattern {
 public:
  explicit HeapPattern(int byte) { mallopt(M_PERTURB, byte); }
  ~HeapPattern() { mallopt(M_PERTURB, 0); }
  HeapPattern(const HeapPattern&) = delete;
  HeapPattern& operator=(const HeapPattern&) = delete;
};

// Blocks taken back from the pool still hold the last image's bytes, and heap
// buffers whatever was freed there last: the file must depend on neither.
// Before each encoding the kept blocks are filled with the previous image and
// the heap with a pattern (another one for the fresh encoding), so a byte read
// before it is written changes the file on every run, not only when the
// memory happens to differ.
TEST(ImagePng, ScratchFromThePoolGivesTheSameFileAndIsKeptForTheNext) {
  std::mt19937 random(11);
  RgbaImage noise{1024, 700, std::vector<std::uint8_t>(std::size_t{1024} * 700 * 4)};
  for (std::size_t i = 0; i < noise.pixels.size(); ++i) noise.pixels[i] = random() & 0xff;
  const RgbaImage images[] = {noise, screen_like(1024, 700), screen_like(800, 600), noise};
  for (Deflater deflater : {Deflater::ParallelZlib, Deflater::ParallelIsal}) {
    SCOPED_TRACE("deflater " + std::to_string(static_cast<int>(deflater)));
    platform::BlockPool pool;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < std::size(images); ++i) {
      SCOPED_TRACE(i);
      const RgbaImage& image = images[i];
      if (i > 0) fill_kept_blocks(pool, images[i - 1]);
      auto pooled = [&] {
        const HeapPattern pattern(0xa5);
        return encode_png(image, deflater, &pool);
      }();
      auto fresh = [&] {
        const HeapPattern pattern(0x3c);
        return encode_png(image, deflater);
      }();
      ASSERT_TRUE(pooled && fresh);
      EXPECT_TRUE(*pooled == *fresh);
      // And both are this image: no byte of another took the place of its own.
      for (const std::vector<std::uint8_t>* png : {&*pooled, &*fresh}) {
        EXPECT_TRUE(testing_support::strict_image_data(*png, (std::size_t{image.width} * 4 + 1) * image.height));
        const auto decoded = decode_png(*png);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->width == image.width && decoded->height == image.height &&
                    decoded->pixels == image.pixels);
      }
      if (i == 0) kept = pool.kept_bytes();
      EXPECT_GT(kept, 0u);
      EXPECT_EQ(pool.kept_bytes(), kept);  // the first image's blocks serve the smaller ones
    }
    pool.release();
    EXPECT_EQ(pool.kept_bytes(), 0u);
  }
}

TEST(ImagePng, RefusesImagesItCannotWrite) {
  EXPECT_EQ(encode_png(RgbaImage{}).error(), "image has no pixels");
  const RgbaImage short_buffer{4, 4, std::vector<std::uint8_t>(60)};
  EXPECT_EQ(encode_png(short_buffer).error(), "pixel buffer holds 60 bytes, expected 64");
}

TEST(ImageBase64, MatchesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {"\xfb\xff", "+/8="}};
  for (const Case& c : cases) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(base64(bytes), c.out) << c.in;
  }
  std::vector<std::uint8_t> all(1000);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 31 + 7);
  EXPECT_EQ(decode_base64(base64(all)), all);
}

}  // namespace
}  // namespace quillory::image
