/*
 * Searches for the seeds and slots that let PerfectHashIndex::candidate() find a key with two hash
 * computations. place() tries one table size, and build_perfect_hash() doubles the slots until an
 * attempt succeeds or the size bound is passed.
 */
#include "config/perfect_hash.hpp"

#include <algorithm>
#include <numeric>
#include <set>

namespace quillory::config {
namespace {

constexpr std::uint32_t k_max_displacement = 1u << 20;

// Places every bucket, largest first, or gives up when one finds no seed.
std::optional<PerfectHash> place(std::span<const std::string_view> keys, std::size_t bucket_count,
                                 std::size_t slot_count) {
  std::vector<std::vector<std::int32_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < keys.size(); ++i)
    buckets[seeded_fnv1a(k_bucket_seed, keys[i]) % bucket_count].push_back(static_cast<std::int32_t>(i));
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  // Large buckets need several free slots under one seed, which is easiest while the table is
  // empty. The stable sort makes the order, and so the index, depend on the input alone.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  PerfectHash hash{std::vector<std::uint32_t>(bucket_count, 0), std::vector<std::int32_t>(slot_count, -1)};
  std::vector<std::size_t> taken;
  for (std::size_t b : order) {
    // Sizes only fall from here, so the remaining buckets are empty too and keep seed 0.
    if (buckets[b].empty()) break;
    bool placed = false;
    for (std::uint32_t seed = 0; seed < k_max_displacement && !placed; ++seed) {
      // `taken` holds this trial's slots, which catches two keys of one bucket meeting.
      // `hash.slots` is written only after every key fits, so a failed seed leaves nothing to
      // undo.
      taken.clear();
      placed = true;
      for (std::int32_t key : buckets[b]) {
        std::size_t slot = seeded_fnv1a(seed, keys[static_cast<std::size_t>(key)]) % slot_count;
        if (hash.slots[slot] >= 0 || std::find(taken.begin(), taken.end(), slot) != taken.end()) {
          placed = false;
          break;
        }
        taken.push_back(slot);
      }
      if (placed) {
        hash.displacements[b] = seed;
        for (std::size_t i = 0; i < taken.size(); ++i) hash.slots[taken[i]] = buckets[b][i];
      }
    }
    if (!placed) return std::nullopt;
  }
  return hash;
}

}  // namespace

std::optional<PerfectHash> build_perfect_hash(std::span<const std::string_view> keys) {
  // Equal keys hash alike under every seed, so no search could separate them.
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
  // About three keys a bucket and a fifth of the slots spare keep the seed
  // search short; the table stays linear in the number of keys.
  std::size_t buckets = std::max<std::size_t>(1, (keys.size() + 2) / 3);
  // Ten keys give 4 buckets and 12 slots at first. No keys give one bucket and one slot holding
  // -1, so each lookup finds nothing.
  for (std::size_t slots = std::max<std::size_t>(1, keys.size() + keys.size() / 4); slots <= (std::size_t{1} << 24);
       slots *= 2)
    if (auto hash = place(keys, buckets, slots)) return hash;
  return std::nullopt;
}

}  // namespace quillory::config
