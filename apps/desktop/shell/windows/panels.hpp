#pragma once

// The popup and the compose-history sidebar as floating panels: utility
// windows that stay above other windows on every workspace, keep out of the
// taskbar and the pager, do not take focus when they appear, and sit on a
// translucent background when a compositing manager can blend them.

#include <optional>
#include <string>
#include <string_view>

#include "platform/window_layer.hpp"

namespace quillory::windows {

using platform::App;

// Sticky on all workspaces and kept above; `level` changes the stacking
// level too (the overlay's 1000).
Status float_above_fullscreen(platform::Window& window, std::optional<int> level);

// Turn the windows into panels. A failed vibrancy is logged and the panel
// keeps a flat background; a failed conversion is returned and the window
// stays a regular one.
Status init_popup_panel(App& app, platform::Window& popup);
Status init_compose_history_panel(App& app, platform::Window& compose_history);

// Debug trace of a window's workspace state under QY_DEBUG.
void log_space_state(platform::Window& window, std::string_view stage);
// How a window floats, for the traces: "panel|sticky|above|..." and its workspace.
std::string describe_behavior(const platform::SpaceState& state);

}  // namespace quillory::windows
