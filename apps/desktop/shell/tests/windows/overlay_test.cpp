// The overlay window on the fake window layer: how it is built and floated,
// its pre-warming with the delayed ready call, the reveal sequence and its
// errors, and hiding.

#include "windows/overlay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fake/fake_app.hpp"

namespace quillory::windows {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeApp;
using platform::fake::FakeWindow;

TEST(OverlayWindow, IsBuiltFromTheConfigurationAndFloatsAboveEverything) {
  FakeApp app;
  // The x of -1920 is a monitor to the left of the origin, so the coordinates have to stay signed
  // all the way to the window.
  auto created = create_overlay(app, -1920, 40, 1920, 1080);
  ASSERT_TRUE(created) << created.error();
  FakeWindow* overlay = app.fake_window("overlay");
  // The returned pointer is the very window the app holds under the label, not a second one.
  ASSERT_EQ(*created, overlay);
  const platform::WindowSettings& s = overlay->settings();
  EXPECT_EQ(s.page, "overlay.html");
  EXPECT_EQ(s.title, "Select region");
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.decorations);
  EXPECT_FALSE(s.visible);
  EXPECT_TRUE(s.always_on_top);
  ASSERT_TRUE(s.background);
  EXPECT_EQ(s.background->a, 255);
  // Alpha 255 with three zero channels is opaque black.
  EXPECT_EQ(s.background->r + s.background->g + s.background->b, 0);
  EXPECT_TRUE(overlay->sticky());
  EXPECT_EQ(overlay->level(), 1000);
  EXPECT_EQ(overlay->position().x, -1920);
  EXPECT_EQ(overlay->position().y, 40);
  EXPECT_EQ(overlay->size().width, 1920u);
  EXPECT_EQ(overlay->size().height, 1080u);
  EXPECT_FALSE(overlay->visible());

  FakeApp broken;
  broken.fail_create_window("no display");
  EXPECT_EQ(create_overlay(broken, 0, 0, 10, 10).error(), "no display");
}

TEST(OverlayWindow, PreWarmingCallsReadyOnceTwoHundredMillisecondsLater) {
  FakeApp app;
  int ready = 0;
  ASSERT_TRUE(init_overlay(app, [&](platform::App&) { ++ready; }));
  FakeWindow* overlay = app.fake_window("overlay");
  ASSERT_NE(overlay, nullptr);
  EXPECT_FALSE(overlay->visible());  // shown and hidden once
  // The final state can't tell a window that was shown and hidden from one never shown, so the
  // call log is read. The search for "hide" starts at the "show" that was found, which proves
  // their order as well.
  const auto calls = overlay->calls();
  const auto show = std::find(calls.begin(), calls.end(), "show");
  ASSERT_NE(show, calls.end());
  EXPECT_NE(std::find(show, calls.end(), "hide"), calls.end());

  // The fake clock stops 1 ms short of the 200 ms delay, then reaches it. The extra second shows
  // that the timer does not repeat.
  app.advance(199ms);
  EXPECT_EQ(ready, 0);
  app.advance(1ms);
  EXPECT_EQ(ready, 1);
  app.advance(1s);
  EXPECT_EQ(ready, 1);
}

TEST(OverlayWindow, PreWarmingThatFailsNeverCallsReady) {
  FakeApp app;
  app.fail_create_window("no display");
  int ready = 0;
  // The creation error comes back unchanged, and no timer may be left behind that would call ready
  // for a window that does not exist.
  EXPECT_EQ(init_overlay(app, [&](platform::App&) { ++ready; }).error(), "no display");
  app.advance(1s);
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(app.pending_timers(), 0u);
}

TEST(OverlayWindow, TheSmallestSizeIsOnePointAtAnyScale) {
  FakeApp app;
  FakeWindow& window = app.add_window("overlay");
  window.set_scale_factor(2.0);
  // One device pixel at scale 2 is half a point. That is raised to one point, which is 2 pixels
  // each way.
  ASSERT_TRUE(set_geometry_device_px(window, 0, 0, 1, 1));
  EXPECT_EQ(window.size().width, 2u);
  EXPECT_EQ(window.size().height, 2u);
}

TEST(OverlayWindow, RevealShowsPlacesAndFocusesAndStopsAtTheFirstError) {
  struct Case {
    std::string failing;  // "" for none
    bool visible_after;
  };
  // Showing comes first, so only its failure leaves the overlay hidden. A later failure returns
  // the error but does not hide the window again.
  const Case cases[] = {{"", true}, {"show", false}, {"set_position", true}, {"set_size", true}, {"set_focus", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeApp app;
    FakeWindow& overlay = app.add_window("overlay");
    if (!c.failing.empty()) overlay.fail(c.failing, c.failing + " failed");
    auto revealed = reveal_overlay(app, overlay, 1920, 0, 1280, 1024);
    EXPECT_EQ(overlay.visible(), c.visible_after);
    if (c.failing.empty()) {
      ASSERT_TRUE(revealed) << revealed.error();
      EXPECT_TRUE(overlay.focused());
      EXPECT_EQ(overlay.position().x, 1920);
      EXPECT_EQ(overlay.size().width, 1280u);
    } else {
      ASSERT_FALSE(revealed);
      EXPECT_EQ(revealed.error(), c.failing + " failed");
      // Placing and sizing come before focusing, so an error in an earlier step must leave the
      // overlay without focus.
      if (c.failing != "set_focus") {
        EXPECT_FALSE(overlay.focused());
      }
    }
  }
}

TEST(OverlayWindow, HidingShrinksItNeedsNoOverlayAndIgnoresAFailure) {
  FakeApp app;
  // With no overlay window in the app the call has nothing to act on and must simply return.
  hide_overlay(app);  // none yet
  FakeWindow& overlay = app.add_window("overlay", true);
  // A 3840 x 2160 size is set first, so the 1 x 1 read after hiding can only come from the shrink.
  ASSERT_TRUE(set_geometry_device_px(overlay, 1920, 0, 3840, 2160));
  hide_overlay(app);
  EXPECT_FALSE(overlay.visible());
  // Hidden, it holds no monitor-sized buffers.
  EXPECT_EQ(overlay.size().width, 1u);
  EXPECT_EQ(overlay.size().height, 1u);
  overlay.set_visible(true);
  // The function returns nothing, so a failing "hide" has no caller to reach. The test only needs
  // the call to come back.
  overlay.fail("hide", "gone");
  hide_overlay(app);
  EXPECT_EQ(notch_inset_top(42), 0.0);
}

}  // namespace
}  // namespace quillory::windows
