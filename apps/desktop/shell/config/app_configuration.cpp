/*
 * Assembles the configuration that is fixed at build time and refuses to produce one from
 * malformed values. The compile definitions are gathered into a BuildSettings, whose version and
 * origins are checked before anything is built from them, because the origins are then pasted into
 * the content security policies as text. Both the production and the development policy are made
 * in every build; which one applies is decided later from the development flag. The first failed
 * check ends the work with its error, so a caller gets a complete configuration or none.
 */
#include "config/app_configuration.hpp"

#include <algorithm>
#include <cctype>

#include "config/app_version.hpp"

#ifndef QUILLORY_API_ORIGIN
#error "QUILLORY_API_ORIGIN must be defined by the build"
#endif
#ifndef QUILLORY_AUTH_ORIGIN
#error "QUILLORY_AUTH_ORIGIN must be defined by the build"
#endif
#ifndef QUILLORY_DEV_AUTH_ORIGIN
#error "QUILLORY_DEV_AUTH_ORIGIN must be defined by the build"
#endif
#ifndef QUILLORY_UPDATER_PUBKEY
#define QUILLORY_UPDATER_PUBKEY ""
#endif
#ifndef QUILLORY_DEV_BUILD
// A build that does not define this counts as a release build, and csp() then picks the production
// policy.
#define QUILLORY_DEV_BUILD 0
#endif
#ifndef QUILLORY_LOOPBACK_ORIGINS
// Left undefined, plain http origins are refused even on 127.0.0.1.
#define QUILLORY_LOOPBACK_ORIGINS 0
#endif

namespace quillory::config {
namespace {

constexpr std::string_view k_dev_url = "http://localhost:5173/";
// The local service API, the pages' development server and its live-reload socket.
constexpr std::string_view k_dev_connect_sources = "http://localhost:8787 http://localhost:5173 ws://localhost:5173";

// Covers names and IPv4 addresses only. Leaving out "@", "/", blanks and ";" is what keeps user
// info, paths and extra policy text out of an authority.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// host[:port] with a DNS name, an IPv4 address or a bracketed IPv6 address.
bool valid_authority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    // A close of 1 means empty brackets. For "[::1]:8080" close is 4, the address is "::1" and the
    // rest is ":8080".
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    if (!rest.empty()) port = rest.substr(1);
    if (!rest.empty() && port.empty()) return false;
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "::1" leaves an
    // empty host, and in "a:b:1" the port becomes "b:1", which is not all digits.
    if (auto colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return false;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return false;
  }
  // An authority without a port passes, since all_of holds for an empty range; a colon with
  // nothing after it has already failed above.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return true;
}

bool is_loopback_http_origin(std::string_view origin) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!origin.starts_with(prefix)) return false;
  std::string_view port = origin.substr(prefix.size());
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An origin goes into the policy verbatim, so anything but "https://host[:port]"
// could widen the policy (a blank adds a source, a ";" adds a directive).
Status check_https_origin(std::string_view what, std::string_view origin, bool loopback_http = false) {
  constexpr std::string_view scheme = "https://";
  if (loopback_http && is_loopback_http_origin(origin)) return {};
  if (!origin.starts_with(scheme) || !valid_authority(origin.substr(scheme.size())))
    return fail(std::string(what) + " must be an https origin such as \"https://example.com\", got \"" +
                std::string(origin) + "\"");
  return {};
}

// Looser than the origin check: http is accepted for any host, and a path may follow the
// authority.
Status check_url(std::string_view what, std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://"))
    rest = url.substr(7);
  else if (url.starts_with("https://"))
    rest = url.substr(8);
  else
    return fail(std::string(what) + " is not an http(s) URL: \"" + std::string(url) + "\"");
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (!valid_authority(authority)) return fail(std::string(what) + " has no valid host: \"" + std::string(url) + "\"");
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // be taken for a control character.
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return fail(std::string(what) + " contains a blank or control character");
  return {};
}

WindowConfig configured_window(std::string label, std::string title, Size size, std::optional<Size> min_size,
                               bool resizable) {
  WindowConfig w;
  // Has to come before the move on the next line, which leaves label unspecified.
  w.page = label + ".html";
  w.label = std::move(label);
  w.title = std::move(title);
  w.size = size;
  w.min_size = min_size;
  w.resizable = resizable;
  return w;
}

// Takes the connect-src sources as one blank-separated list. There is no script-src here:
// page_policy adds it for each served page, together with that page's hashes and nonces.
CspPolicy make_policy(std::string_view connect_sources) {
  return CspPolicy{
      {"default-src", "'self'"},         {"connect-src", connect_sources},
      {"img-src", "'self' data: blob:"}, {"style-src", "'self' 'unsafe-inline'"},
      {"object-src", "'none'"},          {"base-uri", "'none'"},
      {"frame-ancestors", "'none'"},
  };
}

}  // namespace

BuildSettings BuildSettings::compiled() {
  return BuildSettings{
      .version = std::string(app_version()),
      .api_origin = QUILLORY_API_ORIGIN,
      .auth_origin = QUILLORY_AUTH_ORIGIN,
      .dev_auth_origin = QUILLORY_DEV_AUTH_ORIGIN,
      .development = QUILLORY_DEV_BUILD != 0,
      .updater_pubkey = QUILLORY_UPDATER_PUBKEY,
      .loopback_http_origins = QUILLORY_LOOPBACK_ORIGINS != 0,
  };
}

// Searches the launch windows only, so "popup", "compose-history" and "overlay" give null. The
// pointer leads into the windows vector and is invalid once that vector is changed or destroyed.
const WindowConfig* AppConfiguration::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

Result<AppConfiguration> make_app_configuration(const BuildSettings& settings) {
  auto version = Version::parse(settings.version);
  if (!version) return fail("app version: " + version.error());
  if (auto ok = check_https_origin("the service API origin", settings.api_origin, settings.loopback_http_origins); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_https_origin("the auth origin", settings.auth_origin, settings.loopback_http_origins); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_https_origin("the development auth origin", settings.dev_auth_origin); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_url("the development server URL", k_dev_url); !ok) return std::unexpected(ok.error());

  AppConfiguration c;
  c.identity = Identity{
      .product_name = "Quillory",
      .version = std::move(*version),
      .identifier = "com.quillory.app",
      .description = "AI writing assistant",
      .authors = "",
      .package_name = "quillory-desktop",
  };

  // These five labels and the three code-built ones below are the eight in k_window_labels. A
  // window added here needs its label there as well, or the permission table grants it no
  // commands. The page name follows from the label, so "settings" loads settings.html.
  c.windows.push_back(configured_window("settings", "Quillory Settings", {560, 528}, Size{520, 420}, true));
  c.windows.push_back(configured_window("onboarding", "Welcome to Quillory", {520, 480}, std::nullopt, false));
  c.windows.push_back(configured_window("history", "History", {760, 500}, Size{640, 400}, true));
  c.windows.push_back(configured_window("feedback", "Give Feedback", {440, 432}, std::nullopt, false));
  c.windows.push_back(configured_window("report-issue", "Report Issue", {440, 440}, std::nullopt, false));

  c.popup = {"popup", "popup.html", "Quillory", Size{440, 560}};
  c.compose_history = {"compose-history", "compose-history.html", "Recent drafts", Size{260, 320}};
  c.overlay = {"overlay", "overlay.html", "Select region", std::nullopt};

  // The command channel's fallback is a script-message handler, which has no
  // origin of its own, so the custom scheme is the channel's only origin.
  std::string channel(k_command_channel_origin);
  c.production_csp = make_policy(channel + " " + settings.api_origin + " " + settings.auth_origin);
  // A development build shows the embedded pages too, which call the origins
  // this build was configured with: the local services alone would refuse
  // every generation and sign-in of theirs.
  c.development_csp = make_policy(channel + " " + std::string(k_dev_connect_sources) + " " + settings.dev_auth_origin +
                                  " " + settings.api_origin + " " + settings.auth_origin);

  c.build = BuildValues{
      .development = settings.development,
      .dev_url = std::string(k_dev_url),
      .frontend_dist = "../dist",
      .api_origin = settings.api_origin,
      .auth_origin = settings.auth_origin,
      .dev_auth_origin = settings.dev_auth_origin,
  };
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.default_window_icon = embedded_window_icon();
  // Four bytes per pixel, so a 32 by 32 icon needs 4096. Starting the product with a size_t keeps
  // the whole multiplication in that type, where a narrower one could wrap and accept a wrong
  // size.
  if (c.default_window_icon.rgba.size() != std::size_t{c.default_window_icon.width} * c.default_window_icon.height * 4)
    return fail("default window icon: pixel data does not match its size");
  c.updater_pubkey = settings.updater_pubkey;
  return c;
}

// A malformed compile definition shows up here, at run time, as an error result; the build itself
// only stops when one of the three origins is not defined.
Result<AppConfiguration> load_app_configuration() { return make_app_configuration(BuildSettings::compiled()); }

}  // namespace quillory::config
