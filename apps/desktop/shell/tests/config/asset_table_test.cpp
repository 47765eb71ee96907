#include "config/asset_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_configuration.hpp"
#include "config/perfect_hash.hpp"

namespace quillory::config::testing {
const AssetTable& fixture_assets();
}

namespace {

using quillory::config::AssetTable;
using quillory::config::brotli_decompress;
using quillory::config::build_perfect_hash;

std::vector<std::string> many_keys() {
  // Shaped like the page build's output: near-identical names, one hash apart.
  std::vector<std::string> keys = {"/settings.html", "/popup.html", "/overlay.html", "/compose-history.html"};
  for (int i = 0; i < 300; ++i)
    keys.push_back("/assets/chunk-" + std::to_string(i) + "-Bx" + std::to_string(i * 7) + ".js");
  return keys;
}

AssetTable table_of(const std::vector<std::string>& keys) {
  std::vector<AssetTable::File> files;
  for (const auto& key : keys) files.push_back({key, {std::uint8_t(key.size())}, {}, {}});
  auto table = AssetTable::from_files(std::move(files), {});
  EXPECT_TRUE(table.has_value()) << table.error();
  return table ? *table : AssetTable{};
}

TEST(AssetTableIndex, FindsEveryKeyAndNothingElse) {
  auto keys = many_keys();
  AssetTable table = table_of(keys);
  ASSERT_EQ(table.size(), keys.size());
  for (const auto& key : keys) {
    const auto* asset = table.find(key);
    ASSERT_NE(asset, nullptr) << key;
    EXPECT_EQ(asset->key, key);
    EXPECT_EQ(asset->compressed[0], std::uint8_t(key.size()));
  }
  const std::vector<std::string> absent = {
      "",
      "/",
      "settings.html",
      "/settings.htm",
      "/settings.html/",
      "/Settings.html",
      "/index.html",
      std::string("/settings.html\0", 15),
      "/assets/chunk-300-Bx2100.js",
      "/assets/chunk-1-Bx7.js.map",
  };
  for (const auto& key : absent) EXPECT_EQ(table.find(key), nullptr) << key;
}

TEST(AssetTableIndex, SearchedIndexSeparatesEveryKey) {
  auto owned = many_keys();
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  auto hash = build_perfect_hash(keys);
  ASSERT_TRUE(hash.has_value());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(hash->index().candidate(keys[i]), i) << keys[i];
  // Linear in the keys, not quadratic.
  EXPECT_LE(hash->slots.size(), keys.size() * 2);
  EXPECT_LE(hash->displacements.size(), keys.size());
  EXPECT_FALSE(build_perfect_hash(std::vector<std::string_view>{"/a", "/b", "/a"}).has_value());
  auto empty = build_perfect_hash({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->index().candidate("/a"), std::nullopt);
}

TEST(AssetTableIndex, RefusesBadKeys) {
  auto duplicate = AssetTable::from_files({{"/a.js", {1}, {}, {}}, {"/a.js", {2}, {}, {}}}, {});
  EXPECT_FALSE(duplicate.has_value());
  auto relative = AssetTable::from_files({{"a.js", {1}, {}, {}}}, {});
  ASSERT_FALSE(relative.has_value());
  EXPECT_NE(relative.error().find("a.js"), std::string::npos);
}

TEST(AssetTableIndex, EmptyTableFindsNothing) {
  AssetTable table;
  EXPECT_EQ(table.find("/settings.html"), nullptr);
  EXPECT_FALSE(table.load("/settings.html").has_value());
}

// The build script writes the index with its own copy of the hash function;
// a lookup through the C++ one must land on every key it wrote.
void expect_every_key_loads(const AssetTable& table) {
  ASSERT_GT(table.size(), 0u);
  for (const auto& asset : table.assets()) {
    EXPECT_EQ(table.find(asset.key), &asset) << asset.key;
    auto bytes = table.load(asset.key);
    EXPECT_TRUE(bytes.has_value()) << asset.key << ": " << (bytes ? "" : bytes.error());
  }
}

TEST(GeneratedAssetTables, ScriptAndCodeAgreeOnTheIndex) {
  expect_every_key_loads(quillory::config::testing::fixture_assets());
  expect_every_key_loads(quillory::config::embedded_assets());
}

TEST(GeneratedAssetTables, FixtureHoldsWhatTheFolderHolds) {
  const auto& table = quillory::config::testing::fixture_assets();
  for (const char* key : {"/settings.html", "/inline.html", "/nested/index.html", "/assets/settings-fx01.js",
                          "/assets/shared-fx02.js", "/assets/shared-fx03.css", "/assets/logo-fx04.svg",
                          "/assets/font-fx05.woff2", "/assets/with space.txt", "/assets/caf\xC3\xA9.txt"})
    EXPECT_NE(table.find(key), nullptr) << key;
  auto js = table.load("/assets/shared-fx02.js");
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(std::string(js->begin(), js->end()), "export const shared = 1;\n");
}

TEST(GeneratedAssetTables, EveryWindowHasItsPage) {
  const auto& table = quillory::config::embedded_assets();
  for (auto label : quillory::config::k_window_labels) {
    std::string key = "/" + std::string(label) + ".html";
    EXPECT_NE(table.find(key), nullptr) << key;
  }
  std::size_t scripts = 0;
  for (const auto& asset : table.assets()) scripts += asset.key.ends_with(".js") ? 1 : 0;
  EXPECT_EQ(table.script_hashes().size(), scripts);
}

TEST(BrotliDecompress, RefusesDamagedStreams) {
  const auto* asset = quillory::config::testing::fixture_assets().find("/settings.html");
  ASSERT_NE(asset, nullptr);
  std::vector<std::uint8_t> good(asset->compressed.begin(), asset->compressed.end());
  ASSERT_TRUE(brotli_decompress(good).has_value());

  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"truncated", truncated},
      {"trailing bytes", trailing},
      {"not brotli", {'<', 'h', 't', 'm', 'l', '>'}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(brotli_decompress(bytes).has_value()) << name;
}

}  // namespace
