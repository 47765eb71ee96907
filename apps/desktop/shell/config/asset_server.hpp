#pragma once

// Answers the asset scheme: resolves a requested path to an embedded file,
// picks its content type and, for HTML, the Content-Security-Policy header.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.hpp"
#include "config/content_security_policy.hpp"
#include "platform/result.hpp"

namespace quillory::config {

struct ServedAsset {
  std::string key;  // the table key that answered, e.g. "/settings.html"
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> csp;  // the Content-Security-Policy header value, HTML only
};

struct ServeOptions {
  // Adds "'self'", the build's script hashes and the page's inline hashes to
  // the policy, and fills nonce placeholders.
  bool csp_hashes = true;
};

// Placeholders a page may carry; each occurrence is replaced by a fresh nonce
// that is added to "script-src" or "style-src".
inline constexpr std::string_view k_script_nonce_placeholder = "__QUILLORY_SCRIPT_NONCE__";
inline constexpr std::string_view k_style_nonce_placeholder = "__QUILLORY_STYLE_NONCE__";

// `request_path` is the path of the requested URI (no query or fragment),
// e.g. "/settings.html", "/settings", "/settings/" or "/assets/app-x.js".
Result<ServedAsset> serve(const AssetTable& table, const CspPolicy& policy, std::string_view request_path,
                          ServeOptions options = {});

// Resolves a requested path to a table key and its decompressed bytes: the
// path as given, then with ".html", then with "/index.html", then
// "index.html". Logs each fallback at debug level and a miss at error level.
Result<std::pair<std::string, std::vector<std::uint8_t>>> resolve(const AssetTable& table,
                                                                  std::string_view request_path);

// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// "image/svg+xml" for SVG; else by content, then by extension; else "text/html".
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> body);

// The policy of one HTML page: the configured one plus "script-src 'self'",
// the build's script hashes, the page's inline hashes and `nonces`.
CspPolicy page_policy(const CspPolicy& configured, const AssetTable& table, const EmbeddedAsset& page,
                      std::span<const std::string> script_nonces = {}, std::span<const std::string> style_nonces = {});

}  // namespace quillory::config
