#pragma once

// Splits the large image steps of a capture (pixel conversion, filtering,
// deflating, resampling) over the machine's cores.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quillory::platform {

inline constexpr unsigned kMaxBandThreads = 8;
// Below this many bytes of work per call a second thread costs more than it saves.
inline constexpr std::size_t kParallelThreshold = std::size_t{1} << 20;

inline unsigned band_threads() { return std::min(kMaxBandThreads, std::max(1u, std::thread::hardware_concurrency())); }

// Runs fn(begin, end) over [0, count) in contiguous bands, one per thread.
// A thread that cannot be started leaves its band to the calling thread.
template <class F>
void parallel_bands(std::uint32_t count, std::size_t bytes_of_work, F&& fn) {
  unsigned threads = band_threads();
  if (bytes_of_work < kParallelThreshold) threads = 1;
  threads = std::min<unsigned>(threads, std::max<std::uint32_t>(1, count));
  if (threads <= 1) {
    fn(std::uint32_t{0}, count);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> inline_bands;
  for (unsigned t = 1; t < threads; ++t) {
    const auto begin = static_cast<std::uint32_t>(std::uint64_t{count} * t / threads);
    const auto end = static_cast<std::uint32_t>(std::uint64_t{count} * (t + 1) / threads);
    try {
      workers.emplace_back([&fn, begin, end] { fn(begin, end); });
    } catch (const std::system_error&) {
      inline_bands.emplace_back(begin, end);
    }
  }
  fn(std::uint32_t{0}, static_cast<std::uint32_t>(count / threads));
  for (auto [begin, end] : inline_bands) fn(begin, end);
  for (auto& worker : workers) worker.join();
}

}  // namespace quillory::platform
