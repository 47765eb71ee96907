#pragma once

// The pages' files, each compressed as one Brotli stream, found by a perfect
// hash over their paths. Values are decompressed on every request; nothing is
// cached.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/perfect_hash.hpp"
#include "platform/result.hpp"

namespace quillory::config {

struct EmbeddedAsset {
  std::string_view key;                      // path from the build output's root, beginning with "/"
  std::span<const std::uint8_t> compressed;  // one complete Brotli stream
  // Hashes of the page's inline scripts and styles ("'sha256-...'"); HTML only.
  std::span<const std::string_view> inline_script_hashes;
  std::span<const std::string_view> inline_style_hashes;
};

class AssetTable {
 public:
  // Files given by value, for tests and tools; the table builds its own index.
  struct File {
    std::string key;
    std::vector<std::uint8_t> compressed;
    std::vector<std::string> inline_script_hashes;
    std::vector<std::string> inline_style_hashes;
  };

  AssetTable() = default;
  // Over data of static storage duration, as the generated table is.
  AssetTable(std::span<const EmbeddedAsset> assets, PerfectHashIndex index,
             std::span<const std::string_view> script_hashes);

  // Fails on a key without the leading "/" or a duplicate key.
  static Result<AssetTable> from_files(std::vector<File> files, std::vector<std::string> script_hashes);

  // The entry whose key is exactly `key`, or null.
  const EmbeddedAsset* find(std::string_view key) const;

  // The decompressed bytes; a missing key and a value that fails to
  // decompress are both errors.
  Result<std::vector<std::uint8_t>> load(std::string_view key) const;

  // One "'sha256-<base64>'" per script file of the build.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  std::span<const EmbeddedAsset> assets() const { return assets_; }
  std::size_t size() const { return assets_.size(); }

 private:
  struct Storage;
  std::shared_ptr<const Storage> storage_;  // owns the data of from_files()
  std::span<const EmbeddedAsset> assets_;
  PerfectHashIndex index_;
  std::span<const std::string_view> script_hashes_;
};

// Decodes one complete Brotli stream; trailing bytes or a truncated stream
// are errors.
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

// The pages of this build, embedded from apps/desktop/dist.
const AssetTable& embedded_assets();

}  // namespace quillory::config
