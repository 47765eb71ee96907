// clang-format off
// X headers first, then what removes Xlib's short macro names.
#include <X11/XKBlib.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include "platform/linux/x11.hpp"
// clang-format on

#include "platform/linux/x11_keymap.hpp"

#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <unordered_map>

#include "platform/utf8.hpp"

namespace quillory::platform::linux_impl {

namespace {

// A key name's keysym and the XKB name of its position on a US keyboard
// (empty: the keysym is the same on every layout, or the key has no fixed
// place). `by_keysym` false: the name says where the key is, not what it
// types (the key beside Left Shift types "<" on one layout and "\" on
// another), so it is never what a key is called.
struct KeyEntry {
  Keysym keysym = 0;
  std::string xkb_name;
  bool by_keysym = true;
};

using KeyTable = std::unordered_map<std::string, KeyEntry>;

KeyTable build_key_table() {
  KeyTable table;
  const auto add = [&table](std::string name, std::string xkb, Keysym keysym, bool by_keysym = true) {
    table.emplace(std::move(name), KeyEntry{keysym, std::move(xkb), by_keysym});
  };
  const auto position = [](std::string_view row, int column) {
    const char digits[3] = {static_cast<char>('0' + column / 10), static_cast<char>('0' + column % 10), 0};
    return std::string(row) + digits;
  };
  // Letter rows of the US block, left to right.
  const std::array<std::pair<std::string_view, std::string_view>, 3> rows = {
      {{"AD", "qwertyuiop"}, {"AC", "asdfghjkl"}, {"AB", "zxcvbnm"}}};
  for (const auto& [row, letters] : rows)
    for (std::size_t i = 0; i < letters.size(); ++i)
      add(std::string(1, letters[i]), position(row, static_cast<int>(i) + 1), XK_a + (letters[i] - 'a'));
  const std::string_view digits = "1234567890";
  for (std::size_t i = 0; i < digits.size(); ++i)
    add(std::string(1, digits[i]), position("AE", static_cast<int>(i) + 1), XK_0 + (digits[i] - '0'));
  for (int n = 1; n <= 24; ++n) add("f" + std::to_string(n), position("FK", n), XK_F1 + (n - 1));
  for (int n = 0; n <= 9; ++n) add("numpad" + std::to_string(n), "KP" + std::to_string(n), XK_KP_0 + n);

  add("minus", "AE11", XK_minus);
  add("equal", "AE12", XK_equal);
  add("plus", "", XK_plus);
  add("bracketleft", "AD11", XK_bracketleft);
  add("bracketright", "AD12", XK_bracketright);
  add("backslash", "BKSL", XK_backslash);
  add("semicolon", "AC10", XK_semicolon);
  add("quote", "AC11", XK_apostrophe);
  add("backquote", "TLDE", XK_grave);
  add("comma", "AB08", XK_comma);
  add("period", "AB09", XK_period);
  add("slash", "AB10", XK_slash);
  add("intlbackslash", "LSGT", XK_less, false);
  add("intlro", "AB11", 0, false);
  add("intlyen", "AE13", 0, false);

  add("space", "SPCE", XK_space);
  add("enter", "RTRN", XK_Return);
  add("tab", "TAB", XK_Tab);
  add("escape", "ESC", XK_Escape);
  add("backspace", "BKSP", XK_BackSpace);
  add("delete", "DELE", XK_Delete);
  add("insert", "INS", XK_Insert);
  add("home", "HOME", XK_Home);
  add("end", "END", XK_End);
  add("pageup", "PGUP", XK_Prior);
  add("pagedown", "PGDN", XK_Next);
  add("arrowup", "UP", XK_Up);
  add("arrowdown", "DOWN", XK_Down);
  add("arrowleft", "LEFT", XK_Left);
  add("arrowright", "RGHT", XK_Right);
  add("capslock", "CAPS", XK_Caps_Lock);
  add("numlock", "NMLK", XK_Num_Lock);
  add("scrolllock", "SCLK", XK_Scroll_Lock);
  add("printscreen", "PRSC", XK_Print);
  add("pause", "PAUS", XK_Pause);
  add("contextmenu", "MENU", XK_Menu);

  add("numpadadd", "KPAD", XK_KP_Add);
  add("numpadsubtract", "KPSU", XK_KP_Subtract);
  add("numpadmultiply", "KPMU", XK_KP_Multiply);
  add("numpaddivide", "KPDV", XK_KP_Divide);
  add("numpaddecimal", "KPDL", XK_KP_Decimal);
  add("numpadenter", "KPEN", XK_KP_Enter);
  add("numpadequal", "KPEQ", XK_KP_Equal);
  add("numpadcomma", "I129", XK_KP_Separator);

  add("audiovolumemute", "", XF86XK_AudioMute);
  add("audiovolumedown", "", XF86XK_AudioLowerVolume);
  add("audiovolumeup", "", XF86XK_AudioRaiseVolume);
  add("mediaplaypause", "", XF86XK_AudioPlay);
  add("mediastop", "", XF86XK_AudioStop);
  add("mediatracknext", "", XF86XK_AudioNext);
  add("mediatrackprevious", "", XF86XK_AudioPrev);
  add("mediaselect", "", XF86XK_AudioMedia);
  add("launchmail", "", XF86XK_Mail);
  add("launchapp1", "", XF86XK_MyComputer);
  add("launchapp2", "", XF86XK_Calculator);
  add("browserback", "", XF86XK_Back);
  add("browserforward", "", XF86XK_Forward);
  add("browserrefresh", "", XF86XK_Refresh);
  add("browserstop", "", XF86XK_Stop);
  add("browsersearch", "", XF86XK_Search);
  add("browserfavorites", "", XF86XK_Favorites);
  add("browserhome", "", XF86XK_HomePage);
  add("eject", "", XF86XK_Eject);
  add("power", "", XF86XK_PowerOff);
  add("sleep", "", XF86XK_Sleep);
  add("wakeup", "", XF86XK_WakeUp);
  add("help", "", XK_Help);
  add("undo", "", XK_Undo);
  add("again", "", XK_Redo);
  add("copy", "", XF86XK_Copy);
  add("cut", "", XF86XK_Cut);
  add("paste", "", XF86XK_Paste);
  add("find", "", XK_Find);
  add("open", "", XF86XK_Open);
  add("select", "", XK_Select);
  add("convert", "", XK_Henkan);
  add("nonconvert", "", XK_Muhenkan);
  add("kanamode", "", XK_Hiragana_Katakana);
  add("lang1", "", XK_Hangul);
  add("lang2", "", XK_Hangul_Hanja);
  return table;
}

const KeyTable& key_table() {
  static const KeyTable table = build_key_table();
  return table;
}

// Keypad keys are named where they sit, as Settings records them: the
// decimal key of a German keypad types a comma, and another key may type
// the keypad's decimal point.
bool keypad_name(std::string_view name) { return name.starts_with("numpad"); }

// The name a keysym goes by when the table has one ("minus", not "-").
const std::unordered_map<Keysym, std::string>& names_by_keysym() {
  static const auto names = [] {
    std::unordered_map<Keysym, std::string> by_keysym;
    for (const auto& [name, entry] : key_table())
      if (entry.by_keysym && entry.keysym != 0 && !keypad_name(name)) by_keysym.emplace(entry.keysym, name);
    return by_keysym;
  }();
  return names;
}

// Dead keys by the names of their keysyms: a dead key types nothing by
// itself, so what it is called can only be the accent it puts on the next
// letter. Names are lower case, as the accelerator parser reads them.
const std::vector<std::pair<Keysym, std::string_view>>& dead_keys() {
  static const std::vector<std::pair<Keysym, std::string_view>> keys = {
      {XK_dead_grave, "dead_grave"},
      {XK_dead_acute, "dead_acute"},
      {XK_dead_circumflex, "dead_circumflex"},
      {XK_dead_tilde, "dead_tilde"},
      {XK_dead_macron, "dead_macron"},
      {XK_dead_breve, "dead_breve"},
      {XK_dead_abovedot, "dead_abovedot"},
      {XK_dead_diaeresis, "dead_diaeresis"},
      {XK_dead_abovering, "dead_abovering"},
      {XK_dead_doubleacute, "dead_doubleacute"},
      {XK_dead_caron, "dead_caron"},
      {XK_dead_cedilla, "dead_cedilla"},
      {XK_dead_ogonek, "dead_ogonek"},
      {XK_dead_iota, "dead_iota"},
      {XK_dead_voiced_sound, "dead_voiced_sound"},
      {XK_dead_semivoiced_sound, "dead_semivoiced_sound"},
      {XK_dead_belowdot, "dead_belowdot"},
      {XK_dead_hook, "dead_hook"},
      {XK_dead_horn, "dead_horn"},
      {XK_dead_stroke, "dead_stroke"},
      {XK_dead_abovecomma, "dead_abovecomma"},
      {XK_dead_abovereversedcomma, "dead_abovereversedcomma"},
      {XK_dead_doublegrave, "dead_doublegrave"},
      {XK_dead_belowring, "dead_belowring"},
      {XK_dead_belowmacron, "dead_belowmacron"},
      {XK_dead_belowcircumflex, "dead_belowcircumflex"},
      {XK_dead_belowtilde, "dead_belowtilde"},
      {XK_dead_belowbreve, "dead_belowbreve"},
      {XK_dead_belowdiaeresis, "dead_belowdiaeresis"},
      {XK_dead_invertedbreve, "dead_invertedbreve"},
      {XK_dead_belowcomma, "dead_belowcomma"},
      {XK_dead_currency, "dead_currency"},
      {XK_dead_a, "dead_a"},
      {XK_dead_e, "dead_e"},
      {XK_dead_i, "dead_i"},
      {XK_dead_o, "dead_o"},
      {XK_dead_u, "dead_u"},
      {XK_dead_small_schwa, "dead_small_schwa"},
      {XK_dead_greek, "dead_greek"},
      {XK_dead_lowline, "dead_lowline"},
      {XK_dead_aboveverticalline, "dead_aboveverticalline"},
      {XK_dead_belowverticalline, "dead_belowverticalline"},
      {XK_dead_longsolidusoverlay, "dead_longsolidusoverlay"},
  };
  return keys;
}

std::optional<std::string> dead_key_name(Keysym keysym) {
  for (const auto& [dead, name] : dead_keys())
    if (dead == keysym) return std::string(name);
  return std::nullopt;
}

Keysym dead_keysym(std::string_view name) {
  for (const auto& [dead, known] : dead_keys())
    if (known == name) return dead;
  return 0;
}

// The one code point of a name that is a single character. Controls, the
// space (named "space") and "+" (which joins the names) are no key names.
std::optional<char32_t> single_character(std::string_view text) {
  auto cp = utf8::only_code_point(text);
  if (!cp || *cp <= 0x20 || *cp == 0x7f || *cp == '+' || (*cp >= 0x80 && *cp < 0xa0)) return std::nullopt;
  return cp;
}

std::string utf8_of(char32_t cp) {
  std::string out;
  utf8::append(out, cp);
  return out;
}

// The character a keysym types, for naming keys; dead keys and the keypad
// (named by the table) have none here.
std::optional<char32_t> typed_character(Keysym keysym) {
  if (keysym >= 0xfe00 && keysym <= 0xffff) return std::nullopt;
  const char32_t cp = gdk_keyval_to_unicode(static_cast<guint>(keysym));
  if (cp <= 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) return std::nullopt;
  return cp;
}

// Levels reachable without AltGr: a hot key never holds the level-3 modifier.
constexpr std::size_t kPlainLevels = 2;

struct Target {
  Keysym keysym = 0;
  std::optional<char32_t> character;
  std::string xkb_name;
};

std::optional<Target> target_of(std::string_view key) {
  if (auto it = key_table().find(std::string(key)); it != key_table().end())
    return Target{it->second.by_keysym ? it->second.keysym : 0, std::nullopt, it->second.xkb_name};
  if (auto cp = single_character(key)) return Target{gdk_unicode_to_keyval(static_cast<guint32>(*cp)), *cp, {}};
  if (Keysym dead = dead_keysym(key)) return Target{dead, std::nullopt, {}};
  return std::nullopt;
}

bool types(Keysym keysym, const Target& target) {
  if (keysym == 0) return false;
  if (target.keysym != 0 && keysym == target.keysym) return true;
  return target.character && typed_character(keysym) == target.character;
}

const KeymapKey* key_named(const Keymap& keymap, std::string_view xkb_name) {
  std::string wanted(xkb_name);
  for (const auto& [alias, real] : keymap.aliases)
    if (alias == wanted) wanted = real;
  for (const auto& key : keymap.keys)
    if (key.xkb_name == wanted) return &key;
  return nullptr;
}

}  // namespace

Keymap read_keymap(::_XDisplay* display) {
  Keymap keymap;
  XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return keymap;
  const bool named = XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == 0 && xkb->names;
  // Key names are at most four characters and not NUL-terminated when four long.
  const auto name_of = [](const char* name) { return std::string(name, strnlen(name, XkbKeyNameLength)); };
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    KeymapKey key;
    key.keycode = static_cast<unsigned int>(code);
    if (named && xkb->names->keys) key.xkb_name = name_of(xkb->names->keys[code].name);
    for (int group = 0; group < XkbKeyNumGroups(xkb, code); ++group) {
      auto& levels = key.groups.emplace_back();
      for (int level = 0; level < XkbKeyGroupWidth(xkb, code, group); ++level)
        levels.push_back(XkbKeySymEntry(xkb, code, level, group));
    }
    keymap.keys.push_back(std::move(key));
  }
  if (named && xkb->names->key_aliases)
    for (int a = 0; a < xkb->names->num_key_aliases; ++a)
      keymap.aliases.emplace_back(name_of(xkb->names->key_aliases[a].alias), name_of(xkb->names->key_aliases[a].real));
  XkbFreeKeyboard(xkb, 0, 1);
  return keymap;
}

bool known_key_name(std::string_view key) {
  return key_table().contains(std::string(key)) || single_character(key).has_value() || dead_keysym(key) != 0;
}

std::optional<unsigned int> find_keycode(const Keymap& keymap, std::string_view key) {
  auto target = target_of(key);
  if (!target) return std::nullopt;
  if (keypad_name(key) && !target->xkb_name.empty())
    if (const KeymapKey* placed = key_named(keymap, target->xkb_name)) return placed->keycode;
  std::optional<std::tuple<std::size_t, std::size_t, unsigned int>> best;
  bool with_alt_gr = false;
  for (const auto& k : keymap.keys) {
    for (std::size_t group = 0; group < k.groups.size(); ++group) {
      const auto& levels = k.groups[group];
      for (std::size_t level = 0; level < levels.size(); ++level) {
        if (!types(levels[level], *target)) continue;
        with_alt_gr = with_alt_gr || level >= kPlainLevels;
        const auto rank = std::make_tuple(group, level, k.keycode);
        if (level < kPlainLevels && (!best || rank < *best)) best = rank;
      }
    }
  }
  if (best) return std::get<2>(*best);
  // Typed here only with AltGr ("[" on a German keyboard): the key in the US
  // position types something else, so it would be the wrong key.
  if (with_alt_gr || target->xkb_name.empty()) return std::nullopt;
  if (const KeymapKey* placed = key_named(keymap, target->xkb_name)) return placed->keycode;
  return std::nullopt;
}

std::optional<std::string> key_name_at(const Keymap& keymap, unsigned int keycode) {
  auto it = std::find_if(keymap.keys.begin(), keymap.keys.end(),
                         [keycode](const KeymapKey& k) { return k.keycode == keycode; });
  if (it == keymap.keys.end()) return std::nullopt;
  for (const auto& [name, entry] : key_table())
    if (keypad_name(name) && !entry.xkb_name.empty() && key_named(keymap, entry.xkb_name) == &*it) return name;
  if (!it->groups.empty()) {
    const auto& levels = it->groups.front();
    for (std::size_t level = 0; level < std::min(levels.size(), kPlainLevels); ++level)
      if (levels[level] >= XK_0 && levels[level] <= XK_9) return std::string(1, static_cast<char>(levels[level]));
    if (!levels.empty() && levels.front() != 0) {
      if (auto dead = dead_key_name(levels.front())) return dead;
      const Keysym lower = gdk_keyval_to_lower(static_cast<guint>(levels.front()));
      if (auto named = names_by_keysym().find(lower); named != names_by_keysym().end()) return named->second;
      if (auto cp = typed_character(lower)) return utf8_of(*cp);
    }
  }
  for (const auto& [name, entry] : key_table())
    if (!entry.xkb_name.empty() && key_named(keymap, entry.xkb_name) == &*it) return name;
  return std::nullopt;
}

std::optional<std::string> key_name_in_position(const Keymap& keymap, std::string_view position) {
  auto entry = key_table().find(std::string(position));
  if (entry == key_table().end() || entry->second.xkb_name.empty()) return std::nullopt;
  const KeymapKey* placed = key_named(keymap, entry->second.xkb_name);
  if (!placed) return std::nullopt;
  return key_name_at(keymap, placed->keycode);
}

}  // namespace quillory::platform::linux_impl
