#pragma once

// What the window layer needs from the build-time configuration: identity,
// the windows that exist from launch, page serving and the permission checks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

struct AssetResponse {
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> content_security_policy;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> configured_windows;
  // 32x32 RGBA, used by windows without an icon of their own; may be empty.
  std::vector<std::uint8_t> default_icon_rgba;
  std::function<Result<AssetResponse>(std::string_view path)> serve_asset;
  // Facility commands ("store:get") a page in this window may call.
  std::function<Status(std::string_view command, std::string_view window_label)> check_permission;
  // The URL opener's scope (https only), for page calls and clicked links alike.
  std::function<Status(std::string_view url)> check_url;
};

}  // namespace quillory::platform
