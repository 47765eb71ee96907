/*
 * Vets a URL and hands it to the desktop's default handler. The checks are layered: open_url runs
 * check_openable_url before it launches, and UrlOpener::handle asks scope_ before it calls
 * open_url, so a page's URL has to pass both. The first refusal ends the request, and its reason
 * goes back to the caller.
 */
#include "platform/linux/url_opener.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <array>
#include <memory>
#include <string>

namespace quillory::platform {

namespace {

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
  void operator()(char* text) const { g_free(text); }
};

constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "mailto", "tel"};

}  // namespace

Status check_openable_url(std::string_view url) {
  if (url.empty()) return fail("cannot open an empty URL");
  for (char c : url) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under 0x20; as
    // unsigned it is 195 and passes. This loop also refuses an embedded NUL, so the c_str() calls
    // below see the whole text.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return fail("cannot open a URL with spaces or control characters");
  }
  std::string text(url);
  std::unique_ptr<char, GFree> scheme(g_uri_parse_scheme(text.c_str()));
  if (!scheme) return fail(fmt::format("cannot open {:?}: not an absolute URL", url));
  std::string lower(scheme.get());
  // Schemes ignore case, so "HTTPS" has to match; the ASCII version does not depend on the locale.
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  for (std::string_view allowed : kSchemes) {
    if (lower == allowed) {
      GError* raw = nullptr;
      // The full syntax check comes after the scheme match, so a disallowed scheme is reported as
      // such even when the rest is malformed.
      if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, &raw)) {
        std::unique_ptr<GError, GErrorFree> error(raw);
        return fail(fmt::format("cannot open {:?}: {}", url, error ? error->message : "not a valid URL"));
      }
      return {};
    }
  }
  return fail(fmt::format("cannot open {:?}: the scheme {:?} is not allowed", url, lower));
}

Status open_url(std::string_view url) {
  if (auto ok = check_openable_url(url); !ok) return ok;
  std::string text(url);
  GError* raw = nullptr;
  // GIO hands the URI to the handler as one argv element; no shell parses it.
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw)) {
    std::unique_ptr<GError, GErrorFree> error(raw);
    return fail(fmt::format("failed to open URL: {}", error ? error->message : "unknown error"));
  }
  // Success means the launch was accepted, not that the handler showed anything.
  return {};
}

std::optional<Result<Json>> UrlOpener::handle(App&, std::string_view op, const Json& args, const std::string&) {
  // nullopt says the operation is not ours, unlike a failure, which answers it.
  if (op != "open_url") return std::nullopt;
  if (!args.is_object()) return fail("opener arguments must be an object");
  auto url = args.find("url");
  if (url == args.end() || !url->is_string()) return fail("url must be a string");
  const auto& text = url->get_ref<const std::string&>();
  // With no scope set, pages can open nothing.
  if (!scope_) return fail("opening URLs from pages is not allowed");
  if (auto allowed = scope_(text); !allowed) return fail(allowed.error());
  if (auto opened = open_url(text); !opened) return fail(opened.error());
  return Json(nullptr);
}

}  // namespace quillory::platform
