/*
 * Sizes, places and shows the popup, and keeps the compose-history sidebar lined up with it. Size
 * changes end in apply_popup_size, which also re-lays a visible sidebar. A shared generation
 * counter lets a new size request cancel an animation still in progress. Placing the popup near a
 * selection records a growth limit in AppState, which later content-height requests and the
 * sidebar's geometry read back.
 */
#include "windows/popup.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "platform/log.hpp"
#include "state.hpp"
#include "windows/compose.hpp"
#include "windows/panels.hpp"

namespace quillory::windows {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::windows";

// Shared by all size requests; an animation keeps the value it started with and is stale once the
// two differ.
std::atomic<std::uint64_t> resize_generation{0};

// fetch_add returns the value before the increment, so the one added gives the caller its own
// generation: from 4 the counter goes to 5 and 5 is returned.
std::uint64_t next_generation() { return resize_generation.fetch_add(1) + 1; }

// The popup is built at start-up; asking for it earlier is a programming error.
platform::Window& popup_window(App& app, const char* missing = "popup window is created at startup") {
  if (platform::Window* popup = app.window("popup")) return *popup;
  std::fprintf(stderr, "%s\n", missing);
  std::abort();
}

// Shared read-only by all steps of one animation. The start size stays fixed, so each step is
// computed from the same two ends and not from what the previous step left on screen. The popup is
// borrowed, not owned.
struct ResizeAnimation {
  platform::Window* popup;
  std::uint64_t generation;
  double width, height;  // points, where the animation started
  PointSize target;
};

// One main-loop timer per step: each step checks the generation before it
// touches the window, so a newer size request silences every later step.
void schedule_resize_step(App& app, std::shared_ptr<const ResizeAnimation> animation, int k) {
  app.run_after(kResizeStepInterval, [&app, animation = std::move(animation), k] {
    if (resize_generation.load() != animation->generation) return;
    const PointSize size = resize_step(animation->width, animation->height, animation->target, k);
    (void)apply_popup_size(app, *animation->popup, size.width, size.height);
    // The next timer is set only after this step has run, so at most one is pending per animation.
    // Steps run from 1 to kResizeSteps, and a stale step returns above without setting another.
    if (k < kResizeSteps) schedule_resize_step(app, animation, k + 1);
  });
}

// A plain cast could turn a huge height negative: 4294967295 becomes 2147483647 here, not -1.
std::int32_t clamp_height(std::uint32_t height) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(height, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::uint64_t popup_resize_generation() { return resize_generation.load(); }

Status set_popup_layout(App& app, PopupLayout layout, bool animated) {
  platform::Window& popup = popup_window(app);
  // Taken before anything that can fail, so a running animation stops even when this request then
  // returns an error.
  const std::uint64_t generation = next_generation();
  const PointSize target = layout_size(layout);
  auto inner = popup.inner_size();
  if (!inner) return fail(inner.error());
  const double scale = popup.scale_factor();
  if (!animated) return apply_popup_size(app, popup, target.width, target.height);

  // The window reports device pixels while the layout sizes are points: 1360 pixels at a scale of
  // 2 are 680 points.
  const double width = inner->width / scale;
  const double height = inner->height / scale;
  // Already at the target, so there is nothing to animate; one direct call still re-lays a visible
  // sidebar.
  if (close_to(width, height, target)) return apply_popup_size(app, popup, target.width, target.height);
  schedule_resize_step(
      app, std::make_shared<const ResizeAnimation>(ResizeAnimation{&popup, generation, width, height, target}), 1);
  // Success here means only that the first step is scheduled; errors inside the steps are dropped.
  return {};
}

Status apply_popup_size(App& app, platform::Window& popup, std::int32_t width, std::int32_t height) {
  auto position = popup.outer_position();
  if (!position) return fail(position.error());
  const double scale = popup.scale_factor();
  if (auto moved = popup.set_position(*position); !moved) return moved;
  if (auto sized = popup.set_size(device_size(width, height, scale)); !sized) return sized;
  if (platform::Window* sidebar = app.window("compose-history")) {
    auto visible = sidebar->is_visible();
    // A failed visibility query counts as hidden, and a hidden sidebar is left alone. It is laid
    // out again when it is shown.
    if (visible && *visible)
      return set_compose_history_geometry(app, position->x, position->y, current_compose_history_height(app), scale);
  }
  return {};
}

Status set_popup_content_height(App& app, std::int32_t height) {
  platform::Window& popup = popup_window(app);
  next_generation();  // stops a running animation
  auto inner = popup.inner_size();
  if (!inner) return fail(inner.error());
  const double scale = popup.scale_factor();
  auto position = popup.outer_position();
  if (!position) return fail(position.error());

  // Empty until a placement has armed it, or when there is no AppState.
  const auto limit = popup_growth_limit(app);
  const ContentHeight fitted = content_height(height, limit, position->y, scale);
  if (log::debug_env() && log::enabled(log::Level::Debug)) {
    log::debug(kTarget, "[popup] content height: requested={} applied={} max={} y={} limit={} hint={}", height,
               fitted.applied, fitted.maximum, position->y, limit ? std::to_string(*limit) : std::string("none"),
               std::max(fitted.applied, kPopupDefaultMaxHeight));
  }
  // The current width is converted back to points and kept, so only the height follows the
  // content. If an animation was just stopped, this is the width it had reached.
  return apply_popup_size(app, popup, trunc_px(inner->width / scale), fitted.applied);
}

Status set_popup_compose_height(App& app, std::int32_t height) {
  platform::Window& popup = popup_window(app);
  next_generation();
  return apply_popup_size(app, popup, kComposeWidth, compose_height(height));
}

void arm_popup_growth(App& app, std::int32_t visible_y, std::int32_t visible_height, double scale) {
  auto state = app.state<AppState>();
  if (!state) return;
  *state->popup_growth_limit.lock() = growth_limit(visible_y, visible_height, scale);
}

std::optional<std::int32_t> popup_growth_limit(App& app) {
  auto state = app.state<AppState>();
  if (!state) return std::nullopt;
  return *state->popup_growth_limit.lock();
}

// Each lookup that fails falls back to the whole monitor, so callers always get a usable rectangle
// and no error.
DeviceRect visible_monitor_rect(App& app, DeviceRect monitor, std::uint32_t display_id, double scale) {
  if (!app.on_main_thread()) return monitor;
  auto monitors = app.state<platform::Monitors>();
  if (!monitors) return monitor;
  auto list = monitors->list();
  if (!list) return monitor;
  auto found = std::find_if(list->begin(), list->end(), [&](const auto& m) { return m.id == display_id; });
  if (found == list->end()) return monitor;
  auto area = monitors->work_area(*found);
  if (!area) return monitor;
  // The facility's own device-pixel frame of that monitor, to measure how far
  // panels reach into it; the insets then apply to the caller's rectangle.
  const DeviceRect own{round_px(found->x * found->scale), round_px(found->y * found->scale),
                       round_length(found->width * found->scale), round_length(found->height * found->scale)};
  // Two scales are in play: the insets are measured at the facility's scale for this monitor,
  // while the caller's rectangle may use another, as monitor_under_pointer does with the first
  // monitor's scale.
  return inset_rect(monitor, work_area_insets(own, *area, found->scale), scale);
}

Status show_popup_near_rect(App& app, DeviceRect selection, DeviceRect monitor, double scale,
                            std::uint32_t monitor_id) {
  hide_compose_history(app);
  platform::Window& popup = popup_window(app, "popup window is defined in the application configuration");
  // Not animated, so the popup has been asked to take its full size before it is placed and no
  // later step resizes it.
  if (auto laid = set_popup_layout(app, PopupLayout::Expanded, false); !laid) return laid;
  const DeviceRect visible = visible_monitor_rect(app, monitor, monitor_id, scale);
  // Armed from the same visible area the placement uses, and before the popup is shown, so a
  // height request from the page meets the limit of this monitor.
  arm_popup_growth(app, visible.y, clamp_height(visible.height), scale);
  const Placement placement = place_beside(selection, visible, scale);
  return reveal_popup_at(popup, placement.position.x, placement.position.y);
}

Status reveal_popup_at(platform::Window& popup, std::int32_t x, std::int32_t y) {
  // Moved before it is shown, so that it does not first appear at its previous place.
  if (auto moved = popup.set_position({x, y}); !moved) return moved;
  if (auto shown = show_popup_window(popup); !shown) return shown;
  log_space_state(popup, "after show");
  // Mapping may let the window manager place it elsewhere; ask again.
  if (auto moved = popup.set_position({x, y}); !moved) return moved;
  log_space_state(popup, "after focus");
  return {};
}

// The shown count goes up before the show itself, so a focus-loss hide scheduled earlier no longer
// applies, even if the show then fails.
Status show_popup_window(platform::Window& popup) {
  // Panel or plain window alike: show it, then ask for focus explicitly,
  // since a panel does not take focus when it appears.
  note_compose_group_shown();
  if (auto shown = popup.show(); !shown) return shown;
  return popup.set_focus();
}

Status show_popup_in_place(App& app) {
  hide_compose_history(app);
  if (auto laid = set_popup_layout(app, PopupLayout::Expanded, false); !laid) return laid;
  return restore_popup_in_place(app);
}

Status restore_popup_in_place(App& app) {
  platform::Window& popup = popup_window(app);
  auto inner = popup.inner_size();
  if (!inner) return fail(inner.error());
  // No layout is stored; the popup's present width alone decides whether the sidebar belongs
  // beside it.
  if (is_compose_width(inner->width, popup.scale_factor())) {
    auto position = popup.outer_position();
    if (!position) return fail(position.error());
    // The sidebar is placed while the popup may still be hidden, using the position the popup
    // reports now.
    if (auto placed = set_compose_history_geometry(app, position->x, position->y, current_compose_history_height(app),
                                                   popup.scale_factor());
        !placed)
      return placed;
    if (platform::Window* sidebar = app.window("compose-history")) {
      if (auto shown = show_compose_history_window(app, *sidebar); !shown) return shown;
    }
  }
  // Shown after the sidebar, so the popup is the last to ask for focus and ends up with the
  // keyboard.
  if (auto shown = show_popup_window(popup); !shown) return shown;
  log_space_state(popup, "after show");
  log_space_state(popup, "after focus");
  return {};
}

}  // namespace quillory::windows
