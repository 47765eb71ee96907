#pragma once

// The configuration fixed when Quillory is built: identity, the windows that
// exist from launch, the content security policies, build values and icons.
// Nothing here changes at run time; the user's choices live in settings.json.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/content_security_policy.hpp"
#include "config/version.hpp"
#include "config/window_icon.hpp"
#include "platform/result.hpp"

namespace quillory::config {

// Every window label that exists in this build; the permission table grants
// its commands to these and no others.
inline constexpr std::array<std::string_view, 8> k_window_labels = {
    "settings", "feedback", "onboarding", "history", "report-issue", "popup", "compose-history", "overlay",
};

struct Size {
  int width = 0;  // logical points
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A window that exists from launch. Fields not listed take the window layer's
// default (no fixed position, no maximum size, theme follows the system).
struct WindowConfig {
  std::string label;
  std::string page;  // asset path without the leading "/", e.g. "settings.html"
  std::string title;
  Size size;
  std::optional<Size> min_size;
  bool resizable = true;
  bool closable = true;  // the shell turns a close into a hide
  bool maximizable = false;
  bool minimizable = false;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool shadow = true;
  bool visible = false;  // shown by the shell's commands and the tray
  bool center = true;
  bool focused = true;
  bool focusable = true;
  bool file_drop = true;  // the web view's file drag-and-drop handling
};

// A window the shell builds in code; its builder lives with the window layer.
struct CodeBuiltWindow {
  std::string label;
  std::string page;
  std::string title;
  std::optional<Size> size;  // none for the overlay: sized in device pixels per capture
};

// Builder settings of the region-select overlay. The opaque black background
// keeps the desktop from showing through before the frozen frame is drawn.
struct OverlayBuilder {
  bool resizable = false;
  bool decorations = false;
  bool visible = false;
  bool always_on_top = true;
  Rgba window_background{0, 0, 0, 255};
  Rgba webview_background{0, 0, 0, 255};
};

struct Identity {
  std::string product_name;
  Version version;
  std::string identifier;  // names the per-application data and log directories
  std::string description;
  std::string authors;
  std::string package_name;
};

struct BuildValues {
  bool development = false;  // serve the embedded pages under the development policy
  std::string dev_url;
  std::string frontend_dist;  // relative to the shell's directory
  std::string api_origin;
  std::string auth_origin;      // the hosted auth backend of release builds
  std::string dev_auth_origin;  // the auth backend of development builds
};

struct AppConfiguration {
  Identity identity;
  std::vector<WindowConfig> windows;  // created at launch, in this order
  CodeBuiltWindow popup;
  CodeBuiltWindow compose_history;
  CodeBuiltWindow overlay;
  OverlayBuilder overlay_builder;
  CspPolicy production_csp;
  CspPolicy development_csp;
  bool csp_hashes = true;  // add script hashes (and nonces) to each served page's policy
  BuildValues build;
  std::vector<std::string> bundle_icons;
  WindowIcon default_window_icon;
  std::string updater_pubkey;  // empty: this build carries no update key

  // The policy pages run under in this build.
  const CspPolicy& csp() const { return build.development ? development_csp : production_csp; }
  const WindowConfig* window(std::string_view label) const;
};

// The values chosen when the shell was built (compile definitions).
struct BuildSettings {
  std::string version;
  std::string api_origin;
  std::string auth_origin;
  std::string dev_auth_origin;
  bool development = false;
  std::string updater_pubkey;
  // Test builds talk to local stand-ins of the service and the sign-in
  // backend, which serve plain http on 127.0.0.1 only.
  bool loopback_http_origins = false;

  static BuildSettings compiled();
};

// Builds and checks the configuration: the version must be a semantic version,
// every origin an https origin without path (or http://127.0.0.1:<port> when
// the settings allow loopback origins), the development URL a URL.
Result<AppConfiguration> make_app_configuration(const BuildSettings& settings);

// The configuration of this build.
Result<AppConfiguration> load_app_configuration();

// The origin a page reaches the shell's command channel through.
inline constexpr std::string_view k_command_channel_origin = "ipc://localhost";

}  // namespace quillory::config
