#pragma once

// The two permissions the pages ask about, in their X11 meaning, and the
// medium hint drawn from the application in front.
//
// Accessibility (needed for the synthesised paste) is held when the X server
// offers the XTEST extension; Screen Recording (needed for a capture) is held
// when the X display can be opened. X11 asks the user for neither, so the
// request commands answer the same as the status commands and the "open
// settings" commands have no settings pane to open.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::permissions {

using platform::App;

bool accessibility_granted(App& app);
bool request_accessibility(App& app);
bool screen_recording_granted(App& app);
bool request_screen_recording(App& app);
// Log what would grant the permission and answer success: there is nothing to open.
Status open_accessibility_settings(App& app);
Status open_screen_recording_settings(App& app);

// The hint for a lower-case application name: "slack", "email", "dm", or
// none; browsers first, so a browser showing a chat gives none.
std::optional<std::string> medium_hint_for_name(std::string_view lowered_name);

// The hint for the application in front, judged by its WM_CLASS (class and
// instance names); none for this program itself or when nothing is in front.
std::optional<std::string> foreground_medium_hint(App& app);

}  // namespace quillory::permissions
