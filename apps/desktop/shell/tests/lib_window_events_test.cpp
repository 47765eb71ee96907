// The window-event handler that start-up installs: the popup's moves carry
// the recent-drafts sidebar along, and so does the window manager placing
// either panel (putting it on screen, or moving the sidebar), so the sidebar
// ends beside the popup whatever order those come in; a focus loss of either
// panel may hide the compose group, and closing a configured window only
// hides it.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "lib.hpp"
#include "tests/windows/popup_test_fixture.hpp"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using platform::ActivationPolicy;
using platform::WindowEvent;
using platform::WindowEventKind;

class WindowEvents : public testing_support::PopupFixture {};

TEST_F(WindowEvents, MovesAndFocusLossesOfThePanelsReachTheComposeGroupOnce) {
  set_setting("closeOnFocusLoss", true);
  set_scale(1.0);
  popup_->set_position({600, 200});
  popup_->set_visible(true);
  sidebar_->set_visible(true);
  auto& settings = app_.add_window("settings");

  struct Case {
    platform::fake::FakeWindow* window;
    WindowEventKind kind;
    bool relays_sidebar;
    std::size_t hide_timers;
  };
  const std::vector<Case> cases = {
      {popup_, WindowEventKind::Moved, true, 0},          {sidebar_, WindowEventKind::Moved, true, 0},
      {popup_, WindowEventKind::Shown, true, 0},          {sidebar_, WindowEventKind::Shown, true, 0},
      {&settings, WindowEventKind::Shown, false, 0},      {popup_, WindowEventKind::FocusLost, false, 1},
      {sidebar_, WindowEventKind::FocusLost, false, 1},   {popup_, WindowEventKind::FocusGained, false, 0},
      {sidebar_, WindowEventKind::FocusGained, false, 0}, {&settings, WindowEventKind::FocusLost, false, 0},
      {&settings, WindowEventKind::Moved, false, 0},
  };
  for (const auto& c : cases) {
    sidebar_->set_position({0, 0});
    sidebar_->set_visible(true);
    WindowEvent event{c.kind, {}};
    window_event_handler(app_, *c.window, event);
    EXPECT_EQ(sidebar_->position().x == 600 - 272, c.relays_sidebar) << c.window->label();
    EXPECT_EQ(app_.pending_timers(), c.hide_timers) << c.window->label() << ": one wait per focus loss";
    app_.advance(40ms);
    EXPECT_FALSE(event.prevent_close);
  }
}

TEST_F(WindowEvents, ClosingAConfiguredWindowOnlyHidesIt) {
  for (const char* label : {"settings", "history", "feedback", "report-issue", "onboarding"}) {
    auto& window = app_.add_window(label, true);
    WindowEvent event{WindowEventKind::CloseRequested, {}};
    window_event_handler(app_, window, event);
    EXPECT_TRUE(event.prevent_close) << label;
    EXPECT_FALSE(window.visible()) << label;
  }
  // Closing Onboarding also takes the program out of the taskbar again.
  EXPECT_EQ(app_.activation_policy(), ActivationPolicy::Accessory);

  auto& other = app_.add_window("overlay", true);
  WindowEvent event{WindowEventKind::CloseRequested, {}};
  window_event_handler(app_, other, event);
  EXPECT_FALSE(event.prevent_close);
  EXPECT_TRUE(other.visible());
}

}  // namespace
}  // namespace quillory
