#pragma once

// Which key a hot key's key name means on the keyboard map in use, and what
// a key is called there. A name is what the key types on the current layout
// ("y", "ü", "minus", "arrowup"), so the key the user sees named is the one
// that is grabbed: with a German layout "z" is the key labelled Z, not the
// key in the US Z position. A layout that types no such character at all (a
// Cyrillic one, say) still finds letters, digits and punctuation by their
// position on a US keyboard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Xlib's display, without its headers.
struct _XDisplay;

namespace quillory::platform::linux_impl {

// An X keysym (KeySym), without Xlib's headers.
using Keysym = unsigned long;

// One key of the map: its key code, its XKB name ("AD01") and the keysyms of
// its levels in each group (group 1 first, level 1 first; 0 where none).
struct KeymapKey {
  unsigned int keycode = 0;
  std::string xkb_name;
  std::vector<std::vector<Keysym>> groups;
};

struct Keymap {
  std::vector<KeymapKey> keys;
  // XKB key aliases (alias, real name).
  std::vector<std::pair<std::string, std::string>> aliases;
};

// The key map the X server has now, with its key names and aliases; empty
// when it cannot be read. Straight from the server: Xlib's cached map may
// not have heard of a change yet.
Keymap read_keymap(::_XDisplay* display);

// True when a hot key may name the key: a known key name, one character, or
// a dead key by its keysym's name ("dead_acute").
bool known_key_name(std::string_view key);

// The key code of the key that the name means on this map: the first that
// types it without AltGr (group 1 before later groups, unshifted before
// shifted, lower key codes first), else, when no key types it at all, the
// key in its US position; nullopt otherwise.
std::optional<unsigned int> find_keycode(const Keymap& keymap, std::string_view key);

// What the key with this key code is called on this map: its digit when it
// types one (the digit row of a French layout types "&" unshifted), else
// its dead key's name when it is one ("dead_acute"), else what it types in
// group 1 unshifted, else the name of its US position; nullopt for a key
// that has none (a modifier, an unknown key).
std::optional<std::string> key_name_at(const Keymap& keymap, unsigned int keycode);

// What the key in the US position of `position` (a key name that has one:
// "equal", "bracketleft", "q", "1", ...) is called on this map, as
// key_name_at says; nullopt when the name has no position or the map no
// key there. How a key known only by where it sits (a page is told a dead
// key's position, not which accent it has) gets its name.
std::optional<std::string> key_name_in_position(const Keymap& keymap, std::string_view position);

}  // namespace quillory::platform::linux_impl
