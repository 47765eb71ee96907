#pragma once

// Whole-frame pixel buffers. A fresh 4K frame is 33 MB of untouched memory,
// and faulting it in 4 KB pages costs more than grabbing or encoding it (a
// hundred milliseconds on a virtual machine); asking for huge pages turns
// thousands of faults into a few dozen. The buffers are still freed to the
// system as before.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillory::platform {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks for huge pages over the part of [data, data + size) that spans whole
// ones; call it before the first byte is written.
inline void advise_huge_pages(void* data, std::size_t size) {
  if (size < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  const std::uintptr_t end = (start + size) & ~(std::uintptr_t{kHugePage} - 1);
  // Only advice: without huge pages the buffer works the same, just slower.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Makes room for `size` bytes in an empty `buffer` without touching them,
// on huge pages where it can.
inline void reserve_large(std::vector<std::uint8_t>& buffer, std::size_t size) {
  buffer.reserve(size);
  advise_huge_pages(buffer.data(), size);
}

}  // namespace quillory::platform
