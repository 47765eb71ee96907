/*
 * Maps memory straight from the system in whole huge pages and recycles it through a list guarded
 * by a mutex. A block moves from the pool to its user and back, so it has one owner at a time. The
 * pool keeps no record of blocks it has lent out; one that isn't given back is unmapped by its own
 * destructor.
 */
#include "platform/large_buffer.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace quillory::platform {

LargeBlock::LargeBlock(std::size_t size, bool prefault) {
  if (size == 0) return;
  // Mapped one huge page longer, then cut to start on a huge-page boundary,
  // so that every whole huge page of it can be one.
  const std::size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  // A 3 MB request gives a length of 4 MB and maps 6 MB; if that starts 0.5 MB past a boundary,
  // 1.5 MB are cut from the front and 0.5 MB from the end.
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const std::uintptr_t tail = start + length + kHugePage - (aligned + length); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  data_ = reinterpret_cast<std::uint8_t*>(aligned);
  size_ = length;
  advise_huge_pages(data_, size_);
  if (prefault) populate(data_, size_);
}

LargeBlock::LargeBlock(LargeBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LargeBlock& LargeBlock::operator=(LargeBlock&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

LargeBlock::~LargeBlock() {
  if (data_) ::munmap(data_, size_);
}

LargeBlock BlockPool::take(std::size_t size, bool prefault) {
  {
    std::lock_guard lock(mutex_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->size() >= size && (best == kept_.end() || it->size() < best->size())) best = it;
    if (best != kept_.end()) {
      // Moved out first, so that erase unmaps nothing.
      LargeBlock block = std::move(*best);
      kept_.erase(best);
      return block;
    }
  }
  // Runs unlocked, because faulting in a large block would hold up other threads.
  return LargeBlock(size, prefault);
}

void BlockPool::give_back(LargeBlock block) {
  if (!block) return;
  std::lock_guard lock(mutex_);
  kept_.push_back(std::move(block));
}

void BlockPool::release() {
  // Outlives the locked scope, so the unmapping happens after the mutex is released.
  std::vector<LargeBlock> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(kept_);
  }
}

std::size_t BlockPool::kept_bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const LargeBlock& block : kept_) total += block.size();
  return total;
}

}  // namespace quillory::platform
