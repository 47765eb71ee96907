#pragma once

// Whole-frame pixel buffers. A fresh 4K frame is 33 MB of untouched memory,
// and faulting it in 4 KB pages costs more than grabbing or encoding it (a
// hundred milliseconds on a virtual machine, whose host backs a page only
// when it is first touched); asking for huge pages turns thousands of faults
// into a few dozen. Memory that is kept costs no faults at all: the capture
// path keeps its scratch blocks in a pool while captures follow each other
// and returns them once it has been idle for a while.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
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

// Faults [data, data + size) in with one call instead of one fault per page
// as the bytes are first written. Only advice: a kernel without it leaves
// the pages to be faulted in on use.
inline void populate(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  const auto start = reinterpret_cast<std::uintptr_t>(data) & ~std::uintptr_t{4095};
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + size;
  if (size > 0) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

// Makes room for `size` bytes in an empty `buffer`, on huge pages where it
// can, faulted in at once.
inline void reserve_large(std::vector<std::uint8_t>& buffer, std::size_t size) {
  buffer.reserve(size);
  advise_huge_pages(buffer.data(), size);
  populate(buffer.data(), size);
}

// One private anonymous mapping on huge-page boundaries, faulted in when it
// is made if its user writes all of it (`prefault`); a block sized for the
// worst case and mostly left unwritten (a deflated band's) is faulted in only
// where it is written. Its bytes are left as they are: a kept block holds
// what its last user wrote.
class LargeBlock {
 public:
  LargeBlock() = default;
  // Throws std::bad_alloc when the system has no room, as `new` would.
  explicit LargeBlock(std::size_t size, bool prefault = true);
  LargeBlock(LargeBlock&& other) noexcept;
  LargeBlock& operator=(LargeBlock&& other) noexcept;
  LargeBlock(const LargeBlock&) = delete;
  LargeBlock& operator=(const LargeBlock&) = delete;
  ~LargeBlock();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Blocks handed back by their last user, kept for the next one to take.
// Safe to use from several threads.
class BlockPool {
 public:
  // The smallest kept block of at least `size` bytes, or a fresh one.
  LargeBlock take(std::size_t size, bool prefault = true);
  void give_back(LargeBlock block);
  // Returns every kept block to the system.
  void release();
  std::size_t kept_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LargeBlock> kept_;
};

}  // namespace quillory::platform
