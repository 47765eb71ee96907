// A window's position and size on the real window layer, read back right
// after they were asked for: the window manager applies a move or resize
// later, and a caller that reads the geometry to ask for it again (every
// popup resize does) must not put back the old one. Needs an X display
// (scripts/session).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/app_builder.hpp"
#include "platform/linux/gtk_app.hpp"
#include "platform/linux/gtk_window.hpp"
#include "platform/linux/x11.hpp"
#include "platform/overlay_surface.hpp"
#include "tests/support/main_loop_support.hpp"
#include "tests/support/test_support.hpp"
#include "windows/overlay.hpp"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using platform::PhysicalPosition;
using platform::PhysicalSize;

using testing::spin_until;

// Where the X server has the window, in device pixels.
struct OnScreen {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const OnScreen&, const OnScreen&) = default;
};

OnScreen on_screen(platform::GtkWebWindow& window) {
  GdkWindow* gdk = gtk_widget_get_window(window.widget());
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const int scale = gtk_widget_get_scale_factor(window.widget());
  return {{frame.x * scale, frame.y * scale},
          {static_cast<std::uint32_t>(gdk_window_get_width(gdk) * scale),
           static_cast<std::uint32_t>(gdk_window_get_height(gdk) * scale)}};
}

OnScreen asked(platform::Window& window) { return {*window.outer_position(), *window.inner_size()}; }

std::string describe(const OnScreen& g) {
  return std::to_string(g.position.x) + "," + std::to_string(g.position.y) + " " + std::to_string(g.size.width) + "x" +
         std::to_string(g.size.height);
}

TEST(WindowGeometry, ReadsBackWhatWasAskedForBeforeAndAfterTheWindowManagerAppliesIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  const auto dir = testing::fresh_test_dir("qy-window-geometry");
  testing::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());

  platform::WindowSettings settings;
  settings.label = "popup";
  settings.page = "page.html";
  settings.visible = false;
  settings.decorations = false;
  settings.resizable = false;
  settings.inner_size = {300, 200};
  platform::AppContext context = testing::one_window_context(settings);

  struct Step {
    std::string name;
    OnScreen asked_at_once;
    OnScreen asked_after;
    OnScreen settled;
    bool applied = false;
  };
  std::vector<Step> steps;
  OnScreen shown_at{};
  OnScreen moved_by_another{};
  bool other_move_applied = false;

  platform::AppBuilder builder;
  builder.setup([&](platform::App& app) -> Status {
    auto& window = *static_cast<platform::GtkWebWindow*>(app.window("popup"));
    // A request made while the window is hidden is what it answers until shown.
    (void)window.set_position({100, 120});
    (void)window.set_size({300, 200});
    shown_at = asked(window);
    (void)window.show();
    const OnScreen first{{100, 120}, {300, 200}};
    EXPECT_TRUE(spin_until([&] { return on_screen(window) == first; })) << describe(on_screen(window));

    // Each step asks and reads back at once, as a resize that follows a move does.
    const std::vector<std::pair<std::string, OnScreen>> requests{
        {"move and resize", {{400, 300}, {440, 560}}},
        {"resize only", {{400, 300}, {680, 260}}},
        {"move only", {{620, 200}, {680, 260}}},
    };
    for (const auto& [name, target] : requests) {
      Step step;
      step.name = name;
      (void)window.set_position(target.position);
      (void)window.set_size(target.size);
      step.asked_at_once = asked(window);
      // Reading it back and asking for it again, before anything was applied.
      const OnScreen again = asked(window);
      (void)window.set_position(again.position);
      (void)window.set_size(again.size);
      step.asked_after = asked(window);
      step.applied = spin_until([&] { return on_screen(window) == target; });
      step.settled = asked(window);
      steps.push_back(step);
    }

    // Asked to stay where it is, then moved by someone else (the user, the
    // window manager): the window is where they put it.
    (void)window.set_position(window.outer_position().value());
    gdk_display_sync(gtk_widget_get_display(window.widget()));  // ours reaches the server first
    Display* other = XOpenDisplay(nullptr);
    EXPECT_NE(other, nullptr);
    if (other) {
      int configured = 0;
      const gulong handler = g_signal_connect(window.widget(), "configure-event",
                                              G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
                                                ++*static_cast<int*>(count);
                                                return FALSE;
                                              }),
                                              &configured);
      XMoveWindow(other, GDK_WINDOW_XID(gtk_widget_get_window(window.widget())), 900, 300);
      XFlush(other);
      // Read as soon as the window has heard of the move.
      other_move_applied = spin_until([&] {
        return configured > 0 && on_screen(window).position == PhysicalPosition{900, 300};
      });
      moved_by_another = asked(window);
      g_signal_handler_disconnect(window.widget(), handler);
      XCloseDisplay(other);
    }
    app.quit(0);
    return {};
  });
  EXPECT_EQ(builder.run(std::move(context)), 0);

  EXPECT_EQ(describe(shown_at), "100,120 300x200");
  ASSERT_EQ(steps.size(), 3u);
  const std::vector<std::string> expected{"400,300 440x560", "400,300 680x260", "620,200 680x260"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(describe(steps[i].asked_at_once), expected[i]);
    EXPECT_EQ(describe(steps[i].asked_after), expected[i]);
    EXPECT_TRUE(steps[i].applied);
    EXPECT_EQ(describe(steps[i].settled), expected[i]);
  }
  EXPECT_TRUE(other_move_applied);
  EXPECT_EQ(describe(moved_by_another), "900,300 680x260");
}

// The window's size as the X server has it, and its web view's as laid out.
struct Sizes {
  std::string server;
  std::string view;
};

Sizes sizes_of(platform::GtkWebWindow& window) {
  Sizes sizes{"none", "none"};
  if (GdkWindow* gdk = gtk_widget_get_window(window.widget())) {
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (XGetGeometry(GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk)), GDK_WINDOW_XID(gdk), &root, &x, &y, &w, &h,
                     &border, &depth))
      sizes.server = std::to_string(w) + "x" + std::to_string(h);
  }
  GtkAllocation view{};
  gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(window.widget())), &view);
  sizes.view = std::to_string(view.width) + "x" + std::to_string(view.height);
  return sizes;
}

// A hidden window is not laid out again until it is shown: the overlay asked
// to shrink after hiding would keep its monitor-sized surface, view and page
// the whole time it waits. It must really be small while hidden and take the
// monitor's size again for the next capture.
TEST(WindowGeometry, TheHiddenOverlayIsReallyOnePixelAndGrowsAgainForTheNextCapture) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  const auto dir = testing::fresh_test_dir("qy-overlay-shrink");
  testing::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());

  platform::WindowSettings settings;
  settings.label = std::string(windows::kOverlayLabel);
  settings.page = "overlay.html";
  settings.visible = false;
  settings.decorations = false;
  settings.resizable = false;
  settings.inner_size = {1, 1};
  platform::AppContext context = testing::one_window_context(settings);

  Sizes shown, hidden, shown_again;
  bool hidden_in_time = false;
  platform::AppBuilder builder;
  builder.setup([&](platform::App& app) -> Status {
    auto& window = *static_cast<platform::GtkWebWindow*>(app.window(windows::kOverlayLabel));
    EXPECT_TRUE(platform::make_unmanaged(window));
    const auto cover = [&] {
      EXPECT_TRUE(windows::set_geometry_device_px(window, 0, 0, 640, 480));
      EXPECT_TRUE(window.show());
      const bool laid_out = spin_until([&] {
        const Sizes now = sizes_of(window);
        return now.server == "640x480" && now.view == "640x480";
      });
      EXPECT_TRUE(laid_out);
      return sizes_of(window);
    };
    shown = cover();
    windows::hide_overlay(app);
    hidden_in_time = spin_until(
        [&] {
          const Sizes now = sizes_of(window);
          return now.server == "1x1" && now.view == "1x1";
        },
        2s);
    hidden = sizes_of(window);
    EXPECT_FALSE(*window.is_visible());
    shown_again = cover();
    app.quit(0);
    return {};
  });
  EXPECT_EQ(builder.run(std::move(context)), 0);

  EXPECT_EQ(shown.server, "640x480");
  EXPECT_TRUE(hidden_in_time);
  EXPECT_EQ(hidden.server, "1x1");
  EXPECT_EQ(hidden.view, "1x1");
  EXPECT_EQ(shown_again.server, "640x480");
  EXPECT_EQ(shown_again.view, "640x480");
}

}  // namespace
}  // namespace quillory
