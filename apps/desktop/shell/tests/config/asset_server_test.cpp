#include "config/asset_server.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config/app_configuration.hpp"
#include "config/asset_table.hpp"
#include "config/content_security_policy.hpp"

namespace quillory::config::testing {
const AssetTable& fixture_assets();
}

namespace {

using namespace quillory::config;
using quillory::config::testing::fixture_assets;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A Brotli stream of uncompressed meta-blocks, written by hand so the tests
// need no encoder: window bit, then per block ISLAST=0, four nibbles of
// MLEN-1, ISUNCOMPRESSED=1, padding, the bytes; then an empty last block.
std::vector<std::uint8_t> brotli_stored(std::string_view data) {
  std::vector<std::uint8_t> out;
  bool first = true;
  while (!data.empty()) {
    std::size_t n = std::min<std::size_t>(data.size(), 65536);
    std::uint32_t header = first ? (std::uint32_t(n - 1) << 4) | (1u << 20) : (std::uint32_t(n - 1) << 3) | (1u << 19);
    out.push_back(header & 0xff);
    out.push_back((header >> 8) & 0xff);
    out.push_back((header >> 16) & 0xff);
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data.remove_prefix(n);
    first = false;
  }
  out.push_back(first ? 0x06 : 0x03);  // ISLAST, ISLASTEMPTY (after the window bit when nothing came before)
  return out;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Directive name -> sources, as a browser reads the header.
std::map<std::string, std::vector<std::string>> parse_csp(std::string_view header) {
  std::map<std::string, std::vector<std::string>> out;
  while (!header.empty()) {
    auto end = header.find("; ");
    std::string_view part = header.substr(0, end);
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 2);
    std::vector<std::string> words;
    while (!part.empty()) {
      auto blank = part.find(' ');
      words.emplace_back(part.substr(0, blank));
      part.remove_prefix(blank == std::string_view::npos ? part.size() : blank + 1);
    }
    EXPECT_FALSE(out.contains(words.front())) << "repeated directive " << words.front();
    out[words.front()] = {words.begin() + 1, words.end()};
  }
  return out;
}

const CspPolicy& production_policy() {
  static const CspPolicy policy = [] {
    auto config = load_app_configuration();
    EXPECT_TRUE(config.has_value());
    return config->production_csp;
  }();
  return policy;
}

TEST(BrotliStoredHelper, DecodesThroughTheProductionDecoder) {
  for (std::string data : {std::string(), std::string("x"), std::string(70000, 'q')}) {
    auto decoded = brotli_decompress(brotli_stored(data));
    ASSERT_TRUE(decoded.has_value()) << data.size() << ": " << decoded.error();
    EXPECT_EQ(text_of(*decoded), data);
  }
}

TEST(ResolvePath, FindsTheAssetAPathNames) {
  struct Case {
    const char* request;
    const char* key;  // nullptr: the request fails
  };
  const Case cases[] = {
      {"/settings", "/settings.html"},
      {"/settings.html", "/settings.html"},
      {"/settings/", "/settings.html"},
      {"settings.html", "/settings.html"},
      {"/nested", "/nested/index.html"},
      {"/nested/", "/nested/index.html"},
      {"/assets/shared-fx02.js", "/assets/shared-fx02.js"},
      {"/assets/with%20space.txt", "/assets/with space.txt"},
      {"/assets/caf%C3%A9.txt", "/assets/caf\xC3\xA9.txt"},
      {"/assets/caf%c3%a9.txt", "/assets/caf\xC3\xA9.txt"},
      {"/%73ettings", "/settings.html"},
      {"/", nullptr},  // "index.html" and its fallbacks: no such page
      {"", nullptr},
      {"/index.html", nullptr},
      {"/unknown", nullptr},
      {"/settings.html/", "/settings.html"},
      {"/settings//", nullptr},
      {"/assets/../settings.html", nullptr},
      {"/assets/caf%E9.txt", nullptr},  // Latin-1 byte: a replacement character, not "é"
      {"/settings%00.html", nullptr},
      {"/SETTINGS.html", nullptr},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(fixture_assets(), c.request);
    if (c.key) {
      ASSERT_TRUE(resolved.has_value()) << c.request << ": " << resolved.error();
      EXPECT_EQ(resolved->first, c.key) << c.request;
    } else {
      ASSERT_FALSE(resolved.has_value()) << c.request << " resolved to " << resolved->first;
    }
  }
}

TEST(ResolvePath, TheThreeSpellingsServeOnePage) {
  auto a = serve(fixture_assets(), production_policy(), "/settings");
  auto b = serve(fixture_assets(), production_policy(), "/settings.html");
  auto c = serve(fixture_assets(), production_policy(), "/settings/");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->body, b->body);
  EXPECT_EQ(b->body, c->body);
  EXPECT_NE(text_of(a->body).find("<div id=\"root\"></div>"), std::string::npos);
  // The page gets its policy however it was asked for.
  EXPECT_TRUE(a->csp && c->csp);
  EXPECT_EQ(a->content_type, "text/html");
}

TEST(ResolvePath, UndecodableValueCountsAsMissing) {
  const auto* page = fixture_assets().find("/settings.html");
  ASSERT_NE(page, nullptr);
  std::vector<std::uint8_t> good(page->compressed.begin(), page->compressed.end());
  std::vector<std::uint8_t> corrupt(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // "/settings" itself is corrupt, so the ".html" fallback answers.
  auto table = AssetTable::from_files({{"/settings", corrupt, {}, {}}, {"/settings.html", good, {}, {}}}, {});
  ASSERT_TRUE(table.has_value());
  auto resolved = resolve(*table, "/settings");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->first, "/settings.html");
  auto broken = resolve(*table, "/settings.html.html");
  EXPECT_FALSE(broken.has_value());
  auto only_corrupt = AssetTable::from_files({{"/settings.html", corrupt, {}, {}}}, {});
  ASSERT_TRUE(only_corrupt.has_value());
  EXPECT_FALSE(serve(*only_corrupt, production_policy(), "/settings.html").has_value());
}

TEST(PercentDecode, InvalidUtf8BecomesReplacementCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%2Fslash", "/slash"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"%E2%82x", "\xEF\xBF\xBDx"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong "/" must not become a slash
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

TEST(ContentType, BySvgThenContentThenExtension) {
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  const std::vector<std::uint8_t> woff2 = bytes_of("wOF2\0\1\0\0rest");
  const std::vector<std::uint8_t> text = bytes_of("console.log(1)");
  struct Case {
    const char* key;
    std::vector<std::uint8_t> body;
    const char* type;
  };
  const Case cases[] = {
      {"/assets/logo.svg", bytes_of("<svg/>"), "image/svg+xml"},
      {"/assets/logo.SVG", bytes_of("<?xml version=\"1.0\"?><svg/>"), "image/svg+xml"},
      {"/assets/app.js", text, "text/javascript"},
      {"/assets/app.css", bytes_of("body{}"), "text/css"},
      {"/settings.html", bytes_of("<!doctype html>"), "text/html"},
      {"/assets/font.woff2", woff2, "font/woff2"},
      {"/assets/font.bin", woff2, "font/woff2"},  // recognisable content wins
      {"/icon.png", png, "image/png"},
      {"/data.json", bytes_of("{}"), "application/json"},
      {"/favicon.ico", bytes_of("not really an icon"), "image/vnd.microsoft.icon"},
      {"/assets/app.js.map", bytes_of("{}"), "application/json"},
      {"/LICENSE", text, "text/html"},
      {"/archive.unknown", text, "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key, c.body), c.type) << c.key;
}

TEST(ContentType, ServedAssetsCarryTheirTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/assets/shared-fx02.js", "text/javascript"}, {"/assets/shared-fx03.css", "text/css"},
      {"/assets/logo-fx04.svg", "image/svg+xml"},    {"/assets/font-fx05.woff2", "font/woff2"},
      {"/assets/with%20space.txt", "text/plain"},    {"/settings", "text/html"},
  };
  for (const auto& [path, type] : cases) {
    auto served = serve(fixture_assets(), production_policy(), path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->content_type, type) << path;
    EXPECT_EQ(served->csp.has_value(), std::string_view(type) == "text/html") << path;
  }
}

TEST(PagePolicy, ScriptSrcIsSelfAndOneHashPerScript) {
  ASSERT_FALSE(production_policy().has("script-src"));
  auto served = serve(fixture_assets(), production_policy(), "/settings.html");
  ASSERT_TRUE(served && served->csp);
  auto csp = parse_csp(*served->csp);

  // Hashes computed here from the served bytes, independently of the build script.
  std::vector<std::string> expected = {"'self'"};
  for (const char* script : {"/assets/settings-fx01.js", "/assets/shared-fx02.js"}) {
    auto body = serve(fixture_assets(), production_policy(), script);
    ASSERT_TRUE(body.has_value());
    expected.push_back(sha256_source(text_of(body->body)));
  }
  ASSERT_TRUE(csp.contains("script-src"));
  EXPECT_EQ(csp["script-src"], expected);

  // The configured directives come through unchanged.
  for (const auto& [name, sources] : production_policy().directives()) EXPECT_EQ(csp[name], sources) << name;
  EXPECT_EQ(csp.size(), production_policy().directives().size() + 1);
}

TEST(PagePolicy, InlineCodeIsAllowedByItsOwnHashOnly) {
  auto served = serve(fixture_assets(), production_policy(), "/inline.html");
  ASSERT_TRUE(served && served->csp);
  auto csp = parse_csp(*served->csp);
  const auto& script_src = csp["script-src"];
  EXPECT_EQ(script_src.front(), "'self'");
  EXPECT_EQ(std::count(script_src.begin(), script_src.end(), sha256_source("window.boot = \"inline\";")), 1);
  EXPECT_EQ(script_src.size(), 1u + fixture_assets().script_hashes().size() + 1u);
  // Inline styles are already allowed by 'unsafe-inline'; a hash beside it
  // would switch that off in browsers.
  EXPECT_EQ(csp["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"}));

  const auto* page = fixture_assets().find("/inline.html");
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->inline_style_hashes.size(), 1u);
  EXPECT_EQ(page->inline_style_hashes[0], sha256_source("body { margin: 0; }"));
  CspPolicy strict{{"default-src", "'self'"}, {"style-src", "'self'"}};
  auto strict_csp = parse_csp(page_policy(strict, fixture_assets(), *page).header_value());
  EXPECT_EQ(strict_csp["style-src"], (std::vector<std::string>{"'self'", sha256_source("body { margin: 0; }")}));
}

TEST(PagePolicy, InlineHashIsOfTheTextTheBrowserParses) {
  // The HTML parser turns CR LF and lone CR into LF before the script runs.
  const auto* page = fixture_assets().find("/crlf.html");
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->inline_script_hashes.size(), 1u);
  EXPECT_EQ(page->inline_script_hashes[0], sha256_source("first();\nsecond();\nthird();"));
  EXPECT_TRUE(fixture_assets().find("/settings.html")->inline_script_hashes.empty());
}

TEST(PagePolicy, NoncePlaceholdersGetFreshNoncesInPageAndPolicy) {
  std::string html = std::string("<script nonce=\"") + std::string(k_script_nonce_placeholder) +
                     "\">a()</script><script nonce=\"" + std::string(k_script_nonce_placeholder) + "\">b()</script>";
  auto table = AssetTable::from_files({{"/page.html", brotli_stored(html), {}, {}}}, {"'sha256-AAAA'"});
  ASSERT_TRUE(table.has_value());
  auto served = serve(*table, production_policy(), "/page.html");
  ASSERT_TRUE(served && served->csp);
  std::string body = text_of(served->body);
  EXPECT_EQ(body.find(k_script_nonce_placeholder), std::string::npos);

  auto script_src = parse_csp(*served->csp)["script-src"];
  std::vector<std::string> nonces;
  for (const auto& source : script_src)
    if (source.starts_with("'nonce-")) nonces.push_back(source.substr(7, source.size() - 8));
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
  for (const auto& nonce : nonces) EXPECT_NE(body.find("nonce=\"" + nonce + "\""), std::string::npos);
  EXPECT_EQ(script_src[0], "'self'");
  EXPECT_EQ(script_src[1], "'sha256-AAAA'");
}

TEST(PagePolicy, HashesCanBeSwitchedOff) {
  auto served = serve(fixture_assets(), production_policy(), "/settings.html", ServeOptions{.csp_hashes = false});
  ASSERT_TRUE(served && served->csp);
  EXPECT_EQ(*served->csp, production_policy().header_value());
}

}  // namespace
