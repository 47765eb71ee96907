#pragma once

// The loopback receiver for the browser's sign-in redirect. A page starts it
// with the ports it may use; it listens on 127.0.0.1 only (never on another
// interface), answers the browser's redirect with the page's landing HTML,
// tells the page the URL the browser was sent to, and stops after that first
// notification. Nothing listens until a page asks.
//
// Events to the window that started the receiver:
//   "oauth://url"          the full redirect URL, e.g. "http://127.0.0.1:51737/?code=..."
//   "oauth://invalid-url"  the reason the request could not be read as a URL
//
// The redirect URL carries the authorisation code: it is handed to the page
// and never written to the log.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/window_layer.hpp"

namespace quillory::platform {

inline constexpr std::string_view k_oauth_url_event = "oauth://url";
inline constexpr std::string_view k_oauth_invalid_url_event = "oauth://invalid-url";

// What the receiver makes of one request head: the redirect URL, an invalid
// URL with its reason, or a request to answer without notifying (a favicon
// probe, a method other than GET).
struct RedirectRequest {
  enum class Kind { Redirect, InvalidUrl, Ignored };
  Kind kind = Kind::Ignored;
  std::string text;  // the URL (Redirect) or the reason (InvalidUrl)
};

// Reads the request line of an HTTP request head received on `port`.
RedirectRequest read_redirect_request(std::string_view head, std::uint16_t port);

class OAuthReceiver final : public Facility {
 public:
  OAuthReceiver();
  ~OAuthReceiver() override;
  OAuthReceiver(const OAuthReceiver&) = delete;
  OAuthReceiver& operator=(const OAuthReceiver&) = delete;

  std::string_view name() const override { return "oauth"; }
  Status start(App&) override { return {}; }
  // "start" {ports: [int], response?: text} → the port listened on;
  // "cancel" {port} → null.
  std::optional<Result<Json>> handle(App& app, std::string_view op, const Json& args,
                                     const std::string& window) override;

  // Listens on the first port of `ports` that is free and returns it.
  Result<std::uint16_t> listen(App& app, const std::vector<std::uint16_t>& ports, std::string response,
                               std::string window);
  // Stops the listener on `port`; a port with no listener (or one that has
  // already notified) is not an error.
  void cancel(std::uint16_t port);

 private:
  class Listener;
  std::mutex mutex_;
  std::unordered_map<std::uint16_t, std::unique_ptr<Listener>> listeners_;
};

}  // namespace quillory::platform
