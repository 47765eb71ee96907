#pragma once

// Accelerator texts: "ctrl+alt+r" parsed into a hot key, a hot key written
// back as the recorder in Settings writes it, and either shown as the user
// sees it there ("Ctrl+Alt+R").

#include <string>
#include <string_view>

#include "platform/global_shortcuts.hpp"
#include "platform/result.hpp"

namespace quillory::shortcut {

// Parses an accelerator: modifier names and one key name joined by "+",
// case-insensitive, spaces around names ignored. Modifiers: ctrl/control,
// alt/option, shift, cmd/command/super/meta (Super), cmdorctrl (Control).
// Keys: letters, digits, f1-f24, named keys ("space", "arrowup", "minus",
// "bracketleft", "numpad7", ...), older key-code spellings ("keyr",
// "digit1"), short forms ("up", "esc", "return", "-", "[", ...) and any
// other single character a keyboard types ("ü", "<", "$"). A key that types
// text needs ctrl, alt or cmd with it.
Result<platform::Hotkey> parse_accelerator(std::string_view accelerator);

// The canonical form of one key name as the parser reads it: lower case,
// with short spellings and key-code names made the recorder's ("KeyQ" is
// "q", "Digit1" "1", "BracketLeft" "bracketleft", "up" "arrowup").
std::string canonical_key_name(std::string_view name);

// The accelerator of a hot key, modifiers in the recorder's order:
// "cmd+ctrl+alt+shift+" then the key's name.
std::string accelerator_text(const platform::Hotkey& hotkey);

// How Settings shows an accelerator off macOS: "ctrl+alt+y" is "Ctrl+Alt+Y",
// "super+space" is "Super+Space", "ctrl+alt+ü" is "Ctrl+Alt+Ü". A text with
// no names comes back unchanged.
std::string display_accelerator(std::string_view accelerator);

}  // namespace quillory::shortcut
