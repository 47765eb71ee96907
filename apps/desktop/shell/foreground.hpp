#pragma once

// Focus return: which application was in front before a capture or a
// compose session, bringing it back when the popup is dismissed, and pasting
// the copied reply into it.

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/foreground.hpp"
#include "platform/window_layer.hpp"
#include "state.hpp"

namespace quillory::foreground {

using platform::App;

// The remembered application's window, beside its process id in
// AppState::previous_app_pid; both are written and taken together.
struct PreviousWindow {
  Slot<std::optional<platform::TopLevelWindow>> window;
};

// The paste follows the activation by this much, so that the window manager
// has handed the application the focus.
inline constexpr std::chrono::milliseconds kPasteDelay{120};
// A slow window manager gets this much longer before the paste is dropped.
inline constexpr std::chrono::milliseconds kPasteGrace{400};

// Records the window in front (with its process id when it names one), or
// nothing when it is this program's or there is none; the record is always
// replaced.
void remember_frontmost_app(App& app);

// Takes the record and asks for that window to become active: true when it
// still exists and was asked, false when nothing was recorded or it is gone.
bool activate_previous_app(App& app);

// The chord that pastes the clipboard in this window, by its WM_CLASS:
// Control+Shift+V in terminal emulators (Control+V there is quoted insert in
// the shell and block selection in vim), Shift+Insert in xterm and rxvt,
// which paste the PRIMARY selection with it, Control+V everywhere else.
platform::PasteChord paste_chord_for(std::string_view res_class, std::string_view res_name);

// Activates the recorded application and, only when that worked, types its
// paste chord into it kPasteDelay later from a thread of its own, provided
// the keyboard focus is then in that very window; otherwise the text just
// stays on the clipboard. For a Shift+Insert application the clipboard's
// text is lent to the PRIMARY selection first, which gets the user's own
// selection (followed since remember_frontmost_app) back after the paste.
void refocus_previous_app_and_paste(App& app);

// Body of the hide_popup command: hides the compose group, then returns to
// the previous application, pasting when asked, allowed by "pasteOnCopy"
// (only the JSON value false forbids it) and possible (key synthesis).
void hide_popup(App& app, bool paste);

}  // namespace quillory::foreground
