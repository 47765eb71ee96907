/*
 * Builds and searches a table of Brotli-compressed files addressed by path. from_files() moves its
 * input into one shared Storage, derives views, a perfect hash and the entries from it, and hands
 * the table spans into that block; the public constructor keeps spans to data held elsewhere. A
 * lookup asks the hash for one position, checks its range and compares the key. load() adds
 * decompression to that lookup and turns both kinds of failure into an error text naming the key.
 */
#include "config/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <set>

namespace quillory::config {

// The strings and bytes live in `files` and `script_hashes`; the view vectors and `assets` only
// point into them. Copies of a table share this block through the shared_ptr, so it must not
// change once from_files() has returned.
struct AssetTable::Storage {
  std::vector<File> files;
  std::vector<std::vector<std::string_view>> script_views;
  std::vector<std::vector<std::string_view>> style_views;
  std::vector<EmbeddedAsset> assets;
  PerfectHash hash;
  std::vector<std::string> script_hashes;
  std::vector<std::string_view> script_hash_views;
};

namespace {

// No page comes near this; it bounds what a corrupt value can make us allocate.
constexpr std::size_t k_max_decompressed = std::size_t{256} << 20;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

std::vector<std::string_view> views_of(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

}  // namespace

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return fail("brotli: out of memory");
  std::vector<std::uint8_t> out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    // The first round offers 64 KiB and later ones as much as is already there, so a full buffer
    // grows from 64 to 128 to 256 KiB and the copying stays linear in the output size.
    std::size_t chunk = std::max<std::size_t>(out.size(), 64 * 1024);
    std::size_t used = out.size();
    out.resize(used + chunk);
    std::size_t available_out = chunk;
    // Computed anew each round because resize() may have moved the buffer.
    std::uint8_t* next_out = out.data() + used;
    auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Cuts off the part of the chunk the decoder left unused, so out.size() is the true output
    // length in the cases below.
    out.resize(used + chunk - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return fail("brotli: bytes after the end of the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        if (out.size() > k_max_decompressed) return fail("brotli: decompressed size exceeds the limit");
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The first call already had the whole input, so a request for more means the stream is
        // cut short. Empty input ends here too.
        return fail("brotli: truncated stream");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return fail(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

AssetTable::AssetTable(std::span<const EmbeddedAsset> assets, PerfectHashIndex index,
                       std::span<const std::string_view> script_hashes)
    : assets_(assets), index_(index), script_hashes_(script_hashes) {}

Result<AssetTable> AssetTable::from_files(std::vector<File> files, std::vector<std::string> script_hashes) {
  auto storage = std::make_shared<Storage>();
  storage->files = std::move(files);
  storage->script_hashes = std::move(script_hashes);
  storage->script_hash_views = views_of(storage->script_hashes);

  std::vector<std::string_view> keys;
  for (const auto& file : storage->files) {
    if (!file.key.starts_with('/')) return fail("asset key \"" + file.key + "\" does not begin with \"/\"");
    keys.push_back(file.key);
  }
  // A set drops repeats, so a smaller size reveals a duplicate. build_perfect_hash() refuses
  // duplicates as well, but its nullopt could not tell the caller which problem it was.
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size())
    return fail("asset keys are not unique");
  auto hash = build_perfect_hash(keys);
  if (!hash) return fail("no perfect hash separates the asset keys");
  storage->hash = std::move(*hash);

  // Views are taken only after every vector has its final size: the
  // EmbeddedAsset spans point into them.
  storage->script_views.reserve(storage->files.size());
  storage->style_views.reserve(storage->files.size());
  for (const auto& file : storage->files) {
    storage->script_views.push_back(views_of(file.inline_script_hashes));
    storage->style_views.push_back(views_of(file.inline_style_hashes));
  }
  // Entries are added in the order of `files`, the same order as `keys`. The hash stores positions
  // in `keys`, so they serve as positions in `assets` too.
  for (std::size_t i = 0; i < storage->files.size(); ++i) {
    const auto& file = storage->files[i];
    storage->assets.push_back(
        EmbeddedAsset{file.key, file.compressed, storage->script_views[i], storage->style_views[i]});
  }

  // The table's spans are taken after the last push_back() on `assets`, since a reallocation would
  // leave them dangling. Moving the shared_ptr next does not move the Storage they point into.
  AssetTable table(storage->assets, storage->hash.index(), storage->script_hash_views);
  table.storage_ = std::move(storage);
  return table;
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  // An unknown key can also hash to an occupied slot, so a candidate proves nothing until the full
  // keys are compared.
  auto candidate = index_.candidate(key);
  if (!candidate || *candidate >= assets_.size()) return nullptr;
  const EmbeddedAsset& asset = assets_[*candidate];
  return asset.key == key ? &asset : nullptr;
}

Result<std::vector<std::uint8_t>> AssetTable::load(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (!asset) return fail("no asset \"" + std::string(key) + "\"");
  auto bytes = brotli_decompress(asset->compressed);
  if (!bytes) return fail("asset \"" + std::string(key) + "\" is corrupt: " + bytes.error());
  return bytes;
}

}  // namespace quillory::config
