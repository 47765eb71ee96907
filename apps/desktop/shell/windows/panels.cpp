/*
 * Gives windows their floating behaviour and traces the result. The popup and the sidebar share
 * one conversion path that tries a translucent background first and then makes the window a panel.
 * Any window, the overlay included, can be made sticky and raised through a separate call. The
 * traces read the window's space state back from the platform and render it as one line of text.
 */
#include "windows/panels.hpp"

#include "platform/log.hpp"

namespace quillory::windows {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::windows";
constexpr double kCornerRadius = 12.0;

bool tracing() { return log::debug_env() && log::enabled(log::Level::Debug); }

// The window-event handler already delivers every move and focus loss of
// these windows; the conversion adds no listener of its own, so each report
// reaches the compose group exactly once.
Status init_panel(platform::Window& window, std::string_view name) {
  // A failed vibrancy costs only looks, so it is logged and the conversion goes on; only the
  // result of make_panel reaches the caller.
  if (auto vibrant = window.set_vibrancy(kCornerRadius); !vibrant)
    log::warn(kTarget, "{} vibrancy failed (flat background fallback): {}", name, vibrant.error());
  return window.make_panel();
}

}  // namespace

// A sticky panel on workspace 2 reads "panel|sticky workspace=2". The workspace part is left out
// when the state carries none.
std::string describe_behavior(const platform::SpaceState& state) {
  std::string flags;
  auto add = [&flags](bool on, std::string_view flag) {
    if (!on) return;
    if (!flags.empty()) flags += '|';
    flags += flag;
  };
  add(state.panel, "panel");
  add(state.sticky, "sticky");
  add(state.above, "above");
  add(state.below, "below");
  add(state.skip_taskbar, "skip-taskbar");
  add(state.skip_pager, "skip-pager");
  // Filled in before the workspace is appended, so a window with no flags on workspace 0 reads
  // "none workspace=0".
  if (flags.empty()) flags = "none";
  if (state.workspace)
    flags += *state.workspace == 0xFFFFFFFFu ? std::string(" workspace=all")
                                             : " workspace=" + std::to_string(*state.workspace);
  return flags;
}

Status float_above_fullscreen(platform::Window& window, std::optional<int> level) {
  if (tracing()) {
    if (auto before = window.space_state())
      log::debug(kTarget, "[spaces] {} behavior before: {}", window.label(), describe_behavior(*before));
  }
  // Stickiness comes first, and its failure returns before the stacking is touched.
  if (auto sticky = window.set_sticky(true); !sticky) return sticky;
  if (level) return window.set_level(*level);
  return window.set_always_on_top(true);
}

Status init_popup_panel([[maybe_unused]] App& app, platform::Window& popup) { return init_panel(popup, "popup"); }

Status init_compose_history_panel([[maybe_unused]] App& app, platform::Window& compose_history) {
  return init_panel(compose_history, "compose history");
}

void log_space_state(platform::Window& window, std::string_view stage) {
  if (!log::debug_env()) return;
  auto state = window.space_state();
  // A window that is not realized yet writes no trace line.
  if (!state || !state->realized) return;
  if (!log::enabled(log::Level::Debug)) return;
  log::debug(kTarget, "[spaces] {} {}: behavior={} level={} visible={} key={} onActiveSpace={}", window.label(), stage,
             describe_behavior(*state), state->level, state->visible, state->focused, state->on_current_workspace);
}

}  // namespace quillory::windows
