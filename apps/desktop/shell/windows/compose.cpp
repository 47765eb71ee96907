#include "windows/compose.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib.hpp"
#include "windows.hpp"
#include "windows/popup.hpp"
#include "windows/popup_geometry.hpp"

namespace quillory::windows {

namespace {

using platform::DeviceRect;

std::atomic<std::uint64_t> shown_generation{0};

[[noreturn]] void missing(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

platform::Window& popup_window(App& app) {
  if (platform::Window* popup = app.window("popup")) return *popup;
  missing("popup window is created at startup");
}

platform::Window& sidebar_window(App& app) {
  if (platform::Window* sidebar = app.window("compose-history")) return *sidebar;
  missing("compose history window is created at startup");
}

struct PointerMonitor {
  DeviceRect rect;
  std::uint32_t id = 0;
  double scale = 1.0;
};

// The monitor under the pointer in device pixels, at the scale of the first
// monitor in the system's list (the one captures use too).
std::optional<PointerMonitor> monitor_under_pointer(App& app) {
  auto monitors = app.state<platform::Monitors>();
  if (!monitors) return std::nullopt;
  auto pointer = monitors->cursor_position();
  if (!pointer) return std::nullopt;
  double scale = 1.0;
  if (auto list = monitors->list(); list && !list->empty() && list->front().scale > 0) scale = list->front().scale;
  auto monitor = monitors->at_point(round_px(pointer->first / scale), round_px(pointer->second / scale));
  if (!monitor) return std::nullopt;
  return PointerMonitor{{round_px(monitor->x * scale), round_px(monitor->y * scale),
                         round_length(monitor->width * scale), round_length(monitor->height * scale)},
                        monitor->id,
                        scale};
}

// Laid out, shown, then laid out again: showing may let the window manager
// move it before our position holds.
Status show_sidebar_beside(App& app, platform::Window& sidebar, PhysicalPosition popup, double scale) {
  const std::int32_t height = current_compose_history_height(app);
  if (auto placed = set_compose_history_geometry(app, popup.x, popup.y, height, scale); !placed) return placed;
  if (auto shown = show_compose_history_window(app, sidebar); !shown) return shown;
  return set_compose_history_geometry(app, popup.x, popup.y, height, scale);
}

void hide_if_present(App& app, std::string_view label) {
  if (platform::Window* window = app.window(label)) (void)window->hide();
}

bool has_focus(platform::Window* window) {
  if (!window) return false;
  auto focused = window->is_focused();
  return focused && *focused;
}

}  // namespace

Status show_compose_popup(App& app) {
  if (auto monitor = monitor_under_pointer(app))
    return show_compose_popup(app, monitor->rect, monitor->id, monitor->scale);
  return show_compose_popup(app, std::nullopt, 0, 1.0);
}

Status show_compose_popup(App& app, std::optional<DeviceRect> monitor, std::uint32_t display_id, double scale) {
  platform::Window& popup = popup_window(app);
  platform::Window& sidebar = sidebar_window(app);
  if (auto laid = set_popup_layout(app, PopupLayout::Compact, false); !laid) return laid;

  if (!monitor) {
    auto position = popup.outer_position();
    if (!position) return fail(position.error());
    if (auto shown = show_sidebar_beside(app, sidebar, *position, scale); !shown) return shown;
    return show_popup_window(popup);
  }

  const DeviceRect visible = visible_monitor_rect(app, *monitor, display_id, scale);
  arm_popup_growth(app, visible.y, static_cast<std::int32_t>(std::min<std::uint32_t>(visible.height, INT32_MAX)),
                   scale);
  const ComposePlacement placement = place_compose(visible, scale);
  if (auto moved = popup.set_position(placement.position); !moved) return moved;
  if (placement.sidebar_fits) {
    if (auto shown = show_sidebar_beside(app, sidebar, placement.position, scale); !shown) return shown;
  } else {
    hide_compose_history(app);
  }
  return reveal_popup_at(popup, placement.position.x, placement.position.y);
}

Status focus_compose_popup(App& app) { return show_popup_window(popup_window(app)); }

void hide_compose_group(App& app) {
  hide_if_present(app, "popup");
  hide_if_present(app, "compose-history");
  // The popup is done with: what the capture before it hid comes back, and
  // the application the popup returns to keeps the keyboard.
  restore_hidden_by_capture(app, false);
}

void hide_compose_history(App& app) { hide_if_present(app, "compose-history"); }

Status show_compose_history_window(App& app, platform::Window& sidebar) {
  platform::Window& popup = popup_window(app);
  // Stacked above the popup like a child; the window manager does not move
  // it with the popup, which sync_compose_history_to_popup makes up for.
  if (sidebar.transient_for() != &popup) {
    if (auto attached = sidebar.set_transient_for(&popup); !attached) return attached;
  }
  note_compose_group_shown();
  if (sidebar.is_panel()) return sidebar.show_inactive();
  return sidebar.show();
}

Status set_compose_history_geometry(App& app, std::int32_t popup_x, std::int32_t popup_y, std::int32_t height,
                                    double scale) {
  platform::Window& sidebar = sidebar_window(app);
  const SidebarFrame frame = sidebar_frame({popup_x, popup_y}, height, scale, popup_growth_limit(app));
  if (auto moved = sidebar.set_position(frame.position); !moved) return moved;
  return sidebar.set_size(frame.size);
}

Status set_compose_history_height(App& app, std::int32_t height) {
  platform::Window& popup = popup_window(app);
  auto position = popup.outer_position();
  if (!position) return fail(position.error());
  return set_compose_history_geometry(app, position->x, position->y, height, popup.scale_factor());
}

std::int32_t current_compose_history_height(App& app) {
  platform::Window* sidebar = app.window("compose-history");
  if (!sidebar) return kSidebarMinHeight;
  auto inner = sidebar->inner_size();
  if (!inner) return kSidebarMinHeight;
  return sidebar_height(inner->height, sidebar->scale_factor());
}

void sync_compose_history_to_popup(App& app) {
  platform::Window* sidebar = app.window("compose-history");
  platform::Window* popup = app.window("popup");
  if (!sidebar || !popup) return;
  auto visible = sidebar->is_visible();
  if (!visible || !*visible) return;
  // A hidden popup's position is wherever the window manager left it; the
  // popup coming on screen re-lays the sidebar then.
  auto popup_visible = popup->is_visible();
  if (!popup_visible || !*popup_visible) return;
  auto position = popup->outer_position();
  if (!position) return;
  (void)set_compose_history_geometry(app, position->x, position->y, current_compose_history_height(app),
                                     popup->scale_factor());
}

bool compose_group_has_focus(App& app) {
  return has_focus(app.window("popup")) || has_focus(app.window("compose-history"));
}

void schedule_compose_group_blur_hide(App& app) {
  auto settings = open_settings(app);
  if (!settings) return;
  auto enabled = (*settings)->get("closeOnFocusLoss");
  if (!enabled || *enabled != platform::Json(true)) return;
  // Each focus loss waits on its own; focus that moved within the group
  // meanwhile keeps it open. A group shown again during the wait is a new
  // appearance whose focus may still be on its way: the old loss does not
  // hide it.
  const std::uint64_t shown = shown_generation.load();
  app.run_after(kBlurHideDelay, [&app, shown] {
    if (shown_generation.load() != shown) return;
    if (!compose_group_has_focus(app)) hide_compose_group(app);
  });
}

void note_compose_group_shown() { shown_generation.fetch_add(1); }

}  // namespace quillory::windows
