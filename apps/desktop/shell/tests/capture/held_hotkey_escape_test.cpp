// An Escape pressed while the capture hot key's key is still down reaches
// only the hot key's own grab. Whenever it comes (while the windows go,
// after the screenshot, after the overlay is up) it ends the capture: no
// overlay and no capture are left, the windows the capture hid come back and
// the next press captures again.

#include <gtest/gtest.h>

#include <memory>

#include "capture.hpp"
#include "capture/commands.hpp"
#include "platform/fake/fake_global_shortcuts.hpp"
#include "shortcut.hpp"
#include "tests/capture/fixture.hpp"

namespace quillory::capture {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeWindow;
using testing_support::CaptureTest;

enum class When { WhileTheWindowsGo, AfterTheScreenshot, AfterTheReveal };

struct Case {
  const char* name;
  bool settings_open;
  When when;
};

const Case kCases[] = {
    {"Settings open, while it goes", true, When::WhileTheWindowsGo},
    {"Settings open, after the screenshot", true, When::AfterTheScreenshot},
    {"Settings open, after the overlay is up", true, When::AfterTheReveal},
    {"nothing open, after the screenshot", false, When::AfterTheScreenshot},
    {"nothing open, after the overlay is up", false, When::AfterTheReveal},
};

platform::Hotkey capture_hotkey() {
  return *shortcut::parse_accelerator(shortcut::default_accelerator(shortcut::HotkeyKind::Capture));
}

// The capture fixture with the hot keys registered on fake global shortcuts.
struct HotkeyScenario final : CaptureTest {
  void TestBody() override {}
  void SetUp() override {
    CaptureTest::SetUp();
    app_.manage<platform::GlobalShortcuts>(shortcuts_);
    ASSERT_TRUE(shortcut::resume_hotkeys(app_));
  }
  // The chord goes down; an overlay waiting for the 80 ms is placed then.
  void press(bool settings_open) {
    ASSERT_TRUE(shortcuts_->press(app_, capture_hotkey()));
    if (settings_open) {
      EXPECT_FALSE(app_.fake_window("settings")->visible());
    }
  }
  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts_ =
      std::make_shared<platform::fake::FakeGlobalShortcuts>();
};

TEST(HeldHotkeyEscape, EndsTheCaptureWheneverItComes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HotkeyScenario t;
    t.SetUp();
    FakeWindow* settings = t.app_.fake_window("settings");
    if (c.settings_open) {
      settings->set_visible(true);
      settings->set_focused(true);
    }

    t.press(c.settings_open);
    if (c.when != When::WhileTheWindowsGo) {
      if (c.settings_open) t.app_.advance(80ms);
      ASSERT_EQ(t.grabs(), 1u);
      ASSERT_TRUE(t.overlay());
      if (c.when == When::AfterTheReveal) {
        ASSERT_TRUE(commands::overlay_ready(t.app_));
        ASSERT_TRUE(t.overlay()->visible());
      }
    }
    ASSERT_TRUE(t.shortcuts_->escape_while_held(t.app_, capture_hotkey()));
    EXPECT_TRUE(t.shortcuts_->release(t.app_, capture_hotkey()));
    t.app_.advance(80ms);

    EXPECT_EQ(t.grabs(), c.when == When::WhileTheWindowsGo ? 0u : 1u);
    EXPECT_FALSE(t.state_->capture_session.lock()->has_value());
    if (t.overlay()) {
      EXPECT_FALSE(t.overlay()->visible());
    }
    EXPECT_EQ(settings->visible(), c.settings_open);
    if (c.settings_open) {
      EXPECT_TRUE(settings->focused());
    }
    EXPECT_FALSE(t.in_flight());

    // Nothing of the Escape is left over: the next press captures.
    t.press(c.settings_open);
    t.app_.advance(80ms);
    EXPECT_EQ(t.grabs(), c.when == When::WhileTheWindowsGo ? 1u : 2u);
    {
      auto session = t.state_->capture_session.lock();
      ASSERT_TRUE(session->has_value());
      EXPECT_TRUE((*session)->selecting);
    }
    t.TearDown();
  }
}

}  // namespace
}  // namespace quillory::capture
