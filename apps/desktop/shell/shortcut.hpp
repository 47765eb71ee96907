#pragma once

// The two global hot keys: their accelerators (stored in "settings.json",
// with built-in defaults), registration with the global-shortcut facility,
// the last registration error of each, changing one without ever letting
// both share a key combination, and switching both off while Settings
// records a new one.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/global_shortcuts.hpp"
#include "platform/result.hpp"
#include "platform/window_layer.hpp"
#include "shortcut/accelerator.hpp"
#include "state.hpp"

namespace quillory::shortcut {

using platform::App;

enum class HotkeyKind { Capture, Compose };

// The last registration error of each kind (declared with the shared state).
using quillory::HotkeyStatus;

// "capture" / "compose": in messages, logs and the pages' arguments.
std::string_view wire_name(HotkeyKind kind);
HotkeyKind other_kind(HotkeyKind kind);
// "hotkey" / "composeHotkey" in "settings.json".
std::string_view settings_key(HotkeyKind kind);
// "ctrl+alt+r" / "ctrl+alt+e": Super-based defaults would clash with the
// desktop's own shortcuts.
std::string_view default_accelerator(HotkeyKind kind);

// The pages' `kind` argument: absent or "capture" is Capture, "compose" is
// Compose; anything else is the unknown-kind error.
Result<HotkeyKind> kind_argument(const std::optional<std::string>& kind);

// The accelerator stored for the kind, unchanged when it is a JSON string
// (even an empty or unparsable one), else the default.
std::string stored_hotkey(App& app, HotkeyKind kind);

// Parses and registers the accelerator for the kind and records the outcome
// in the shared hot-key status.
Status register_hotkey(App& app, std::string_view accelerator, HotkeyKind kind);

// What a press starts: start_capture and start_compose, and what an Escape
// pressed while the capture hot key is still down does: the capture's early
// Escape. A test may substitute them.
struct PressActions {
  std::function<Status(App&)> capture;
  std::function<Status(App&)> compose;
  std::function<void(App&)> capture_escape;
};
PressActions default_press_actions();

// The callback registered for a kind: a press starts its action (a failure
// is only logged), a release does nothing. An Escape while the capture hot
// key is held ends the capture it started; one while the compose hot key is
// held does nothing.
platform::HotkeyCallback hotkey_handler(HotkeyKind kind, PressActions actions = default_press_actions());

HotkeyStatus hotkey_status(App& app);
// {"capture": string or null, "compose": string or null}
platform::Json to_json(const HotkeyStatus& status);

// Body of set_hotkey: refuses an accelerator the other kind uses, otherwise
// re-registers both; when the new one fails, the previous one is restored.
// Does not write "settings.json" (Settings saves after a success).
Status change_hotkey(App& app, HotkeyKind kind, std::string_view accelerator);
// Releases both hot keys (while Settings records a new combination). The
// page that asked, when given, is remembered until they are resumed.
Status suspend_hotkey(App& app, std::optional<std::string> page = std::nullopt);
// Registers both stored accelerators again; the errors joined with "; ".
Status resume_hotkeys(App& app);
// Body of hotkey_key_name: what the key in the US position of `position`
// (a key name or a page's key code: "Equal", "BracketLeft", "KeyQ") is
// called on the keyboard in use, the name an accelerator gives it; nullopt
// when there is none. A page is told a dead key's position only, never
// which accent it puts on the next letter.
std::optional<std::string> key_name_in_position(App& app, std::string_view position);
// A page was lost (its web process ended) or loaded again: when it had
// switched the hot keys off, it can no longer give them back, so they are
// resumed here.
void page_lost(App& app, std::string_view page);

}  // namespace quillory::shortcut
