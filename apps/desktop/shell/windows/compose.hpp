#pragma once

// The compose group: the popup in compose mode with the recent-drafts
// sidebar ("compose-history") 12 points to its left. Both are shown and
// hidden together, the sidebar follows the popup's top edge and the growth
// limit, and the group may hide itself shortly after it loses focus.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/monitors.hpp"
#include "platform/window_layer.hpp"

namespace quillory::windows {

using platform::App;

// Long enough for focus to pass between the popup and the sidebar.
inline constexpr std::chrono::milliseconds kBlurHideDelay{40};

// Shows the compose popup centred on the monitor under the pointer, with
// the sidebar when it fits on the left.
Status show_compose_popup(App& app);
// The same on a given monitor (device pixels); without one the popup stays
// where it is and the sidebar is shown beside it.
Status show_compose_popup(App& app, std::optional<platform::DeviceRect> monitor, std::uint32_t display_id,
                          double scale);

Status focus_compose_popup(App& app);
// Hides the popup and then the sidebar; a missing window counts as hidden.
void hide_compose_group(App& app);
void hide_compose_history(App& app);
// Keeps the sidebar stacked above the popup and shows it without focus.
Status show_compose_history_window(App& app, platform::Window& sidebar);
// Places and sizes the sidebar for a popup whose top-left corner is at
// (popup_x, popup_y); `height` in points.
Status set_compose_history_geometry(App& app, std::int32_t popup_x, std::int32_t popup_y, std::int32_t height,
                                    double scale);
// The sidebar page's height request, in points.
Status set_compose_history_height(App& app, std::int32_t height);
std::int32_t current_compose_history_height(App& app);
// Re-lays a visible sidebar beside the popup after the popup moved (X11
// does not move a transient window with its parent), and after either was
// moved by the window manager or came on screen.
void sync_compose_history_to_popup(App& app);
bool compose_group_has_focus(App& app);
// After a focus loss, hides the group 40 ms later unless the popup or the
// sidebar has focus again, or either was shown meanwhile; only when
// "closeOnFocusLoss" is true.
void schedule_compose_group_blur_hide(App& app);
// Called by every show of the popup or the sidebar: a focus-loss hide
// scheduled before it no longer applies.
void note_compose_group_shown();

}  // namespace quillory::windows
