#pragma once

// System-wide hot keys: a parsed key combination, the events it produces and
// the facility that grabs combinations for the whole desktop. Parsing the
// accelerator text is the shortcut module's job; this layer only knows keys
// by their canonical names.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

// Modifier bits of a hot key. Super is the "cmd" of the accelerators.
enum HotkeyModifier : std::uint8_t {
  kModShift = 1u << 0,
  kModControl = 1u << 1,
  kModAlt = 1u << 2,
  kModSuper = 1u << 3,
};

// One key combination. `key` is a canonical key name: what the key types on
// the keyboard's layout (a lower-case letter, a digit, another character
// such as "ü" or "<"), a dead key by its keysym's name ("dead_acute",
// "dead_circumflex"), or a name ("f5", "space", "arrowup", "minus",
// "bracketleft", "numpad7", "audiovolumeup", ...).
struct Hotkey {
  std::uint8_t modifiers = 0;
  std::string key;
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// Lost: after a keyboard change the combination could not be grabbed again
// (another program took it, or the new keyboard lacks the key); the hot key
// does nothing until Regained, which a later keyboard change can bring.
// EscapeWhileHeld: Escape was pressed between the hot key's Pressed and
// Released. The keyboard is the hot key's until its key goes up, so that
// Escape reached no window and no other grab of Escape.
enum class HotkeyState { Pressed, Released, Lost, Regained, EscapeWhileHeld };

struct HotkeyEvent {
  HotkeyState state = HotkeyState::Pressed;
  std::string error = {};  // Lost: why the grab failed
};

// Runs on the main thread.
using HotkeyCallback = std::function<void(App&, const Hotkey&, const HotkeyEvent&)>;
// A chord pressed while another program holds it, so that the press went to
// that program, with the reason a registration of it would fail with; runs
// on the main thread.
using TakenCallback = std::function<void(App&, const Hotkey&, const std::string&)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Grabs the combination for the whole desktop. The callback gets one
  // Pressed per press (a held key's auto-repeat does not press again) and one
  // Released, one EscapeWhileHeld per press of Escape in between (its
  // auto-repeat does not press again either), and Lost or Regained when a
  // keyboard change takes the grab away or gives it back. A combination another program holds, or one this program
  // already registered, is an error whose text says so.
  virtual Status register_hotkey(const Hotkey& hotkey, HotkeyCallback callback) = 0;
  // Releases every combination this program registered.
  virtual Status unregister_all() = 0;
  // Starts reporting chords pressed while another program holds them (a
  // null callback stops it). Meant for the time a new hot key is recorded:
  // such a press never reaches the recorder.
  virtual Status watch_taken(TakenCallback callback) {
    (void)callback;
    return {};
  }
  // The canonical name of the key in the US position of `position` (a key
  // name that has one: "equal", "bracketleft", "q", "1") on the keyboard in
  // use, for a key that a page knows only by where it sits; nullopt when
  // there is no such key or it has no name.
  virtual std::optional<std::string> key_name_in_position(std::string_view position) {
    (void)position;
    return std::nullopt;
  }
};

// True when the facility knows how to grab the canonical key name.
bool global_shortcut_key_supported(std::string_view key);

// The "global-shortcut" facility. It starts with nothing registered and makes
// its GlobalShortcuts reachable as app.state<GlobalShortcuts>(); without a
// usable X display every registration fails with the reason.
std::unique_ptr<Facility> make_global_shortcut_facility();

}  // namespace quillory::platform
