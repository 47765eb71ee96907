#pragma once

// Helpers for the tests that run the real GTK window layer: waiting on the
// main loop, and an app whose one window shows a blank page.

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/app_builder.hpp"

namespace quillory::testing {

// Runs the main loop until `done` holds or the wait is over.
template <class F>
bool spin_until(F done, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The app's identity with `window` as its one configured window, serving
// the same blank page for every asset.
inline platform::AppContext one_window_context(const platform::WindowSettings& window) {
  platform::AppContext context;
  context.product_name = "Quillory";
  context.version = "0.0.0";
  context.identifier = "com.quillory.app";
  context.configured_windows.push_back(window);
  context.serve_asset = [](std::string_view) -> Result<platform::AssetResponse> {
    const std::string html = "<!doctype html><html><body>page</body></html>";
    return platform::AssetResponse{std::vector<std::uint8_t>(html.begin(), html.end()), "text/html", std::nullopt};
  };
  return context;
}

}  // namespace quillory::testing
