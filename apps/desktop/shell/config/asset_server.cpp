/*
 * Serves the embedded pages and their assets from a table of compressed entries. A request path is
 * decoded and tried against a short list of keys, the first entry that decompresses becomes the
 * body, and its content type is judged from its bytes and its extension. HTML pages also get a
 * content security policy: with hashes enabled, nonce placeholders in the body are replaced first,
 * and the policy is then extended with those same nonces and the page's hashes. Body and policy
 * therefore belong together, and neither may be reused with the result of another call.
 */
#include "config/asset_server.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "platform/log.hpp"

namespace quillory::config {
namespace {

constexpr std::string_view k_log_target = "quillory_desktop_lib::assets";
constexpr std::string_view k_replacement = "\xEF\xBF\xBD";  // U+FFFD

// Request paths come from pages; keep them on one printable log line.
std::string loggable(std::string_view text) {
  // A newline comes out as the four characters \x0a. Bytes from 0x80 up pass unchanged, which
  // keeps UTF-8 text readable.
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each maximal ill-formed subsequence with one U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Narrowing the second byte is enough to exclude overlong forms, surrogates and values past
    // U+10FFFF; later bytes always range over 0x80 to 0xBF. Lead bytes that can never start a
    // sequence, such as 0xC0 or a stray continuation byte, take the last branch.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c == 0xE0) {
      length = 3, low = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      length = 3;
    } else if (c == 0xED) {
      length = 3, high = 0x9F;  // no surrogates
    } else if (c == 0xF0) {
      length = 4, low = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      length = 4;
    } else if (c == 0xF4) {
      length = 4, high = 0x8F;  // nothing past U+10FFFF
    } else {
      out += k_replacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < length && i + j < bytes.size(); ++j) {
      auto d = static_cast<unsigned char>(bytes[i + j]);
      if (d < (j == 1 ? low : 0x80) || d > (j == 1 ? high : 0xBF)) break;
    }
    if (j == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += k_replacement;
    }
    // Skips only the bytes that fitted, so the one that broke the sequence is examined again. E2
    // 82 41 stops with j at 2, giving one U+FFFD and then "A". j is at least 1, so the loop moves
    // forward.
    i += j;
  }
  return out;
}

// Looks only behind the last slash, so a dot in a directory name is not taken for an extension:
// "/a.b/c" has none. The result is lower case, as the comparisons in content_type_for and
// by_extension need.
std::string lower_extension(std::string_view key) {
  auto slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return ext;
}

bool starts_with(std::span<const std::uint8_t> body, std::string_view magic, std::size_t offset = 0) {
  // Guards the iterator arithmetic below: a body shorter than offset plus magic is simply no
  // match.
  if (body.size() < offset + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// Formats whose first bytes say what they are.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> body) {
  using namespace std::string_view_literals;
  // The sv suffix is needed for the magics that contain zero bytes. As a plain literal, "\0asm"
  // would convert to an empty view, and an empty magic matches every body.
  if (starts_with(body, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(body, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with(body, "GIF87a"sv) || starts_with(body, "GIF89a"sv)) return "image/gif";
  if (starts_with(body, "RIFF"sv) && starts_with(body, "WEBP"sv, 8)) return "image/webp";
  if (starts_with(body, "wOF2"sv)) return "font/woff2";
  if (starts_with(body, "wOFF"sv)) return "font/woff";
  if (starts_with(body, "\0asm"sv)) return "application/wasm";
  if (starts_with(body, "%PDF-"sv)) return "application/pdf";
  // These four bytes are a weak signature, so a minimum length is asked for as well.
  if (starts_with(body, "\x00\x00\x01\x00"sv) && body.size() >= 22) return "image/vnd.microsoft.icon";
  return std::nullopt;
}

// Expects a lower-case extension without its dot. "svg" is absent because content_type_for settles
// it beforehand.
std::optional<std::string_view> by_extension(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> table = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"xml", "application/xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  }};
  for (const auto& [e, type] : table)
    if (e == ext) return type;
  return std::nullopt;
}

// Four 32-bit words of eight hex digits each make 32 digits, or 128 bits. The device is
// thread_local, so threads share no generator state.
std::string new_nonce() {
  static thread_local std::random_device device;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = device();
    for (int b = 0; b < 8; ++b, word >>= 4) out += hex[word & 0xf];
  }
  return out;
}

// Replaces each placeholder occurrence with its own nonce.
std::vector<std::string> fill_nonces(std::vector<std::uint8_t>& body, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::string text(body.begin(), body.end());
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    nonces.push_back(new_nonce());
    text.replace(at, placeholder.size(), nonces.back());
    // Continues behind the inserted nonce, so new text is never searched. The placeholder must not
    // be empty: an empty one would be found at every position and the loop would not end.
    at += nonces.back().size();
  }
  // The body is written back only after a replacement, and its size may change then.
  if (!nonces.empty()) body.assign(text.begin(), text.end());
  return nonces;
}

// Compares whole source tokens, quotes included; a directive the policy lacks counts as not having
// the source.
bool has_source(const CspPolicy& policy, std::string_view directive, std::string_view source) {
  const auto* list = policy.sources(directive);
  return list && std::find(list->begin(), list->end(), source) != list->end();
}

}  // namespace

// Unescapes to bytes first and repairs UTF-8 afterwards, because one character may span several
// escapes: "%C3%A9" has to become two bytes before it can be read as one letter.
std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape is kept as written, so "100%" and "%zz" come through
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return utf8_lossy(bytes);
}

Result<std::pair<std::string, std::vector<std::uint8_t>>> resolve(const AssetTable& table,
                                                                  std::string_view request_path) {
  std::string_view trimmed = request_path;
  // Done before decoding, so only a literal slash is dropped and an encoded "%2F" at the end stays
  // part of the name.
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = percent_decode_lossy(trimmed);
  if (path.empty())
    path = "index.html";
  else if (path.starts_with('/'))
    path.erase(0, 1);

  // For "/settings" the tries are /settings, /settings.html, /settings/index.html and /index.html.
  // The last one makes an unknown path end at the start page, so the call fails only if that page
  // is missing or does not decompress too. The returned key is the one that matched, not the one
  // requested.
  const std::array<std::string, 4> keys = {path, path + ".html", path + "/index.html", "index.html"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string key = "/" + keys[i];
    if (const EmbeddedAsset* asset = table.find(key)) {
      auto bytes = brotli_decompress(asset->compressed);
      if (bytes) return std::pair{std::move(key), std::move(*bytes)};
      // A value that does not decode is treated as absent.
      log::warn(k_log_target, "asset `{}` does not decompress: {}", loggable(key), bytes.error());
    }
    if (i + 1 < keys.size())
      log::debug(k_log_target, "asset `{}` not found; fallback to {}", loggable(keys[i]), loggable(keys[i + 1]));
  }
  log::error(k_log_target, "asset `{}` not found; no fallback left", loggable(path));
  return fail("asset not found: " + loggable(request_path));
}

std::string content_type_for(std::string_view key, std::span<const std::uint8_t> body) {
  std::string ext = lower_extension(key);
  // Must stay ahead of the other steps: neither the signatures nor the extension table know SVG,
  // so it would otherwise be sent as text/html.
  if (ext == "svg") return "image/svg+xml";
  // Content outranks the name: PNG data stored under a .jpg key is served as image/png.
  if (auto type = sniff(body)) return std::string(*type);
  if (auto type = by_extension(ext)) return std::string(*type);
  return "text/html";
}

CspPolicy page_policy(const CspPolicy& configured, const AssetTable& table, const EmbeddedAsset& page,
                      std::span<const std::string> script_nonces, std::span<const std::string> style_nonces) {
  CspPolicy policy = configured;
  // Once script-src exists, browsers no longer fall back to default-src for scripts, so 'self' has
  // to be repeated or the page's own script files would be blocked.
  policy.add_source("script-src", "'self'");
  for (auto hash : table.script_hashes()) policy.add_source("script-src", hash);
  for (auto hash : page.inline_script_hashes) policy.add_source("script-src", hash);
  for (const auto& nonce : script_nonces) policy.add_source("script-src", "'nonce-" + nonce + "'");

  // A hash or nonce in a list that has 'unsafe-inline' makes browsers ignore
  // 'unsafe-inline', which would block every style attribute; inline styles
  // are already allowed there.
  bool styles_to_add = !page.inline_style_hashes.empty() || !style_nonces.empty();
  if (styles_to_add && !has_source(configured, "style-src", "'unsafe-inline'")) {
    policy.add_source("style-src", "'self'");
    for (auto hash : page.inline_style_hashes) policy.add_source("style-src", hash);
    for (const auto& nonce : style_nonces) policy.add_source("style-src", "'nonce-" + nonce + "'");
  }
  return policy;
}

// Only keys ending in ".html" get a policy, judged by the resolved key, so a request for
// "/settings" that resolves to /settings.html has one too. Other assets leave csp untouched.
Result<ServedAsset> serve(const AssetTable& table, const CspPolicy& policy, std::string_view request_path,
                          ServeOptions options) {
  auto resolved = resolve(table, request_path);
  if (!resolved) return std::unexpected(resolved.error());
  ServedAsset out;
  out.key = std::move(resolved->first);
  out.body = std::move(resolved->second);
  out.content_type = content_type_for(out.key, out.body);
  if (out.key.ends_with(".html")) {
    if (options.csp_hashes) {
      // The nonces have to be placed before the policy is built, since the header must list
      // exactly those now in the body.
      auto script_nonces = fill_nonces(out.body, k_script_nonce_placeholder);
      auto style_nonces = fill_nonces(out.body, k_style_nonce_placeholder);
      // Not null here: resolve() returned this key because the same table holds it.
      const EmbeddedAsset* page = table.find(out.key);
      out.csp = page_policy(policy, table, *page, script_nonces, style_nonces).header_value();
    } else {
      out.csp = policy.header_value();
    }
  }
  return out;
}

}  // namespace quillory::config
