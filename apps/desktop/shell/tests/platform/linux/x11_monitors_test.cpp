// The X11 monitor facility against a private X server whose one RandR
// monitor covers only part of the screen (Xvfb has a single output, and GDK
// lists only monitors that have one): the list, the monitor under a point,
// the pointer position in device pixels and the whole-monitor capture
// through GDK. Choosing among several monitors is covered with the fake.

#include "platform/linux/x11_monitors.hpp"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "capture/image.hpp"
#include "tests/support/png.hpp"
#include "tests/support/xvfb.hpp"

namespace quillory::platform {
namespace {

using testing_support::Xvfb;

// GDK's default display for the length of a test.
class GdkOn {
 public:
  explicit GdkOn(const std::string& name) {
    // Initialise GDK without a default display: each test opens its own
    // server's, and none outlives the server it belongs to. The rest of the
    // process keeps its DISPLAY.
    static const bool initialised = [] {
      const char* old = std::getenv("DISPLAY");
      const std::string saved = old ? old : "";
      unsetenv("DISPLAY");
      gdk_set_allowed_backends("x11");
      (void)gdk_init_check(nullptr, nullptr);
      if (old) setenv("DISPLAY", saved.c_str(), 1);
      return true;
    }();
    (void)initialised;
    display_ = gdk_display_open(name.c_str());
    if (display_) gdk_display_manager_set_default_display(gdk_display_manager_get(), display_);
  }
  ~GdkOn() {
    if (display_) gdk_display_close(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  GdkDisplay* display_ = nullptr;
};

void warp_pointer(const std::string& display, std::int16_t x, std::int16_t y) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, x, y);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

class RandrMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Xvfb>(std::vector<std::string>{"-screen", "0", "1600x600x24", "+extension", "RANDR"});
    if (server_->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    // A monitor of 900 x 500 at (300, 50) on the screen's only output.
    if (!server_->run("xrandr --setmonitor part 900/240x500/130+300+50 screen"))
      GTEST_SKIP() << "xrandr could not define the monitor";
    picture_ = testing_support::screen_like(1600, 600, 9);
    ASSERT_TRUE(testing_support::paint_root(server_->display(), picture_));
    gdk_ = std::make_unique<GdkOn>(server_->display());
    if (!gdk_->ok()) GTEST_SKIP() << "GDK could not open the display";
    monitors_ = make_x11_monitors();
  }
  void TearDown() override {
    monitors_.reset();
    gdk_.reset();
    server_.reset();
  }

  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<GdkOn> gdk_;
  std::shared_ptr<Monitors> monitors_;
  RgbaImage picture_;
};

TEST_F(RandrMonitor, ListsTheMonitorWithItsGeometry) {
  auto list = monitors_->list();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const MonitorInfo& m = list->front();
  EXPECT_NE(m.id, 0u);  // the RandR output
  EXPECT_EQ(m.x, 300);
  EXPECT_EQ(m.y, 50);
  EXPECT_EQ(m.width, 900);
  EXPECT_EQ(m.height, 500);
  EXPECT_EQ(m.scale, 1.0);

  // Inside or not, a point finds it (the nearest when none contains it),
  // always under the same id.
  for (auto [x, y] : {std::pair{400, 100}, std::pair{5, 5}, std::pair{1599, 599}}) {
    auto found = monitors_->at_point(x, y);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->id, m.id);
  }
}

TEST_F(RandrMonitor, ReportsThePointerInDevicePixels) {
  warp_pointer(server_->display(), 1234, 321);
  auto position = monitors_->cursor_position();
  ASSERT_TRUE(position) << position.error();
  EXPECT_EQ(position->first, 1234);
  EXPECT_EQ(position->second, 321);
}

TEST_F(RandrMonitor, CapturesTheWholeMonitorOnly) {
  auto list = monitors_->list();
  ASSERT_TRUE(list && !list->empty());
  auto frame = monitors_->capture_whole(list->front());
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_EQ(frame->width, 900u);
  ASSERT_EQ(frame->height, 500u);
  const RgbaImage want = image::crop(picture_, 300, 50, 900, 500);
  for (std::size_t i = 0; i < want.pixels.size(); ++i)
    ASSERT_EQ(frame->rgba[i], want.pixels[i]) << "pixel " << i / 4 << " channel " << i % 4;
}

TEST_F(RandrMonitor, AMonitorReachingPastTheScreenIsPaddedInPlace) {
  MonitorInfo beyond{7, "beyond", 1500, 500, 200, 200, 1.0};
  auto frame = monitors_->capture_whole(beyond);
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_EQ(frame->width, 200u);
  ASSERT_EQ(frame->height, 200u);
  const std::uint8_t* corner = frame->rgba.data();
  EXPECT_TRUE(std::equal(corner, corner + 4, picture_.pixels.data() + (500 * 1600 + 1500) * 4));
  const std::uint8_t* outside = frame->rgba.data() + (150 * 200 + 150) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(outside, outside + 4), (std::vector<std::uint8_t>{0, 0, 0, 255}));
}

}  // namespace
}  // namespace quillory::platform
