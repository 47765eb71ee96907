/*
 * Turns hot-key text such as "Ctrl + Alt + R" into a platform::Hotkey, and back into canonical
 * text or text to show. Parsing is strict: it splits at the plus signs, trims and lowers the
 * names, brings aliases to one spelling and then checks the modifiers and the key. Two spellings
 * of one combination so give the same modifiers and key, which change_hotkey needs to find a
 * clash. Display is lenient and checks nothing against the supported keys, because error messages
 * also show texts that were refused. No state is kept between calls.
 */
#include "shortcut/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "platform/utf8.hpp"

namespace quillory::shortcut {

namespace {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  // The inner cast matters where char is signed: a byte of a non-ASCII letter would be negative,
  // and tolower is undefined for that.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// The result is a view into the argument and lives no longer than its text; a blank text gives an
// empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Expects a name already in lower case. The result also serves to tell modifiers from keys, since
// nullopt means the name is no modifier.
std::optional<std::uint8_t> modifier_bit(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 11> modifiers = {{
      {"ctrl", platform::kModControl},
      {"control", platform::kModControl},
      {"cmdorctrl", platform::kModControl},
      {"commandorcontrol", platform::kModControl},
      {"alt", platform::kModAlt},
      {"option", platform::kModAlt},
      {"shift", platform::kModShift},
      {"cmd", platform::kModSuper},
      {"command", platform::kModSuper},
      {"super", platform::kModSuper},
      {"meta", platform::kModSuper},
  }};
  for (const auto& [modifier, bit] : modifiers)
    if (modifier == name) return bit;
  return std::nullopt;
}

// Short spellings and older key-code names of keys whose canonical name is
// the recorder's.
std::string canonical_key(std::string_view name) {
  // Page key codes arrive here in lower case: "KeyQ" as "keyq", which gives "q". The size test
  // also keeps the index in range.
  if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z') return std::string(1, name[3]);
  if (name.size() == 6 && name.starts_with("digit") && name[5] >= '0' && name[5] <= '9') return std::string(1, name[5]);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> aliases = {{
      {"up", "arrowup"},
      {"down", "arrowdown"},
      {"left", "arrowleft"},
      {"right", "arrowright"},
      {"return", "enter"},
      {"esc", "escape"},
      {"del", "delete"},
      {"ins", "insert"},
      {"print", "printscreen"},
      {"menu", "contextmenu"},
      {"volumemute", "audiovolumemute"},
      {"volumeup", "audiovolumeup"},
      {"volumedown", "audiovolumedown"},
      {"-", "minus"},
      {"=", "equal"},
      {"[", "bracketleft"},
      {"]", "bracketright"},
      {"\\", "backslash"},
      {";", "semicolon"},
      {"'", "quote"},
      {",", "comma"},
      {".", "period"},
      {"/", "slash"},
      {"`", "backquote"},
      {"pgup", "pageup"},
      {"pgdn", "pagedown"},
  }};
  for (const auto& [alias, canonical] : aliases)
    if (alias == name) return std::string(canonical);
  // An unknown name passes through unchanged; parse_accelerator then asks the platform whether
  // such a key is supported.
  return std::string(name);
}

// Keys that type nothing may stand alone: grabbing a letter or Space without
// ctrl, alt or cmd would take it away from every program on the desktop.
bool may_stand_alone(std::string_view key) {
  // Takes "f5" and "f12" but not the letter "f", which has no digits after it. The number's range
  // is not looked at here.
  if (key.size() >= 2 && key[0] == 'f' &&
      std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  for (std::string_view prefix : {"audio", "media", "browser", "launch"})
    if (key.starts_with(prefix)) return true;
  for (std::string_view name : {"printscreen", "pause", "eject", "power", "sleep", "wakeup", "help"})
    if (key == name) return true;
  return false;
}

std::string invalid(std::string_view accelerator, std::string_view reason) {
  return "invalid hotkey " + in_quotes(accelerator) + ": " + std::string(reason);
}

// Skips empty names where parse_accelerator refuses them, so "ctrl++r" still gives "ctrl" and "r"
// to show. A text of plus signs and blanks gives an empty list.
std::vector<std::string> names_of(std::string_view accelerator) {
  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    const auto plus = accelerator.find('+', start);
    // For the last name the length is npos, which substr takes as everything up to the end.
    const auto part = trim(accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (!part.empty()) names.push_back(lower_ascii(part));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return names;
}

// The capital of a letter that keyboards type as one key, where it is one
// character too (Latin, Greek, Cyrillic); others stay as they are ("ß").
char32_t capital(char32_t c) {
  // The capital lies 0x20 lower: é (0xe9) becomes É (0xc9). 0xf7 is the division sign and has no
  // capital.
  if ((c >= 'a' && c <= 'z') || (c >= 0xe0 && c <= 0xfe && c != 0xf7)) return c - 0x20;
  // These four have their capitals outside the regular offsets, so each is mapped by hand.
  if (c == 0xff) return 0x178;
  if (c == 0xb5) return 0x39c;
  if (c == 0x131) return 'I';
  if (c == 0x17f) return 'S';
  // Latin Extended-A pairs: capital first, except in the two runs where the small letter comes first.
  const bool odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e);
  // ā (0x101) is odd and goes to 0x100, while ĺ (0x13a), in a run with odd capitals, is even and
  // goes to 0x139. The three codes left out have no partner next to them.
  if (c >= 0x100 && c <= 0x17e && c != 0x130 && c != 0x138 && c != 0x149)
    return (c % 2 == (odd_capitals ? 0u : 1u)) ? c - 1 : c;
  // Final sigma (0x3c2) is kept out because 0x20 lower lies an unassigned code; it shares its
  // capital with the ordinary sigma.
  if (c >= 0x3b1 && c <= 0x3c9 && c != 0x3c2) return c - 0x20;
  if (c == 0x3c2) return 0x3a3;
  if (c >= 0x430 && c <= 0x44f) return c - 0x20;
  if (c >= 0x450 && c <= 0x45f) return c - 0x50;
  return c;
}

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// A dead key is shown by the accent it puts on the next letter, as its key
// shows it: "dead_acute" is "´". Settings shows the same marks.
std::string dead_key_display(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> marks = {{
      {"grave", "`"},
      {"acute", "´"},
      {"circumflex", "^"},
      {"tilde", "~"},
      {"macron", "¯"},
      {"breve", "˘"},
      {"abovedot", "˙"},
      {"diaeresis", "¨"},
      {"abovering", "˚"},
      {"doubleacute", "˝"},
      {"caron", "ˇ"},
      {"cedilla", "¸"},
      {"ogonek", "˛"},
  }};
  // The caller has made sure of the prefix and of at least one character after it.
  const std::string_view accent = key.substr(std::string_view("dead_").size());
  for (const auto& [name, mark] : marks)
    if (name == accent) return std::string(mark);
  // An accent missing from the table is spelt out: "dead_belowdot" is shown as "Dead belowdot".
  std::string shown = "Dead " + std::string(accent);
  std::replace(shown.begin(), shown.end(), '_', ' ');
  return shown;
}

// Gets the name as typed, in lower case but not made canonical, which is why the table lists both
// "up" and "arrowup". The tests run from special to general, and a name that none of them takes
// just gets a capital first letter.
std::string key_display(const std::string& key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> named = {{
      {"space", "Space"},
      {"up", "↑"},
      {"down", "↓"},
      {"left", "←"},
      {"right", "→"},
      {"arrowup", "↑"},
      {"arrowdown", "↓"},
      {"arrowleft", "←"},
      {"arrowright", "→"},
  }};
  for (const auto& [name, shown] : named)
    if (name == key) return std::string(shown);
  if (key.starts_with("dead_") && key.size() > 5) return dead_key_display(key);
  // Only a name of exactly one character gets in here, so "é" is shown as "É" while "f5" goes on
  // to the function-key test.
  if (auto cp = utf8::only_code_point(key)) {
    std::string shown;
    utf8::append(shown, capital(*cp));
    return shown;
  }
  if (key.size() >= 2 && key[0] == 'f' &&
      std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "F" + key.substr(1);
  return capitalised(key);
}

}  // namespace

Result<platform::Hotkey> parse_accelerator(std::string_view accelerator) {
  if (trim(accelerator).empty()) return fail(invalid(accelerator, "the accelerator is empty"));
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto plus = accelerator.find('+', start);
    const auto part = trim(accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start));
    // This also refuses a plus sign at either end, so "ctrl++" cannot stand for the plus key. It
    // leaves parts with at least one name, which parts.back() below relies on.
    if (part.empty()) return fail(invalid(accelerator, "an empty name between \"+\" signs"));
    parts.push_back(lower_ascii(part));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  platform::Hotkey hotkey;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto bit = modifier_bit(parts[i]);
    if (!bit) {
      // Decides only which message fits: "r+ctrl" has a key in the wrong place, while a name that
      // is neither key nor modifier is called unknown.
      if (platform::global_shortcut_key_supported(canonical_key(parts[i])))
        return fail(
            invalid(accelerator, "only the last name may be a key, found " + in_quotes(parts[i]) + " before it"));
      return fail(invalid(accelerator, "unknown modifier " + in_quotes(parts[i])));
    }
    // Compares bits, not names, so "ctrl+control+r" counts as given twice too.
    if (hotkey.modifiers & *bit) return fail(invalid(accelerator, "modifier " + in_quotes(parts[i]) + " given twice"));
    hotkey.modifiers |= *bit;
  }
  const std::string& last = parts.back();
  // Catches "ctrl+alt" before the key test, which would report "alt" as an unknown key.
  if (modifier_bit(last)) return fail(invalid(accelerator, "no key after the modifiers"));
  hotkey.key = canonical_key(last);
  if (!platform::global_shortcut_key_supported(hotkey.key))
    return fail(invalid(accelerator, "unknown key " + in_quotes(last)));
  // Shift is left out on purpose: "shift+a" is refused because it is ordinary typing, while
  // "shift+f5" passes through may_stand_alone.
  const auto commanding = platform::kModControl | platform::kModAlt | platform::kModSuper;
  if (!(hotkey.modifiers & commanding) && !may_stand_alone(hotkey.key))
    return fail(invalid(accelerator, in_quotes(last) + " needs ctrl, alt or cmd with it"));
  return hotkey;
}

// Takes a key name through the same steps as the parser, so "BracketLeft" and "[" both give
// "bracketleft".
std::string canonical_key_name(std::string_view name) { return canonical_key(lower_ascii(trim(name))); }

// The order of modifiers is fixed, whatever was typed: "alt+ctrl+r", once parsed, comes back as
// "ctrl+alt+r". The names used are ones modifier_bit knows, so the text of a parsed hot key can be
// parsed again.
std::string accelerator_text(const platform::Hotkey& hotkey) {
  std::string text;
  for (const auto& [bit, name] : {std::pair{platform::kModSuper, "cmd"}, std::pair{platform::kModControl, "ctrl"},
                                  std::pair{platform::kModAlt, "alt"}, std::pair{platform::kModShift, "shift"}})
    if (hotkey.modifiers & bit) text += std::string(name) + "+";
  return text + hotkey.key;
}

std::string display_accelerator(std::string_view accelerator) {
  auto names = names_of(accelerator);
  // Keeps names.back() below valid; a text such as "+" is handed back as it came.
  if (names.empty()) return std::string(accelerator);
  std::string shown;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string& modifier = names[i];
    // "cmd+shift+up" is shown as "Super+Shift+↑".
    const bool command = modifier == "cmd" || modifier == "command" || modifier == "super";
    shown += (command ? std::string("Super") : capitalised(modifier)) + "+";
  }
  return shown + key_display(names.back());
}

}  // namespace quillory::shortcut
