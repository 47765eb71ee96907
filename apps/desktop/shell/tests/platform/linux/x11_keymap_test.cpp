// Which key a hot key's name means on a keyboard map, and what a key is
// called there: over small tables of the US, German, French and Cyrillic
// rows, and over every key of the real keyboard maps an X server loads
// (AltGr levels and dead keys included). The key a user sees named is the
// key that is grabbed.

// clang-format off
// X headers first, then what removes Xlib's short macro names.
#include <X11/Xlib.h>
#include "platform/linux/x11.hpp"
// clang-format on

#include "platform/linux/x11_keymap.hpp"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/xvfb.hpp"

namespace quillory {
namespace {

using platform::linux_impl::find_keycode;
using platform::linux_impl::key_name_at;
using platform::linux_impl::key_name_in_position;
using platform::linux_impl::Keymap;
using platform::linux_impl::KeymapKey;
using platform::linux_impl::read_keymap;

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
        // Dead keys by their keysyms: the key with that accent, whatever its position.
        Placed{"de", "dead_acute", "AE12"}, Placed{"de", "dead_circumflex", "TLDE"},
        Placed{"fr", "dead_circumflex", "AD11"}, Placed{"fr", "dead_diaeresis", "AD11", "dead_circumflex"},
        Placed{"de", "equal", "AE10", "0"}, Placed{"us", "dead_acute", "(none)"},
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
  // No key of de types a grave: the name recorded for its dead key in the
  // US backquote position keeps working, though that key is called by its
  // dead key now.
  const Keymap de = keymap_of("de");
  EXPECT_EQ(xkb_name_of(de, find_keycode(de, "backquote")), "TLDE");
  EXPECT_EQ(key_name_at(de, *find_keycode(de, "backquote")), "dead_circumflex");
  // Names that are no key at all.
  EXPECT_EQ(find_keycode(de, "not-a-key"), std::nullopt);
  EXPECT_EQ(find_keycode(ru, "q"), std::nullopt);
}

// The rule over every key of each layout: the name a key is given finds
// that same key, dead keys too.
TEST(KeyNamesOnLayouts, EveryKeyIsFoundByTheNameItIsGiven) {
  for (const auto& [layout, lines] : kLayouts) {
    SCOPED_TRACE(layout);
    const Keymap keymap = keymap_of(layout);
    for (const KeymapKey& key : keymap.keys) {
      auto name = key_name_at(keymap, key.keycode);
      ASSERT_TRUE(name) << key.xkb_name;
      EXPECT_EQ(xkb_name_of(keymap, find_keycode(keymap, *name)), key.xkb_name) << "named " << *name;
    }
  }
}

// Real keyboard maps, as an X server of the test's own loads them.
class RealKeymaps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new testing_support::Xvfb({"-screen", "0", "320x240x24"});
    if (server->display().empty()) return;
    display = XOpenDisplay(server->display().c_str());
  }
  static void TearDownTestSuite() {
    if (display) XCloseDisplay(display);
    display = nullptr;
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!display) GTEST_SKIP() << "Xvfb could not be started";
  }
  // `layout`: setxkbmap's layout, with " -variant ..." where one is wanted.
  Keymap load(const std::string& layout) {
    EXPECT_TRUE(server->run("setxkbmap -rules evdev -model pc105 -layout " + layout + " -option ''")) << layout;
    return read_keymap(display);
  }

  static inline testing_support::Xvfb* server = nullptr;
  static inline Display* display = nullptr;
};

const std::vector<std::string> kRealLayouts = {"us", "us -variant intl", "de", "fr", "ru"};

// A key's keysyms at the levels a hot key reaches (no AltGr), every group.
std::vector<KeySym> plain_levels(const KeymapKey& key) {
  std::vector<KeySym> plain;
  for (const auto& levels : key.groups)
    for (std::size_t level = 0; level < std::min<std::size_t>(levels.size(), 2); ++level)
      if (levels[level] != 0) plain.push_back(levels[level]);
  return plain;
}

bool is_dead(KeySym keysym) { return keysym >= XK_dead_grave && keysym <= XK_dead_longsolidusoverlay; }

// What a keysym is called in an accelerator when it is the key's own: its
// dead key's name, or the character it types; empty for neither.
std::string name_of_keysym(KeySym keysym) {
  if (is_dead(keysym)) return XKeysymToString(keysym);
  const gunichar c = gdk_keyval_to_unicode(static_cast<guint>(keysym));
  if (c <= 0x20 || c == 0x7f || c == '+' || (c >= 0x80 && c < 0xa0)) return {};
  char utf8[8] = {};
  g_unichar_to_utf8(c, utf8);
  return utf8;
}

// The rule over every key of real maps, dead keys and AltGr levels
// included: the name a key is given finds that key (or a twin typing the
// same at every level a hot key reaches), and what a key types only with
// AltGr finds no key at all, since a hot key never holds AltGr. A key
// without a name types nothing a name could mean.
TEST_F(RealKeymaps, EveryKeyIsFoundByItsNameAndNoneByWhatOnlyAltGrTypes) {
  for (const std::string& layout : kRealLayouts) {
    SCOPED_TRACE(layout);
    const Keymap keymap = load(layout);
    ASSERT_GT(keymap.keys.size(), 50u);
    const auto key_at = [&](std::optional<unsigned int> keycode) -> const KeymapKey* {
      for (const auto& key : keymap.keys)
        if (keycode && key.keycode == *keycode) return &key;
      return nullptr;
    };
    // Everything some key types without AltGr, by keysym and by character.
    std::set<KeySym> plain_keysyms;
    std::set<std::string> plain_names;
    for (const KeymapKey& key : keymap.keys)
      for (KeySym keysym : plain_levels(key)) {
        plain_keysyms.insert(keysym);
        plain_names.insert(name_of_keysym(keysym));
      }
    std::size_t dead_keys = 0, alt_gr_only = 0;
    for (const KeymapKey& key : keymap.keys) {
      const auto plain = plain_levels(key);
      if (plain.empty()) continue;  // types nothing: no key of this layout
      SCOPED_TRACE(key.xkb_name + " " + XKeysymToString(plain.front()));
      dead_keys += is_dead(plain.front());
      auto name = key_name_at(keymap, key.keycode);
      if (!name) {
        // Modifiers and the like: nothing an accelerator could name.
        for (KeySym keysym : plain) EXPECT_TRUE(name_of_keysym(keysym).empty() && !is_dead(keysym));
        continue;
      }
      const KeymapKey* found = key_at(find_keycode(keymap, *name));
      ASSERT_NE(found, nullptr) << "named " << *name << ", which finds no key";
      // Keys typing the same (a second Print key, the keypad's parentheses
      // on fr) cannot be told apart by a name: the first of them is found.
      const auto level1 = [](const KeymapKey& k) -> KeySym {
        return k.groups.empty() || k.groups[0].empty() ? 0 : k.groups[0][0];
      };
      const auto typed = [&](const KeymapKey& k) { return gdk_keyval_to_unicode(static_cast<guint>(level1(k))); };
      const bool twin = level1(*found) == level1(key) || (typed(key) != 0 && typed(*found) == typed(key));
      EXPECT_TRUE(found == &key || twin) << "named " << *name << ", which finds " << found->xkb_name;
      // What only AltGr reaches on this key.
      for (const auto& levels : key.groups)
        for (std::size_t level = 2; level < levels.size(); ++level) {
          const std::string typed = name_of_keysym(levels[level]);
          if (typed.empty() || plain_keysyms.contains(levels[level]) || plain_names.contains(typed)) continue;
          ++alt_gr_only;
          EXPECT_EQ(find_keycode(keymap, typed), std::nullopt) << typed << " needs AltGr";
        }
    }
    // The maps are the real ones: the us-intl, de and fr dead keys and their AltGr levels were seen.
    if (layout != "us" && layout != "ru") {
      EXPECT_GT(dead_keys, 0u);
      EXPECT_GT(alt_gr_only, 5u);
    }
  }
}

// A page knows a key it cannot name (a dead key) by its position only: the
// name of the key in that position is the one that finds it, and not the
// key that types the position's US character.
TEST_F(RealKeymaps, AKeyInAPositionIsNamedSoThatTheNameFindsIt) {
  struct Case {
    std::string layout;
    std::string position;
    std::string xkb_name;
    std::string name;
  };
  const Case cases[] = {
      {"de", "equal", "AE12", "dead_acute"},
      {"de", "backquote", "TLDE", "dead_circumflex"},
      {"fr", "bracketleft", "AD11", "dead_circumflex"},
      {"us -variant intl", "quote", "AC11", "dead_acute"},
      {"us -variant intl", "backquote", "TLDE", "dead_grave"},
      {"us", "equal", "AE12", "equal"},
      {"de", "z", "AB01", "y"},
      {"fr", "1", "AE01", "1"},
      {"ru", "r", "AD04", "к"},
      // The keypad's decimal key types a comma on de, and another key the decimal point.
      {"de", "numpaddecimal", "KPDL", "numpaddecimal"},
      {"us", "numpaddecimal", "KPDL", "numpaddecimal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout + " " + c.position);
    const Keymap keymap = load(c.layout);
    EXPECT_EQ(key_name_in_position(keymap, c.position), c.name);
    EXPECT_EQ(xkb_name_of(keymap, find_keycode(keymap, c.name)), c.xkb_name);
  }
}

}  // namespace
}  // namespace quillory
