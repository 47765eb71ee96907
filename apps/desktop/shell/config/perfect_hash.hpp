#pragma once

// The asset table's index, a hash-and-displace perfect hash: a key's bucket
// comes from FNV-1a under a fixed seed, and the bucket's own seed (its
// displacement) sends it to a slot that no other key uses. The build script
// (embed_assets.mjs) builds the index with the same function; the two must
// stay byte-for-byte identical.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillory::config {

// 32-bit FNV-1a over the seed's four bytes (little-endian) and then the key.
constexpr std::uint32_t seeded_fnv1a(std::uint32_t seed, std::string_view key) {
  std::uint32_t h = 0x811c9dc5u;
  for (int i = 0; i < 4; ++i) {
    h ^= (seed >> (8 * i)) & 0xffu;
    h *= 0x01000193u;
  }
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x01000193u;
  }
  return h;
}

inline constexpr std::uint32_t k_bucket_seed = 0x9e3779b9u;

struct PerfectHashIndex {
  std::span<const std::uint32_t> displacements;  // one seed per bucket
  std::span<const std::int32_t> slots;           // key index per slot, -1 when empty

  // The only position the key can have; the caller still compares keys.
  std::optional<std::size_t> candidate(std::string_view key) const {
    if (displacements.empty() || slots.empty()) return std::nullopt;
    std::uint32_t seed = displacements[seeded_fnv1a(k_bucket_seed, key) % displacements.size()];
    std::int32_t entry = slots[seeded_fnv1a(seed, key) % slots.size()];
    if (entry < 0) return std::nullopt;
    return static_cast<std::size_t>(entry);
  }
};

struct PerfectHash {
  std::vector<std::uint32_t> displacements;
  std::vector<std::int32_t> slots;

  PerfectHashIndex index() const { return {displacements, slots}; }
};

// Builds the index of distinct keys; nullopt for duplicate keys (or keys that
// no seed separates).
std::optional<PerfectHash> build_perfect_hash(std::span<const std::string_view> keys);

}  // namespace quillory::config
