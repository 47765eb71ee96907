// Accelerator parsing: what the Settings recorder and a hand-typed field can
// produce, and the errors for what cannot be a hot key.

#include <gtest/gtest.h>

#include <string>

#include "shortcut.hpp"

namespace quillory {
namespace {

using platform::Hotkey;
using platform::kModAlt;
using platform::kModControl;
using platform::kModShift;
using platform::kModSuper;

// One row of the table of accepted accelerators: the text handed to the parser, then the modifier
// bits and key name the result must hold. The key is the name the parser settles on, not the
// spelling typed, so "ctrl+alt+keyz" is paired with "z" and "ctrl+return" with "enter".
struct Parsed {
  std::string accelerator;
  std::uint8_t modifiers;
  std::string key;
};

// Holds no state; it only ties the row type to the TEST_P body, which runs once for each row, so
// one failing spelling doesn't hide the others.
class AcceleratorParses : public ::testing::TestWithParam<Parsed> {};

TEST_P(AcceleratorParses, ToModifiersAndKey) {
  const auto& c = GetParam();
  auto parsed = shortcut::parse_accelerator(c.accelerator);
  // Has to be an ASSERT, because the next line dereferences the result. The streamed error() is
  // evaluated only when the check fails, which is when there is an error to read.
  ASSERT_TRUE(parsed) << parsed.error();
  // Compares modifiers and key together. The outer parentheses are needed: without them the
  // preprocessor would take the comma inside the braces as a further macro argument.
  EXPECT_EQ(*parsed, (Hotkey{c.modifiers, c.key}));
}

// An or of these flags has at least the type int. It may narrow to std::uint8_t in the braces of a
// row only because it is a constant that fits; a run-time value there would not compile.
constexpr std::uint8_t kCtrlAlt = kModControl | kModAlt;

// Several rows share one expected hotkey on purpose: "ctrl+alt+digit1" and "ctrl+alt+1" both give
// "1", and "control+option+r" equals "ctrl+alt+r". "CmdOrCtrl" is expected as control, not super.
// The plus key is spelled "plus", since the sign itself separates names. "f24" is the highest
// function key here; the table of errors has "f25".
INSTANTIATE_TEST_SUITE_P(
    RecorderAndTypedForms, AcceleratorParses,
    ::testing::Values(
        // The defaults and the recorder's order of modifiers.
        Parsed{"ctrl+alt+r", kCtrlAlt, "r"}, Parsed{"ctrl+alt+e", kCtrlAlt, "e"},
        Parsed{"cmd+ctrl+r", kModSuper | kModControl, "r"},
        Parsed{"cmd+ctrl+alt+shift+r", kModSuper | kCtrlAlt | kModShift, "r"},
        // Lower-cased key codes the recorder builds from the physical key.
        Parsed{"ctrl+alt+keyz", kCtrlAlt, "z"}, Parsed{"ctrl+alt+digit1", kCtrlAlt, "1"},
        Parsed{"ctrl+alt+1", kCtrlAlt, "1"}, Parsed{"ctrl+shift+f12", kModControl | kModShift, "f12"},
        Parsed{"ctrl+alt+f24", kCtrlAlt, "f24"}, Parsed{"ctrl+alt+space", kCtrlAlt, "space"},
        Parsed{"alt+space", kModAlt, "space"}, Parsed{"ctrl+alt+arrowup", kCtrlAlt, "arrowup"},
        Parsed{"ctrl+alt+bracketleft", kCtrlAlt, "bracketleft"}, Parsed{"ctrl+alt+minus", kCtrlAlt, "minus"},
        Parsed{"ctrl+alt+backquote", kCtrlAlt, "backquote"},
        Parsed{"ctrl+alt+intlbackslash", kCtrlAlt, "intlbackslash"}, Parsed{"ctrl+alt+numpad7", kCtrlAlt, "numpad7"},
        Parsed{"ctrl+alt+numpadadd", kCtrlAlt, "numpadadd"}, Parsed{"cmd+escape", kModSuper, "escape"},
        Parsed{"ctrl+tab", kModControl, "tab"}, Parsed{"ctrl+alt+pagedown", kCtrlAlt, "pagedown"},
        Parsed{"ctrl+capslock", kModControl, "capslock"},
        // Short and older spellings of the same keys.
        Parsed{"ctrl+alt+up", kCtrlAlt, "arrowup"}, Parsed{"ctrl+alt+[", kCtrlAlt, "bracketleft"},
        Parsed{"ctrl+alt+-", kCtrlAlt, "minus"}, Parsed{"ctrl+esc", kModControl, "escape"},
        Parsed{"ctrl+return", kModControl, "enter"}, Parsed{"ctrl+volumeup", kModControl, "audiovolumeup"},
        // Names in any case and order, spaces around them, modifier synonyms.
        Parsed{"Ctrl + Alt + R", kCtrlAlt, "r"}, Parsed{"alt+ctrl+r", kCtrlAlt, "r"},
        Parsed{"control+option+r", kCtrlAlt, "r"}, Parsed{"super+r", kModSuper, "r"},
        Parsed{"command+r", kModSuper, "r"}, Parsed{"meta+r", kModSuper, "r"},
        Parsed{"CmdOrCtrl+Shift+R", kModControl | kModShift, "r"},
        // Keys named by what they type on the keyboard's layout.
        Parsed{"ctrl+alt+ü", kCtrlAlt, "ü"}, Parsed{"ctrl+alt+к", kCtrlAlt, "к"}, Parsed{"ctrl+alt+<", kCtrlAlt, "<"},
        Parsed{"ctrl+shift+$", kModControl | kModShift, "$"}, Parsed{"ctrl+alt+plus", kCtrlAlt, "plus"},
        // Dead keys by their keysyms' names.
        Parsed{"ctrl+alt+dead_acute", kCtrlAlt, "dead_acute"},
        Parsed{"Ctrl+Alt+Dead_Circumflex", kCtrlAlt, "dead_circumflex"},
        // Keys that type nothing may stand alone.
        Parsed{"f9", 0, "f9"}, Parsed{"shift+f5", kModShift, "f5"}, Parsed{"printscreen", 0, "printscreen"},
        Parsed{"audiovolumemute", 0, "audiovolumemute"}, Parsed{"mediaplaypause", 0, "mediaplaypause"}));

// One row of the table of refused accelerators, with the complete message expected, including the
// quoted input.
struct Refused {
  std::string accelerator;
  std::string error;
};

class AcceleratorRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(AcceleratorRefused, WithTheInvalidHotkeyMessage) {
  const auto& c = GetParam();
  auto parsed = shortcut::parse_accelerator(c.accelerator);
  // Stops the test if the text was accepted after all, since error() may be read only from a
  // result without a value.
  ASSERT_FALSE(parsed) << c.accelerator;
  // The match is exact, so rewording a message in the parser means changing its rows here.
  EXPECT_EQ(parsed.error(), c.error);
}

// The message quotes the input untouched: two spaces count as empty, yet appear as two spaces
// between the quotes. Near misses get different errors: "ctrl+alt+" ends in an empty name, while
// "ctrl+alt" has only modifiers and lacks a key. A single "ü" is a key, but "üü" is an unknown
// one. Shift alone is not enough for a typing key or space, though "shift+f5" parses.
INSTANTIATE_TEST_SUITE_P(
    Errors, AcceleratorRefused,
    ::testing::Values(
        Refused{"", "invalid hotkey \"\": the accelerator is empty"},
        Refused{"  ", "invalid hotkey \"  \": the accelerator is empty"},
        Refused{"ctrl++r", "invalid hotkey \"ctrl++r\": an empty name between \"+\" signs"},
        Refused{"ctrl+alt+", "invalid hotkey \"ctrl+alt+\": an empty name between \"+\" signs"},
        Refused{"ctrl+alt", "invalid hotkey \"ctrl+alt\": no key after the modifiers"},
        Refused{"hyper+r", "invalid hotkey \"hyper+r\": unknown modifier \"hyper\""},
        Refused{"ctrl+a+b", "invalid hotkey \"ctrl+a+b\": only the last name may be a key, found \"a\" before it"},
        Refused{"ctrl+ctrl+r", "invalid hotkey \"ctrl+ctrl+r\": modifier \"ctrl\" given twice"},
        Refused{"ctrl+alt+unidentified", "invalid hotkey \"ctrl+alt+unidentified\": unknown key \"unidentified\""},
        Refused{"ctrl+alt+keyab", "invalid hotkey \"ctrl+alt+keyab\": unknown key \"keyab\""},
        Refused{"ctrl+alt+f25", "invalid hotkey \"ctrl+alt+f25\": unknown key \"f25\""},
        // A plain or shifted typing key would be taken from every program.
        Refused{"r", "invalid hotkey \"r\": \"r\" needs ctrl, alt or cmd with it"},
        Refused{"shift+ü", "invalid hotkey \"shift+ü\": \"ü\" needs ctrl, alt or cmd with it"},
        Refused{"ctrl+alt+üü", "invalid hotkey \"ctrl+alt+üü\": unknown key \"üü\""},
        Refused{"ctrl+alt+dead_nothing", "invalid hotkey \"ctrl+alt+dead_nothing\": unknown key \"dead_nothing\""},
        Refused{"shift+dead_acute",
                "invalid hotkey \"shift+dead_acute\": \"dead_acute\" needs ctrl, alt or cmd with it"},
        Refused{"shift+space", "invalid hotkey \"shift+space\": \"space\" needs ctrl, alt or cmd with it"}));

// Compares whole results, not just keys. Two refusals could not pass as equal here, because each
// message quotes its own input and the spellings differ.
TEST(AcceleratorIdentity, SameHotkeyWhateverTheOrderAndSpelling) {
  EXPECT_EQ(shortcut::parse_accelerator("ctrl+alt+r"), shortcut::parse_accelerator("alt+ctrl+r"));
  EXPECT_EQ(shortcut::parse_accelerator("ctrl+alt+keyr"), shortcut::parse_accelerator("Alt+Control+R"));
  EXPECT_EQ(shortcut::parse_accelerator("ctrl+alt+digit1"), shortcut::parse_accelerator("ctrl+alt+1"));
  // Same key, but alt against shift: the modifiers have to count in the comparison too.
  EXPECT_NE(shortcut::parse_accelerator("ctrl+alt+r"), shortcut::parse_accelerator("ctrl+shift+r"));
}

// Goes from text to hotkey, back to text and to a hotkey again. The hotkeys are compared rather
// than the texts, because the written form may differ from the typed one: "ctrl+alt+-" holds the
// key "minus" by then.
TEST(AcceleratorText, WritesWhatParsesToTheSameHotkey) {
  for (std::string_view accelerator : {"ctrl+alt+r", "Alt+Control+KeyY", "cmd+ctrl+alt+shift+r", "shift+f5",
                                       "ctrl+alt+ü", "ctrl+alt+-", "meta+space"}) {
    auto parsed = shortcut::parse_accelerator(accelerator);
    // A failure here ends the whole test, leaving the later accelerators in the list unchecked.
    ASSERT_TRUE(parsed) << accelerator;
    EXPECT_EQ(shortcut::parse_accelerator(shortcut::accelerator_text(*parsed)), parsed) << accelerator;
  }
  // The round trip can't notice a change in the order of modifiers, since parsing ignores order.
  // This pins it: cmd, ctrl, alt, shift, whatever order came in.
  EXPECT_EQ(shortcut::accelerator_text(*shortcut::parse_accelerator("shift+alt+ctrl+cmd+y")), "cmd+ctrl+alt+shift+y");
}

// Messages name keys as the Settings field shows them (the page's
// formatShortcut off macOS): the same table as the page's tests.
class AcceleratorDisplay : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// The display function takes the text itself, not a parsed hotkey, so it must also cope with input
// the parser refuses, such as "" or a lone "r".
TEST_P(AcceleratorDisplay, IsWhatSettingsShows) {
  EXPECT_EQ(shortcut::display_accelerator(GetParam().first), GetParam().second);
}

// Modifier words keep their spelling apart from capitals, so "control+option+left" does not turn
// into Ctrl+Alt; "cmd" is the exception and shows as Super. A lone "+" comes back as it is instead
// of being split into empty names. "ß" stays small because its capital is "SS", while "ς" takes
// the one-letter "Σ". "dead_belowdot" shows its name, with a space for the underscore, where
// "dead_acute" shows an accent.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceleratorDisplay,
    ::testing::Values(std::pair{"ctrl+alt+r", "Ctrl+Alt+R"}, std::pair{"ctrl+space", "Ctrl+Space"},
                      std::pair{"super+enter", "Super+Enter"}, std::pair{"cmd+ctrl+r", "Super+Ctrl+R"},
                      std::pair{"ctrl+shift+f5", "Ctrl+Shift+F5"}, std::pair{"control+option+left", "Control+Option+←"},
                      std::pair{"ctrl+pageup", "Ctrl+Pageup"}, std::pair{"r", "R"},
                      std::pair{" Ctrl + Alt + R ", "Ctrl+Alt+R"}, std::pair{"ctrl+alt+arrowup", "Ctrl+Alt+↑"},
                      std::pair{"ctrl+alt+minus", "Ctrl+Alt+Minus"}, std::pair{"", ""}, std::pair{"+", "+"},
                      // Keys of other layouts: capitals, unless the capital is two letters.
                      std::pair{"ctrl+alt+ü", "Ctrl+Alt+Ü"}, std::pair{"ctrl+alt+к", "Ctrl+Alt+К"},
                      std::pair{"ctrl+alt+ß", "Ctrl+Alt+ß"}, std::pair{"ctrl+alt+<", "Ctrl+Alt+<"},
                      std::pair{"ctrl+alt+é", "Ctrl+Alt+É"}, std::pair{"ctrl+alt+ÿ", "Ctrl+Alt+Ÿ"},
                      std::pair{"ctrl+alt+ł", "Ctrl+Alt+Ł"}, std::pair{"ctrl+alt+ğ", "Ctrl+Alt+Ğ"},
                      std::pair{"ctrl+alt+ž", "Ctrl+Alt+Ž"}, std::pair{"ctrl+alt+ς", "Ctrl+Alt+Σ"},
                      std::pair{"ctrl+alt+ё", "Ctrl+Alt+Ё"},
                      // Dead keys by the accent their key shows.
                      std::pair{"ctrl+alt+dead_acute", "Ctrl+Alt+´"},
                      std::pair{"ctrl+alt+shift+dead_circumflex", "Ctrl+Alt+Shift+^"},
                      std::pair{"ctrl+alt+dead_grave", "Ctrl+Alt+`"},
                      std::pair{"ctrl+alt+dead_belowdot", "Ctrl+Alt+Dead belowdot"}));

}  // namespace
}  // namespace quillory
