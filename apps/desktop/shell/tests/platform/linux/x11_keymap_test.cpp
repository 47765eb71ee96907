// Which key a hot key's name means on a keyboard map, and what a key is
// called there, over the US, German and French layouts (their letter,
// digit and punctuation rows as the X server has them) and a Cyrillic one:
// the key a user sees named is the key that is grabbed.

// clang-format off
// X headers first, then what removes Xlib's short macro names.
#include <X11/Xlib.h>
#include "platform/linux/x11.hpp"
// clang-format on

#include "platform/linux/x11_keymap.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quillory {
namespace {

using platform::linux_impl::find_keycode;
using platform::linux_impl::key_name_at;
using platform::linux_impl::Keymap;
using platform::linux_impl::KeymapKey;

// Unshifted and shifted keysyms of group 1 per key, in the evdev key codes'
// order; further words are group 2's levels. Level 3 (AltGr) where it
// matters: a hot key never reaches it.
const std::map<std::string, std::vector<std::string>> kLayouts = {
    {"us",
     {"AE01 1 exclam",
      "AE02 2 at",
      "AE03 3 numbersign",
      "AE04 4 dollar",
      "AE05 5 percent",
      "AE06 6 asciicircum",
      "AE07 7 ampersand",
      "AE08 8 asterisk",
      "AE09 9 parenleft",
      "AE10 0 parenright",
      "AE11 minus underscore",
      "AE12 equal plus",
      "AD01 q Q",
      "AD02 w W",
      "AD03 e E",
      "AD04 r R",
      "AD05 t T",
      "AD06 y Y",
      "AD07 u U",
      "AD08 i I",
      "AD09 o O",
      "AD10 p P",
      "AD11 bracketleft braceleft",
      "AD12 bracketright braceright",
      "AC01 a A",
      "AC02 s S",
      "AC03 d D",
      "AC04 f F",
      "AC05 g G",
      "AC06 h H",
      "AC07 j J",
      "AC08 k K",
      "AC09 l L",
      "AC10 semicolon colon",
      "AC11 apostrophe quotedbl",
      "TLDE grave asciitilde",
      "BKSL backslash bar",
      "AB01 z Z",
      "AB02 x X",
      "AB03 c C",
      "AB04 v V",
      "AB05 b B",
      "AB06 n N",
      "AB07 m M",
      "AB08 comma less",
      "AB09 period greater",
      "AB10 slash question",
      "LSGT less greater",
      "SPCE space space",
      "FK05 F5 F5"}},
    {"de",
     {"AE01 1 exclam",
      "AE02 2 quotedbl",
      "AE03 3 section",
      "AE04 4 dollar",
      "AE05 5 percent",
      "AE06 6 ampersand",
      "AE07 7 slash",
      "AE08 8 parenleft bracketleft",
      "AE09 9 parenright",
      "AE10 0 equal",
      "AE11 ssharp question",
      "AE12 dead_acute dead_grave",
      "AD01 q Q at",
      "AD02 w W",
      "AD03 e E",
      "AD04 r R",
      "AD05 t T",
      "AD06 z Z",
      "AD07 u U",
      "AD08 i I",
      "AD09 o O",
      "AD10 p P",
      "AD11 udiaeresis Udiaeresis",
      "AD12 plus asterisk",
      "AC01 a A",
      "AC02 s S",
      "AC03 d D",
      "AC04 f F",
      "AC05 g G",
      "AC06 h H",
      "AC07 j J",
      "AC08 k K",
      "AC09 l L",
      "AC10 odiaeresis Odiaeresis",
      "AC11 adiaeresis Adiaeresis",
      "TLDE dead_circumflex degree",
      "BKSL numbersign apostrophe",
      "AB01 y Y",
      "AB02 x X",
      "AB03 c C",
      "AB04 v V",
      "AB05 b B",
      "AB06 n N",
      "AB07 m M",
      "AB08 comma semicolon",
      "AB09 period colon",
      "AB10 minus underscore",
      "LSGT less greater",
      "SPCE space space",
      "FK05 F5 F5"}},
    {"fr",
     {"AE01 ampersand 1",
      "AE02 eacute 2",
      "AE03 quotedbl 3",
      "AE04 apostrophe 4",
      "AE05 parenleft 5",
      "AE06 minus 6",
      "AE07 egrave 7",
      "AE08 underscore 8",
      "AE09 ccedilla 9",
      "AE10 agrave 0",
      "AE11 parenright degree",
      "AE12 equal plus",
      "AD01 a A",
      "AD02 z Z",
      "AD03 e E",
      "AD04 r R",
      "AD05 t T",
      "AD06 y Y",
      "AD07 u U",
      "AD08 i I",
      "AD09 o O",
      "AD10 p P",
      "AD11 dead_circumflex dead_diaeresis",
      "AD12 dollar sterling",
      "AC01 q Q",
      "AC02 s S",
      "AC03 d D",
      "AC04 f F",
      "AC05 g G",
      "AC06 h H",
      "AC07 j J",
      "AC08 k K",
      "AC09 l L",
      "AC10 m M",
      "AC11 ugrave percent",
      "TLDE twosuperior asciitilde",
      "BKSL asterisk mu",
      "AB01 w W",
      "AB02 x X",
      "AB03 c C",
      "AB04 v V",
      "AB05 b B",
      "AB06 n N",
      "AB07 comma question",
      "AB08 semicolon period",
      "AB09 colon slash",
      "AB10 exclam section",
      "LSGT less greater",
      "SPCE space space",
      "FK05 F5 F5"}},
    {"ru",
     {"AE01 1 exclam", "AE11 minus underscore", "AD04 Cyrillic_ka Cyrillic_KA", "AD06 Cyrillic_en Cyrillic_EN",
      "AB01 Cyrillic_ya Cyrillic_YA", "SPCE space space"}},
    // Two layouts, switched between: the first one's keys win.
    {"us,ru",
     {"AD04 r R Cyrillic_ka Cyrillic_KA", "AD06 y Y Cyrillic_en Cyrillic_EN", "AB01 z Z Cyrillic_ya Cyrillic_YA"}},
};

// Key codes as numbered on an evdev keyboard, but only their order matters.
Keymap keymap_of(const std::string& layout) {
  Keymap keymap;
  unsigned int keycode = 10;
  for (const std::string& line : kLayouts.at(layout)) {
    std::istringstream words(line);
    KeymapKey key{keycode++, {}, {}};
    words >> key.xkb_name;
    std::vector<std::string> syms{std::istream_iterator<std::string>(words), {}};
    for (std::size_t i = 0; i < syms.size(); ++i) {
      // Three words: two levels and AltGr's; four: two levels in each of two groups.
      if (i % 2 == 0 && !(syms.size() == 3 && i == 2)) key.groups.emplace_back();
      key.groups.back().push_back(XStringToKeysym(syms[i].c_str()));
      EXPECT_NE(key.groups.back().back(), 0u) << syms[i];
    }
    keymap.keys.push_back(std::move(key));
  }
  return keymap;
}

std::string xkb_name_of(const Keymap& keymap, std::optional<unsigned int> keycode) {
  if (!keycode) return "(none)";
  for (const auto& key : keymap.keys)
    if (key.keycode == *keycode) return key.xkb_name;
  return "(unknown)";
}

struct Placed {
  std::string layout;
  std::string name;
  std::string xkb_name;     // "(none)": no key types it without AltGr
  std::string called = {};  // what that key is called, when not the name
};

class KeyNamesOnLayouts : public ::testing::TestWithParam<Placed> {};

TEST_P(KeyNamesOnLayouts, FindTheKeyThatTypesThem) {
  const auto& c = GetParam();
  const Keymap keymap = keymap_of(c.layout);
  EXPECT_EQ(xkb_name_of(keymap, find_keycode(keymap, c.name)), c.xkb_name);
  // And that key is called by the name again, unless AltGr would be needed.
  if (c.xkb_name != "(none)") {
    EXPECT_EQ(key_name_at(keymap, *find_keycode(keymap, c.name)), c.called.empty() ? c.name : c.called);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyNamesOnLayouts,
    ::testing::Values(
        // The defaults sit where they always were.
        Placed{"us", "r", "AD04"}, Placed{"de", "r", "AD04"}, Placed{"fr", "r", "AD04"}, Placed{"de", "e", "AD03"},
        // Letters that move: the key labelled with the letter, not the US position.
        Placed{"us", "z", "AB01"}, Placed{"de", "z", "AD06"}, Placed{"de", "y", "AB01"}, Placed{"fr", "a", "AD01"},
        Placed{"fr", "q", "AC01"}, Placed{"fr", "w", "AB01"}, Placed{"fr", "z", "AD02"}, Placed{"fr", "m", "AC10"},
        // Digits: unshifted or, on the French row, shifted.
        Placed{"us", "1", "AE01"}, Placed{"de", "0", "AE10"}, Placed{"fr", "1", "AE01"}, Placed{"fr", "2", "AE02"},
        // Punctuation and letters of the layout.
        Placed{"us", "minus", "AE11"}, Placed{"de", "minus", "AB10"}, Placed{"fr", "minus", "AE06", "6"},
        Placed{"de", "ß", "AE11"}, Placed{"de", "ü", "AD11"}, Placed{"de", "plus", "AD12"}, Placed{"de", "#", "BKSL"},
        Placed{"fr", "$", "AD12"}, Placed{"fr", "ù", "AC11"}, Placed{"fr", ")", "AE11"}, Placed{"fr", "²", "TLDE"},
        Placed{"us", "<", "LSGT"}, Placed{"de", "<", "LSGT"}, Placed{"us", "bracketleft", "AD11"},
        Placed{"us", "space", "SPCE"}, Placed{"de", "f5", "FK05"}, Placed{"ru", "к", "AD04"},
        // Typed only with AltGr: no hot key can press it.
        Placed{"de", "@", "(none)"}, Placed{"de", "bracketleft", "(none)"}, Placed{"us", "ü", "(none)"},
        // Two layouts: the first one's letter.
        Placed{"us,ru", "z", "AB01"}, Placed{"us,ru", "я", "AB01", "z"}));

// Where no key types it, a name found by position is still a key (a
// Cyrillic keyboard keeps its Latin labels): that is what the name means.
TEST(KeyNamesByPosition, AreTheUsPositionWhenNoKeyTypesThem) {
  const Keymap ru = keymap_of("ru");
  EXPECT_EQ(xkb_name_of(ru, find_keycode(ru, "r")), "AD04");
  EXPECT_EQ(xkb_name_of(ru, find_keycode(ru, "y")), "AD06");
  EXPECT_EQ(xkb_name_of(ru, find_keycode(ru, "z")), "AB01");
  // The de dead key in the US backquote position types no grave.
  const Keymap de = keymap_of("de");
  EXPECT_EQ(xkb_name_of(de, find_keycode(de, "backquote")), "TLDE");
  EXPECT_EQ(key_name_at(de, *find_keycode(de, "backquote")), "backquote");
  // Names that are no key at all.
  EXPECT_EQ(find_keycode(de, "not-a-key"), std::nullopt);
  EXPECT_EQ(find_keycode(ru, "q"), std::nullopt);
}

// The rule over every key of each layout: the name a key is given finds
// that same key. Dead keys are left out: they type nothing by themselves,
// so their name is their US position's, which another key may type.
TEST(KeyNamesOnLayouts, EveryKeyIsFoundByTheNameItIsGiven) {
  for (const auto& [layout, lines] : kLayouts) {
    SCOPED_TRACE(layout);
    const Keymap keymap = keymap_of(layout);
    for (const KeymapKey& key : keymap.keys) {
      if (XKeysymToString(key.groups.at(0).at(0)) == std::string_view("dead_acute")) continue;
      auto name = key_name_at(keymap, key.keycode);
      ASSERT_TRUE(name) << key.xkb_name;
      EXPECT_EQ(xkb_name_of(keymap, find_keycode(keymap, *name)), key.xkb_name) << "named " << *name;
    }
  }
}

}  // namespace
}  // namespace quillory
