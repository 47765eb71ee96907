/*
 * Turns RGBA pixels into what a page can show: it cuts and rescales images, writes them as PNG and
 * spells bytes in base64. Resizing works out weight tables for both axes, then lets each band of
 * output rows filter the source rows it needs. PNG encoding filters all rows, deflates them in one
 * piece or in bands that join into one zlib stream, then wraps the stream in chunks. Bands run in
 * parallel without locks, as each writes only its own slice or slot and reads data that no longer
 * changes. Larger temporary buffers come from the caller's block pool when one is given.
 */
#include "capture/image.hpp"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>

#include "platform/large_buffer.hpp"
#include "platform/parallel.hpp"

namespace quillory::image {

namespace {

// Bytes per RGBA pixel, and so also the distance from a byte to its left neighbour in the PNG
// filters.
constexpr std::size_t kChannels = 4;
using platform::kParallelThreshold;
using platform::parallel_bands;

// ------------------------------------------------------------ resampling

double sinc(double x) {
  // The limit at 0, where the formula below would divide zero by zero.
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

// Weight of a sample `x` kernel units from the centre. It is symmetric, and Lanczos3 turns
// negative between 1 and 2, which is where results outside 0..255 come from.
double kernel(Filter filter, double x) {
  x = std::abs(x);
  switch (filter) {
    case Filter::Triangle:
      return x < 1.0 ? 1.0 - x : 0.0;
    case Filter::Lanczos3:
      return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  }
  return 0.0;
}

// Distance at which `kernel` reaches zero for good. It has to agree with the cut-offs there: a
// smaller value would drop samples that still carry weight.
double support(Filter filter) { return filter == Filter::Triangle ? 1.0 : 3.0; }

// For every output index, the first source index and the normalised weights
// of the source samples it reads.
struct Taps {
  // Source indices count from the start of the resized region, not of the image. The run for
  // output `i` is `count[i]` weights from `offset[i]`, applied to consecutive samples from
  // `first[i]`.
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;  // into weights
  std::vector<float> weights;
};

// Neither size may be 0. Shrinking 4 samples to 2 with Triangle gives a ratio, stretch and radius
// of 2. Output 0 is centred at 1.0 and looks at samples 0 to 3, with values 0.75, 0.75, 0.25 and
// 0; the last is trimmed and the rest, divided by 1.75, become about 0.43, 0.43 and 0.14.
Taps taps_for(std::uint32_t source, std::uint32_t target, Filter filter) {
  Taps taps;
  taps.first.resize(target);
  taps.count.resize(target);
  taps.offset.resize(target);
  const double ratio = static_cast<double>(source) / target;
  const double stretch = std::max(1.0, ratio);  // widen the kernel when shrinking
  const double radius = support(filter) * stretch;
  for (std::uint32_t i = 0; i < target; ++i) {
    const double center = (i + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(center - radius));
    const auto right = static_cast<std::int64_t>(std::ceil(center + radius));
    // Samples beyond the edge are left out rather than repeated; dividing by the total below makes
    // up for their missing weight.
    const std::int64_t lo = std::clamp<std::int64_t>(left, 0, source - 1);
    const std::int64_t hi = std::clamp<std::int64_t>(right, 0, source - 1);
    taps.first[i] = static_cast<std::uint32_t>(lo);
    taps.offset[i] = taps.weights.size();
    double total = 0.0;
    std::vector<double> w;
    for (std::int64_t k = lo; k <= hi; ++k) {
      const double value = kernel(filter, (static_cast<double>(k) + 0.5 - center) / stretch);
      w.push_back(value);
      total += value;
    }
    // Trim zero weights at both ends so the inner loops stay short.
    std::size_t begin = 0, end = w.size();
    while (begin + 1 < end && w[begin] == 0.0) ++begin;
    while (end > begin + 1 && w[end - 1] == 0.0) --end;
    // Moves with the trimmed front, so that the first stored weight still meets its own sample.
    taps.first[i] += static_cast<std::uint32_t>(begin);
    taps.count[i] = static_cast<std::uint32_t>(end - begin);
    if (total == 0.0) {
      // Only reachable with a degenerate kernel; fall back to the nearest sample.
      taps.count[i] = 1;
      taps.weights.push_back(1.0f);
      continue;
    }
    // The weights of one output add up to 1, so a flat area keeps its value whatever the ratio.
    for (std::size_t k = begin; k < end; ++k) taps.weights.push_back(static_cast<float>(w[k] / total));
  }
  return taps;
}

// Halves go to the even neighbour in the default rounding mode (2.5 gives 2), as in the vector
// conversion in `resize`, so both paths agree. The clamp catches the Lanczos overshoot, which a
// bare cast could not represent.
std::uint8_t to_byte(float value) {
  const float rounded = std::nearbyint(value);
  return static_cast<std::uint8_t>(std::clamp(rounded, 0.0f, 255.0f));
}

// ------------------------------------------------------------ PNG

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Keeps each IDAT chunk well below the format's 2^31 - 1 length limit.
constexpr std::size_t kMaxIdat = std::size_t{1} << 24;

// Most significant byte first, as PNG wants its numbers.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// The length field counts the data alone, while the checksum covers the four type letters as well,
// hence `start` after the length and `size + 4`. `data` may be null when `size` is 0.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data, std::size_t size) {
  put32(out, static_cast<std::uint32_t>(size));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  put32(out, static_cast<std::uint32_t>(libdeflate_crc32(0, out.data() + start, size + 4)));
}

// Reads the byte as a signed difference and drops the sign: 1 and 255 both count 1, and 128 counts
// 128.
inline std::uint32_t magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// Picks whichever of left, above and upper left is nearest to a + b - c. With 10, 20 and 15 the
// estimate is 15, so c wins. Ties go to a, then b; a decoder repeats this choice, so another order
// would corrupt the picture.
inline std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

#if defined(__SSE2__)
// The sum of |signed byte| over 16 bytes, added to two 64-bit lanes.
inline __m128i add_magnitudes(__m128i sums, __m128i v) {
  // The unsigned minimum of v and -v is the magnitude; the sum of differences against zero then
  // adds up eight bytes per lane, wide enough not to overflow.
  const __m128i zero = _mm_setzero_si128();
  return _mm_add_epi64(sums, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
}

// SSE2 has no 16-bit absolute value. The inputs here stay within -510..510, so negating them
// cannot overflow.
inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// The Paeth predictor of eight 16-bit lanes.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  // As p is a + b - c, the distance to a is just b - c, and the distance to c is the sum of the
  // other two.
  const __m128i to_a = _mm_sub_epi16(b, c);  // p - a
  const __m128i to_b = _mm_sub_epi16(a, c);  // p - b
  const __m128i pc = abs16(_mm_add_epi16(to_a, to_b));
  const __m128i pa = abs16(to_a), pb = abs16(to_b);
  // The exact opposite of the scalar test `pa <= pb && pa <= pc`, so ties resolve in the same
  // order as in `paeth`.
  const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i use_c = _mm_cmpgt_epi16(pb, pc);
  const __m128i b_or_c = _mm_or_si128(_mm_and_si128(use_c, c), _mm_andnot_si128(use_c, b));
  return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}

inline std::uint64_t lanes(__m128i v) {
  std::uint64_t out[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  return out[0] + out[1];
}
#endif

// Filters one row (n bytes) into out[0] = filter type, out[1..n] = bytes.
// `prev` is the previous raw row, all zeros for the first. `scratch` holds 4n
// bytes. Every filter reads only raw bytes, so all positions are independent.
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* out,
                std::uint8_t* scratch) {
  // The four candidates lie in the order of PNG filter types 1 to 4, which lets the final copy
  // find the winner at `(best - 1) * n`.
  std::uint8_t* sub = scratch;
  std::uint8_t* up = scratch + n;
  std::uint8_t* avg = scratch + 2 * n;
  std::uint8_t* pae = scratch + 3 * n;
  std::array<std::uint64_t, 5> sums{};
  // Does one byte in plain arithmetic, for the start of the row and whatever the 16-byte steps
  // leave over. Left and upper left count as 0 in the first pixel.
  auto scalar = [&](std::size_t i) {
    const int a = i >= kChannels ? cur[i - kChannels] : 0;
    const int c = i >= kChannels ? prev[i - kChannels] : 0;
    const int b = prev[i];
    sub[i] = static_cast<std::uint8_t>(cur[i] - a);
    up[i] = static_cast<std::uint8_t>(cur[i] - b);
    avg[i] = static_cast<std::uint8_t>(cur[i] - ((a + b) >> 1));
    pae[i] = static_cast<std::uint8_t>(cur[i] - paeth(a, b, c));
    sums[0] += magnitude(cur[i]);
    sums[1] += magnitude(sub[i]);
    sums[2] += magnitude(up[i]);
    sums[3] += magnitude(avg[i]);
    sums[4] += magnitude(pae[i]);
  };
  std::size_t i = 0;
  // The first pixel has no left neighbour, and the vector loop reads four bytes behind `i`, so it
  // may only start after this.
  for (; i < kChannels && i < n; ++i) scalar(i);
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero, s4 = zero;
  for (; i + 16 <= n; i += 16) {
    auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m128i x = load(cur + i), a = load(cur + i - kChannels);
    const __m128i b = load(prev + i), c = load(prev + i - kChannels);
    const __m128i vsub = _mm_sub_epi8(x, a);
    const __m128i vup = _mm_sub_epi8(x, b);
    // floor((a + b) / 2): the rounding-up average less the lost half.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    const __m128i vavg = _mm_sub_epi8(x, mean);
    const __m128i lo = paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i hi = paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    // Each predictor is one of three original bytes, so packing back to 8 bits loses nothing.
    const __m128i vpae = _mm_sub_epi8(x, _mm_packus_epi16(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sub + i), vsub);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(up + i), vup);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(avg + i), vavg);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pae + i), vpae);
    s0 = add_magnitudes(s0, x);
    s1 = add_magnitudes(s1, vsub);
    s2 = add_magnitudes(s2, vup);
    s3 = add_magnitudes(s3, vavg);
    s4 = add_magnitudes(s4, vpae);
  }
  sums[0] += lanes(s0);
  sums[1] += lanes(s1);
  sums[2] += lanes(s2);
  sums[3] += lanes(s3);
  sums[4] += lanes(s4);
#endif
  for (; i < n; ++i) scalar(i);
  // The smallest sum of magnitudes is the usual guess at which row will deflate best. On a tie the
  // lowest filter number wins, which keeps the output repeatable.
  const auto best = static_cast<std::size_t>(std::min_element(sums.begin(), sums.end()) - sums.begin());
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, best == 0 ? cur : scratch + (best - 1) * n, n);
}

// A byte buffer left uninitialised: every byte is written before it is read,
// and zero-filling 30 MB first would cost as much as filtering it. Taken from
// the capture's scratch pool when there is one, and handed back to it.
// `whole`: all of it will be written, so it is faulted in at once.
class Buffer {
 public:
  // Either `bytes_` or `block_` holds the memory, by size; `data` and the destructor tell them
  // apart by testing `block_`. `pool` may be null.
  Buffer(std::size_t n, platform::BlockPool* pool, bool whole = true) : pool_(pool), size(n) {
    if (n < kParallelThreshold)
      bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    else
      block_ = pool ? pool->take(n, whole) : platform::LargeBlock(n, whole);
  }
  // Both objects keep the pool pointer and the size, so the moved-from one must not be read. The
  // destructor's test of `block_` decides which of them gives memory back.
  Buffer(Buffer&& other) noexcept
      : pool_(other.pool_), block_(std::move(other.block_)), bytes_(std::move(other.bytes_)), size(other.size) {}
  Buffer& operator=(Buffer&&) = delete;
  // Only a large block goes back to the pool; the pool therefore has to outlive the buffer.
  ~Buffer() {
    if (pool_ && block_) pool_->give_back(std::move(block_));
  }
  std::uint8_t* data() { return block_ ? block_.data() : bytes_.get(); }
  const std::uint8_t* data() const { return block_ ? block_.data() : bytes_.get(); }

 private:
  platform::BlockPool* pool_;
  platform::LargeBlock block_;
  std::unique_ptr<std::uint8_t[]> bytes_;

 public:
  // The capacity asked for. How much of it holds data is tracked outside, in `Compressed::length`
  // and `Band::written`.
  const std::size_t size;
};

// Each row grows by its filter byte: 1920 x 1080 has rows of 7680 bytes and gives 1080 x 7681 =
// 8,295,480 bytes.
Buffer filter_image(const RgbaImage& image, platform::BlockPool* pool) {
  const std::size_t row = std::size_t{image.width} * kChannels;
  Buffer filtered(image.height * (row + 1), pool);
  const std::vector<std::uint8_t> zeros(row, 0);
  // Rows can be split freely because a row is filtered against the raw row above it, not the
  // filtered one; a band's first row simply reads the source row of the band before.
  parallel_bands(image.height, image.pixels.size() * 4, [&](std::uint32_t begin, std::uint32_t end) {
    std::vector<std::uint8_t> scratch(row * 4);
    for (std::uint32_t y = begin; y < end; ++y) {
      const std::uint8_t* cur = image.pixels.data() + y * row;
      // PNG defines the row above the first as zeros.
      const std::uint8_t* prev = y == 0 ? zeros.data() : cur - row;
      filter_row(cur, prev, row, filtered.data() + y * (row + 1), scratch.data());
    }
  });
  return filtered;
}

// The zlib stream of the filtered rows: scratch too, copied into the PNG.
struct Compressed {
  Buffer bytes;
  // Bytes in use; `bytes.size` may be larger, since it can be a worst-case bound.
  std::size_t length = 0;
};

// The single-threaded way, at the fastest compressing level. The library writes the zlib header
// and checksum itself.
Result<Compressed> deflate_libdeflate(const Buffer& data, platform::BlockPool* pool) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(1), libdeflate_free_compressor);
  if (!compressor) return fail("could not allocate the compressor");
  // Passed as not whole, because the bound is normally far more than the stream fills.
  Compressed out{Buffer(libdeflate_zlib_compress_bound(compressor.get(), data.size), pool, false)};
  out.length = libdeflate_zlib_compress(compressor.get(), data.data(), data.size, out.bytes.data(), out.bytes.size);
  // The library reports output that does not fit as length 0.
  if (out.length == 0) return fail("compressed data exceeded its bound");
  return out;
}

// One band of the filtered rows as raw deflate. Every band but the last ends
// byte-aligned and not final, so the pieces concatenate into one stream.
struct Band {
  // Empty until the worker makes it, and still empty when the compressor could not start, so
  // `error` has to be checked before this is read.
  std::optional<Buffer> bytes;
  std::size_t written = 0;
  std::string error;
};

// Negative window bits ask for raw deflate without header or trailer, which `deflate_parallel`
// adds once for the whole stream. Each band starts with an empty history, so it never refers back
// into another band and can be compressed at the same time.
void deflate_band_zlib(const std::uint8_t* in, std::size_t length, bool final, Band& piece, platform::BlockPool* pool) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    piece.error = "could not start the compressor";
    return;
  }
  // Room for the worst case; a screen usually takes a tenth of it.
  piece.bytes.emplace(deflateBound(&stream, length) + 16, pool, false);
  stream.next_in = const_cast<Bytef*>(in);
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = piece.bytes->data();
  stream.avail_out = static_cast<uInt>(piece.bytes->size);
  // A sync flush closes the band with an empty stored block, ending on a byte boundary without the
  // final mark; only the last band finishes the stream.
  const int status = deflate(&stream, final ? Z_FINISH : Z_SYNC_FLUSH);
  // One call has to consume everything. Leftover input would mean missing rows, even where the
  // status looks good.
  if ((final && status != Z_STREAM_END) || (!final && status != Z_OK) || stream.avail_in != 0)
    piece.error = stream.msg ? stream.msg : "deflate failed";
  piece.written = piece.bytes->size - stream.avail_out;
  deflateEnd(&stream);
}

// The same contract as `deflate_band_zlib`, through ISA-L. The output margin of an eighth of a KiB
// per MiB exceeds the stored-block cost: 1 MiB needs 16 x 5 = 80 bytes and gets 128, with 1024
// more for the ending.
void deflate_band_isal(const std::uint8_t* in, std::size_t length, bool final, Band& piece, platform::BlockPool* pool) {
  // The stream holds its history and output staging (about 100 KB): heap, not stack.
  auto stream = std::make_unique<isal_zstream>();
  isal_deflate_init(stream.get());
  // Level 1 works in memory supplied by the caller, which must live until the deflate call below
  // returns.
  Buffer level(ISAL_DEF_LVL1_DEFAULT, nullptr);
  stream->level = 1;
  stream->level_buf = level.data();
  stream->level_buf_size = static_cast<std::uint32_t>(level.size);
  // Raw deflate, with no gzip or zlib wrapping around the band.
  stream->gzip_flag = IGZIP_DEFLATE;
  // Together with `end_of_stream` at 0 this ends the band byte-aligned and not final, so the next
  // one can be appended.
  stream->flush = FULL_FLUSH;
  stream->end_of_stream = final ? 1 : 0;
  // Incompressible input is stored: 5 bytes per 64 KiB block, plus the flush.
  piece.bytes.emplace(length + length / 8192 + 1024, pool, false);
  stream->next_in = const_cast<std::uint8_t*>(in);
  stream->avail_in = static_cast<std::uint32_t>(length);
  stream->next_out = piece.bytes->data();
  stream->avail_out = static_cast<std::uint32_t>(piece.bytes->size);
  if (isal_deflate_stateless(stream.get()) != COMP_OK || stream->avail_in != 0) piece.error = "deflate failed";
  piece.written = piece.bytes->size - stream->avail_out;
}

// One zlib stream made of independently deflated bands on several cores; the
// band checksums combine into the stream's.
Result<Compressed> deflate_parallel(const Buffer& data, std::size_t row, Deflater deflater, platform::BlockPool* pool) {
  // `row` is the filtered row here, filter byte included, so the division is exact.
  const auto rows = static_cast<std::uint32_t>(data.size / row);
  // Both deflaters count in 32-bit units: no band may come near 4 GiB in or out.
  constexpr std::size_t kMaxBand = std::size_t{1} << 29;
  // Rounds up: one byte more than 1 GiB already asks for 3 bands.
  const auto needed = static_cast<std::uint32_t>((data.size + kMaxBand - 1) / kMaxBand);
  // Where the bands end decides the file's bytes, so it follows the data
  // alone: as many bands as the most threads we ever use, however many this
  // machine reports at the moment. The same frame always gives the same file.
  const std::uint32_t wanted =
      data.size < kParallelThreshold ? 1 : std::max<std::uint32_t>(platform::kMaxBandThreads, needed);
  // With no more bands than rows, each band gets at least one row.
  const std::uint32_t bands = std::min<std::uint32_t>(wanted, rows);
  std::vector<Band> pieces(bands);
  // 1 is the Adler-32 value of no data.
  std::vector<std::uint32_t> adlers(bands, 1);
  std::vector<std::size_t> lengths(bands, 0);
  parallel_bands(bands, data.size, [&](std::uint32_t first, std::uint32_t last) {
    for (std::uint32_t b = first; b < last; ++b) {
      // Both ends use the same formula, so neighbours meet without gap or overlap: 10 rows in 4
      // bands split at 0, 2, 5, 7 and 10. The product is taken in 64 bits, as rows times bands
      // could pass 32.
      const std::size_t begin = row * (std::uint64_t{rows} * b / bands);
      const std::size_t end = row * (std::uint64_t{rows} * (b + 1) / bands);
      lengths[b] = end - begin;
      const bool final = b + 1 == bands;
      if (deflater == Deflater::ParallelIsal)
        deflate_band_isal(data.data() + begin, lengths[b], final, pieces[b], pool);
      else
        deflate_band_zlib(data.data() + begin, lengths[b], final, pieces[b], pool);
      // Taken over the uncompressed bytes and started afresh at 1, the form `adler32_combine`
      // expects.
      adlers[b] = static_cast<std::uint32_t>(libdeflate_adler32(1, data.data() + begin, lengths[b]));
    }
  });
  // Two bytes of zlib header and four of checksum.
  std::size_t total = 6;
  for (const Band& piece : pieces) {
    if (!piece.error.empty()) return fail(piece.error);
    total += piece.written;
  }
  Compressed out{Buffer(total, pool)};
  // The header announces deflate with a 32 KiB window at the fastest level; read as one number,
  // 0x7801 is a multiple of 31, as zlib demands.
  std::uint8_t* at = out.bytes.data();
  *at++ = 0x78;
  *at++ = 0x01;
  uLong adler = 1;
  for (std::uint32_t b = 0; b < bands; ++b) {
    std::memcpy(at, pieces[b].bytes->data(), pieces[b].written);
    at += pieces[b].written;
    // Combining depends on order and on the uncompressed length of the appended band, not on
    // `written`.
    adler = adler32_combine(adler, adlers[b], static_cast<z_off_t>(lengths[b]));
  }
  // zlib stores its checksum most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(adler >> shift);
  out.length = total;
  return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Scales both sides by the tighter ratio: 1920 x 1080 within 320 gives 320 x 180. Smaller images
// are enlarged too, so 100 x 50 gives 320 x 160. An empty image gives the default `Size`.
Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t bound) {
  if (width == 0 || height == 0) return {};
  const double ratio = std::min(static_cast<double>(bound) / width, static_cast<double>(bound) / height);
  auto side = [ratio](std::uint32_t v) {
    // A very thin side could round to 0, which `resize` answers with an empty image; it is kept at
    // 1 instead. 4000 x 2 within 320 gives 320 x 1.
    const double scaled = std::round(static_cast<double>(v) * ratio);
    return static_cast<std::uint32_t>(std::clamp(scaled, 1.0, 4294967295.0));
  };
  return {side(width), side(height)};
}

// An origin outside the source gives an empty image. Otherwise the size is cut to what remains, by
// subtracting rather than adding so that huge values cannot wrap: x 90 and width 50 in a source
// 100 wide leave 10.
RgbaImage crop(const RgbaImage& source, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  if (x >= source.width || y >= source.height) return out;
  out.width = std::min(width, source.width - x);
  out.height = std::min(height, source.height - y);
  const std::size_t row = std::size_t{out.width} * kChannels;
  const std::size_t source_row = std::size_t{source.width} * kChannels;
  platform::reserve_large(out.pixels, row * out.height);
  out.pixels.resize(row * out.height);
  for (std::uint32_t r = 0; r < out.height; ++r)
    std::memcpy(out.pixels.data() + r * row, source.pixels.data() + (y + r) * source_row + x * kChannels, row);
  return out;
}

RgbaImage resize(const RgbaImage& source, std::uint32_t width, std::uint32_t height, Filter filter) {
  return resize(source, Region{0, 0, source.width, source.height}, width, height, filter);
}

// The region is clamped as in `crop`, and an empty region or target gives an empty image. Weights
// see only the region, so pixels just outside it do not bleed into its edges.
RgbaImage resize(const RgbaImage& source, Region region, std::uint32_t width, std::uint32_t height, Filter filter) {
  RgbaImage out;
  if (region.x >= source.width || region.y >= source.height) return out;
  region.width = std::min(region.width, source.width - region.x);
  region.height = std::min(region.height, source.height - region.y);
  if (region.width == 0 || region.height == 0 || width == 0 || height == 0) return out;
  const Taps across = taps_for(region.width, width, filter);
  const Taps down = taps_for(region.height, height, filter);
  // The most source rows any output row reads, and therefore the number of slots each ring needs.
  const std::uint32_t window = *std::max_element(down.count.begin(), down.count.end());

  // Horizontal pass into floats (the Lanczos lobes go below 0 and above 255;
  // rounding between the passes would lose them), then vertical. Each band
  // of output rows filters the source rows it reads into a ring of its own as
  // it goes down, so no frame-sized intermediate is ever written.
  const std::size_t source_stride = std::size_t{source.width} * kChannels;
  const std::size_t region_row = std::size_t{region.width} * kChannels;
  const std::size_t mid_row = std::size_t{width} * kChannels;
  const std::uint8_t* origin =
      source.pixels.data() + std::size_t{region.y} * source_stride + std::size_t{region.x} * kChannels;
  auto filter_across = [&](std::uint32_t y, std::vector<float>& row, float* dst) {
    const std::uint8_t* in = origin + std::size_t{y} * source_stride;
    // Converts the row once, since neighbouring outputs read many of the same samples.
    for (std::size_t i = 0; i < region_row; ++i) row[i] = in[i];
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = across.weights.data() + across.offset[x];
      const float* p = row.data() + std::size_t{across.first[x]} * kChannels;
#if defined(__SSE2__)
      // One pixel's four channels in one register.
      __m128 acc = _mm_setzero_ps();
      for (std::uint32_t k = 0; k < across.count[x]; ++k, p += kChannels)
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(p)));
      _mm_storeu_ps(dst + x * kChannels, acc);
#else
      float acc[kChannels] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < across.count[x]; ++k, p += kChannels)
        for (std::size_t c = 0; c < kChannels; ++c) acc[c] += w[k] * p[c];
      for (std::size_t c = 0; c < kChannels; ++c) dst[x * kChannels + c] = acc[c];
#endif
    }
  };

  out.width = width;
  out.height = height;
  platform::reserve_large(out.pixels, mid_row * height);
  out.pixels.resize(mid_row * height);
  const std::size_t work = (std::size_t{region.height} * mid_row + std::size_t{height} * mid_row) * 16;
  // Bands share no ring, so source rows near a boundary are filtered by both sides. That costs a
  // little work but leaves the result independent of the split.
  parallel_bands(height, work, [&](std::uint32_t begin, std::uint32_t end) {
    std::vector<float> row(region_row);
    std::vector<float> ring(std::size_t{window} * mid_row);
    // -1 matches no row number, so each slot is filled before its first use.
    std::vector<std::int64_t> held(window, -1);  // the source row in each slot
    auto filtered = [&](std::uint32_t y) -> const float* {
      float* slot = ring.data() + (y % window) * mid_row;
      // Consecutive rows take different slots. With a window of 6, rows 3 to 8 sit in slots 3, 4,
      // 5, 0, 1 and 2; row 9 then replaces row 3, and later output rows reuse those still held.
      if (held[y % window] != y) {
        filter_across(y, row, slot);
        held[y % window] = y;
      }
      return slot;
    };
    std::vector<float> acc(mid_row);
    for (std::uint32_t y = begin; y < end; ++y) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      const float* w = down.weights.data() + down.offset[y];
      for (std::uint32_t k = 0; k < down.count[y]; ++k) {
        const float* src = filtered(down.first[y] + k);
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128 weight = _mm_set1_ps(w[k]);
        for (; i + 4 <= mid_row; i += 4)
          _mm_storeu_ps(acc.data() + i,
                        _mm_add_ps(_mm_loadu_ps(acc.data() + i), _mm_mul_ps(weight, _mm_loadu_ps(src + i))));
#endif
        // Does the whole row without SSE2; with it nothing is left, as a row is always a multiple
        // of four floats.
        for (; i < mid_row; ++i) acc[i] += w[k] * src[i];
      }
      std::uint8_t* dst = out.pixels.data() + y * mid_row;
      std::size_t i = 0;
#if defined(__SSE2__)
      // Round to nearest (the default mode) and saturate to 0..255.
      for (; i + 8 <= mid_row; i += 8) {
        const __m128i lo = _mm_cvtps_epi32(_mm_loadu_ps(acc.data() + i));
        const __m128i hi = _mm_cvtps_epi32(_mm_loadu_ps(acc.data() + i + 4));
        // Two saturating steps, first to signed 16 bits and then to 0..255, so overshoot ends at
        // the limits instead of wrapping.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(lo, hi), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), bytes);
      }
#endif
      // With an odd width the steps of 8 leave one pixel, which is rounded here by the same rule.
      for (; i < mid_row; ++i) dst[i] = to_byte(acc[i]);
    }
  });
  return out;
}

// `into` only lends its memory: its contents are discarded and the result is returned in it when
// it is large enough.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, Deflater deflater, platform::BlockPool* scratch,
                                             std::vector<std::uint8_t> into) {
  if (image.width == 0 || image.height == 0) return fail("image has no pixels");
  // PNG dimensions are 31-bit; the filtered rows must fit in memory arithmetic.
  constexpr std::uint32_t kMaxSide = 0x7fffffffu;
  if (image.width > kMaxSide || image.height > kMaxSide) return fail("image too large for PNG");
  const std::uint64_t row = std::uint64_t{image.width} * kChannels;
  // Divides instead of multiplying, so the test itself cannot overflow; the height is known not to
  // be 0 by now.
  if (row + 1 > std::numeric_limits<std::size_t>::max() / image.height) return fail("image too large for PNG");
  // Filtering walks the pixels by raw pointer and trusts width and height, so a mismatch has to
  // stop here.
  if (image.pixels.size() != row * image.height)
    return fail("pixel buffer holds " + std::to_string(image.pixels.size()) + " bytes, expected " +
                std::to_string(row * image.height));

  const Buffer filtered = filter_image(image, scratch);
  auto deflated = deflater == Deflater::Libdeflate
                      ? deflate_libdeflate(filtered, scratch)
                      : deflate_parallel(filtered, static_cast<std::size_t>(row + 1), deflater, scratch);
  if (!deflated) return fail(deflated.error());
  const std::span<const std::uint8_t> compressed(deflated->bytes.data(), deflated->length);

  // Signature, header, end chunk and the first data chunk's framing take 8 + 25 + 12 + 12 = 57
  // bytes, within the 64; each further data chunk adds 12. The vector therefore does not grow
  // while it is filled.
  const std::size_t length = compressed.size() + 64 + 12 * (compressed.size() / kMaxIdat);
  std::vector<std::uint8_t> png = std::move(into);
  png.clear();
  if (png.capacity() < length) {
    // Frees the buffer that is too small before reserving, so that both are not held at once.
    png = std::vector<std::uint8_t>();
    platform::reserve_large(png, length);
  }
  png.insert(png.end(), kSignature.begin(), kSignature.end());
  std::uint8_t header[13];
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(image.width >> (24 - 8 * i));
    header[4 + i] = static_cast<std::uint8_t>(image.height >> (24 - 8 * i));
  }
  header[8] = 8;   // bits per channel
  header[9] = 6;   // RGBA
  header[10] = 0;  // deflate
  header[11] = 0;  // adaptive filtering
  header[12] = 0;  // not interlaced
  put_chunk(png, "IHDR", header, sizeof header);
  // A decoder joins consecutive IDAT chunks, so the stream may be cut anywhere: 40 MiB becomes
  // chunks of 16, 16 and 8.
  for (std::size_t at = 0; at < compressed.size(); at += kMaxIdat)
    put_chunk(png, "IDAT", compressed.data() + at, std::min(kMaxIdat, compressed.size() - at));
  put_chunk(png, "IEND", nullptr, 0);
  return png;
}

// Three bytes become four characters, and a partial group still takes four: 4 bytes give (4 + 2) /
// 3 * 4 = 8 characters. Empty input gives an empty string.
std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t o = 0, i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One or two bytes are left. Missing ones count as zero bits and their characters become '=', so
  // the single byte 0x4D gives "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

}  // namespace quillory::image
