// The medium hint from the application in front, and the permission answers
// in their X11 meaning.

#include <gtest/gtest.h>
#include <unistd.h>

#include "permissions.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/fake/fake_foreground.hpp"

namespace quillory {
namespace {

using Hint = std::optional<std::string>;

// One row of the name table. An empty hint means that the name must give no medium at all, which
// is a valid answer and not an error.
struct NamedHint {
  std::string name;
  Hint hint;
};

class HintForName : public ::testing::TestWithParam<NamedHint> {};

// The name is passed straight to the word matching, without an application or a window, so a
// failure here lies in the word lists or their order and not in reading the foreground window.
TEST_P(HintForName, FirstMatchingClassDecides) {
  EXPECT_EQ(permissions::medium_hint_for_name(GetParam().name), GetParam().hint) << GetParam().name;
}

// The order of the lists matters only for names that match two of them. "slack edge" holds a
// messaging word and a browser word and must give none, since a browser can show any site. "mail
// and messages" fits both email and dm and must give email. Names without a listed word, such as
// "gedit" or the empty name, give none.
INSTANTIATE_TEST_SUITE_P(
    OrderedWordLists, HintForName,
    ::testing::Values(NamedHint{"google chrome", std::nullopt}, NamedHint{"microsoft edge", std::nullopt},
                      NamedHint{"firefox", std::nullopt}, NamedHint{"slack", "slack"}, NamedHint{"discord", "slack"},
                      NamedHint{"microsoft teams", "slack"}, NamedHint{"mail", "email"},
                      NamedHint{"thunderbird", "email"}, NamedHint{"messages", "dm"}, NamedHint{"signal", "dm"},
                      NamedHint{"telegram", "dm"}, NamedHint{"whatsapp", "dm"}, NamedHint{"messenger", "dm"},
                      NamedHint{"element", "dm"},
                      // Browsers first: a browser word wins over a messaging word.
                      NamedHint{"slack edge", std::nullopt}, NamedHint{"chromium signal", std::nullopt},
                      // Email before direct messages.
                      NamedHint{"mail and messages", "email"}, NamedHint{"gedit", std::nullopt},
                      NamedHint{"", std::nullopt}));

// The res_class and res_name fields are the two strings of the X11 WM_CLASS property, which often
// differ: Firefox sets "firefox" and "Navigator".
struct WindowHint {
  std::string res_class;
  std::string res_name;
  Hint hint;
};

class HintForWindow : public ::testing::TestWithParam<WindowHint> {};

// The title is the same in every row and contains "mail" on purpose. If titles were consulted, the
// Gedit row would answer "email" instead of none.
TEST_P(HintForWindow, JudgesTheFrontmostWindowClass) {
  platform::fake::FakeApp app;
  auto foreground = std::make_shared<platform::fake::FakeForeground>();
  app.manage<platform::Foreground>(foreground);
  // The process id only has to differ from that of the test itself, because a window of this
  // program gets no hint, as the test further down shows.
  foreground->set_frontmost(platform::TopLevelWindow{0x400001, 4242, GetParam().res_class, GetParam().res_name,
                                                     "Inbox - some title that says mail"});
  EXPECT_EQ(permissions::foreground_medium_hint(app), GetParam().hint);
}

// The classes carry capitals here, as real windows do, while the name table above is all
// lowercase; "Slack" must still lead to the hint "slack".
INSTANTIATE_TEST_SUITE_P(
    X11WindowClasses, HintForWindow,
    ::testing::Values(WindowHint{"Slack", "slack", "slack"}, WindowHint{"thunderbird", "Mail", "email"},
                      WindowHint{"Signal", "signal", "dm"}, WindowHint{"TelegramDesktop", "telegram-desktop", "dm"},
                      WindowHint{"Google-chrome", "google-chrome", std::nullopt},
                      WindowHint{"firefox", "Navigator", std::nullopt},
                      WindowHint{"Microsoft-edge", "microsoft-edge", std::nullopt},
                      // The title is not consulted: it shows documents and web pages.
                      WindowHint{"Gedit", "gedit", std::nullopt}, WindowHint{"", "", std::nullopt}));

// The steps build on each other: first no foreground facility, then one that reports no window,
// then a window of this process, then a window of unknown process. The first three must give none
// without failing.
TEST(HintForWindow, NoneForThisProgramOrWhenNothingIsInFront) {
  platform::fake::FakeApp app;
  EXPECT_EQ(permissions::foreground_medium_hint(app), std::nullopt);  // no foreground facility
  auto foreground = std::make_shared<platform::fake::FakeForeground>();
  app.manage<platform::Foreground>(foreground);
  EXPECT_EQ(permissions::foreground_medium_hint(app), std::nullopt);
  // The class name contains "slack" so that only the comparison of process ids can suppress the
  // hint. With a neutral name this would pass even without that comparison.
  foreground->set_frontmost(
      platform::TopLevelWindow{0x400001, static_cast<std::int32_t>(::getpid()), "Quillory", "slack-ish", ""});
  EXPECT_EQ(permissions::foreground_medium_hint(app), std::nullopt);
  // An application that does not say its process still gets its hint.
  foreground->set_frontmost(platform::TopLevelWindow{0x400001, std::nullopt, "Slack", "slack", ""});
  EXPECT_EQ(permissions::foreground_medium_hint(app), "slack");
}

// Without a foreground facility both permissions count as refused. Once it is there, each answer
// is read anew, so a change of the fake's flags shows at the next call.
TEST(Permissions, FollowKeySynthesisAndTheDisplayAndRequestsAnswerTheSame) {
  platform::fake::FakeApp app;
  EXPECT_FALSE(permissions::accessibility_granted(app));
  EXPECT_FALSE(permissions::screen_recording_granted(app));
  auto foreground = std::make_shared<platform::fake::FakeForeground>();
  app.manage<platform::Foreground>(foreground);
  // All four combinations run so that mixed-up answers are noticed: with xtest true and display
  // false, accessibility must be granted and screen recording refused. The request calls must
  // return the same as the plain queries, whatever the flags.
  for (bool xtest : {false, true}) {
    for (bool display : {false, true}) {
      foreground->set_key_synthesis(xtest);
      foreground->set_screen_readable(display);
      EXPECT_EQ(permissions::accessibility_granted(app), xtest);
      EXPECT_EQ(permissions::request_accessibility(app), xtest);
      EXPECT_EQ(permissions::screen_recording_granted(app), display);
      EXPECT_EQ(permissions::request_screen_recording(app), display);
      // Nothing to open on X11; the page is answered without an error.
      EXPECT_TRUE(permissions::open_accessibility_settings(app));
      EXPECT_TRUE(permissions::open_screen_recording_settings(app));
    }
  }
}

}  // namespace
}  // namespace quillory
