#include "windows/overlay.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "config/app_configuration.hpp"
#include "platform/overlay_surface.hpp"
#include "windows/panels.hpp"

namespace quillory::windows {

namespace {

constexpr int kOverlayLevel = 1000;
constexpr std::chrono::milliseconds kReadyDelay{200};

Result<platform::WindowSettings> overlay_settings() {
  auto configuration = config::load_app_configuration();
  if (!configuration) return fail(configuration.error());
  const config::CodeBuiltWindow& w = configuration->overlay;
  const config::OverlayBuilder& b = configuration->overlay_builder;
  platform::WindowSettings s;
  s.label = w.label;
  s.page = w.page;
  s.title = w.title;
  s.inner_size = {1, 1};  // placed in device pixels right after it is built
  s.resizable = b.resizable;
  s.maximizable = false;
  s.minimizable = false;
  s.decorations = b.decorations;
  s.visible = b.visible;
  s.always_on_top = b.always_on_top;
  s.shadow = false;
  s.skip_taskbar = true;
  // Opaque black until the frozen frame is drawn: the desktop must not show through.
  s.background = platform::Rgba{b.webview_background.red, b.webview_background.green, b.webview_background.blue,
                                b.webview_background.alpha};
  return s;
}

}  // namespace

Result<platform::Window*> create_overlay(App& app, std::int32_t x, std::int32_t y, std::uint32_t width,
                                         std::uint32_t height) {
  auto settings = overlay_settings();
  if (!settings) return fail(settings.error());
  auto created = app.create_window(*settings);
  if (!created) return fail(created.error());
  platform::Window& overlay = **created;
  // Before it is ever mapped: the window manager must not place, frame or
  // stack it, so it covers the monitor exactly, panels included.
  if (auto unmanaged = platform::make_unmanaged(overlay); !unmanaged) return fail(unmanaged.error());
  if (auto floated = float_above_fullscreen(overlay, kOverlayLevel); !floated) return fail(floated.error());
  if (auto placed = set_geometry_device_px(overlay, x, y, width, height); !placed) return fail(placed.error());
  return &overlay;
}

Status init_overlay(App& app, std::function<void(App&)> ready) {
  auto overlay = create_overlay(app, 0, 0, 1, 1);
  if (!overlay) return fail(overlay.error());
  // One show and hide loads the page and maps the window once, so the first
  // capture does not pay for it.
  if (auto shown = (*overlay)->show(); !shown) return shown;
  if (auto hidden = (*overlay)->hide(); !hidden) return hidden;
  app.run_after(kReadyDelay, [&app, ready = std::move(ready)] { ready(app); });
  return {};
}

Status reveal_overlay(App& app, platform::Window& overlay, std::int32_t x, std::int32_t y, std::uint32_t width,
                      std::uint32_t height) {
  (void)app;
  if (auto shown = overlay.show(); !shown) return shown;
  log_space_state(overlay, "after show");
  // Again after mapping: a window shown for the first time may have been
  // placed before its size took effect.
  if (auto placed = set_geometry_device_px(overlay, x, y, width, height); !placed) return placed;
  if (auto focused = overlay.set_focus(); !focused) return focused;
  if (auto raised = platform::raise_and_focus(overlay); !raised) return raised;
  // Escape stays caught until the overlay goes: a window manager that hands
  // the focus back to another window late would otherwise take it away.
  log_space_state(overlay, "after focus");
  return {};
}

Status set_geometry_device_px(platform::Window& window, std::int32_t x, std::int32_t y, std::uint32_t width,
                              std::uint32_t height) {
  if (auto moved = window.set_position({x, y}); !moved) return moved;
  // A window is at least one point each way: at a scale of 2 the 1 x 1
  // pre-warm size would otherwise round to nothing and fail.
  const auto point = static_cast<std::uint32_t>(std::max(1.0, std::ceil(window.scale_factor())));
  return window.set_size({std::max(width, point), std::max(height, point)});
}

void hide_overlay(App& app) {
  platform::Window* overlay = app.window(kOverlayLabel);
  if (!overlay) return;
  platform::release_escape(*overlay);
  (void)overlay->hide();
  // Back to the size it was pre-warmed at: a monitor-sized window keeps
  // monitor-sized buffers (its backing store, the page's layers and selection
  // canvas; 33 MB each at 4K) while it waits. The next capture places it again
  // before it is shown. A hidden window is not laid out, so the size is also
  // applied to the native window and its view at once.
  (void)set_geometry_device_px(*overlay, 0, 0, 1, 1);
  (void)platform::release_hidden_surface(*overlay);
}

double notch_inset_top(std::uint32_t display_id) {
  (void)display_id;
  return 0.0;
}

}  // namespace quillory::windows
