// The X11 monitor facility against private X servers whose RandR monitors
// are defined with xrandr --setmonitor (Xvfb has a single output): one
// monitor on part of the screen, and a screen split in two halves of which
// only one has the output, split again while the facility is in use. The
// list, the monitor under a point, the work area, the pointer position in
// device pixels and the whole-monitor capture through GDK.

#include "platform/linux/x11_monitors.hpp"

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <set>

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

// A private 1600 x 600 server whose RandR monitors the test defines, its
// root painted with known pixels, GDK on it and the facility over that.
class MonitorServer : public ::testing::Test {
 protected:
  virtual bool define_monitors() = 0;

  void SetUp() override {
    server_ = std::make_unique<Xvfb>(std::vector<std::string>{"-screen", "0", "1600x600x24", "+extension", "RANDR"});
    if (server_->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    if (!define_monitors()) GTEST_SKIP() << "xrandr could not define the monitors";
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

class RandrMonitor : public MonitorServer {
 protected:
  // A monitor of 900 x 500 at (300, 50) on the screen's only output.
  bool define_monitors() override { return server_->run("xrandr --setmonitor part 900/240x500/130+300+50 screen"); }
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

// A 1600 x 600 screen split as people split an ultra-wide one: the left half
// keeps the output, the right half has none.
class SplitScreen : public MonitorServer {
 protected:
  bool define_monitors() override { return split({{"LEFT", 0, 800, true}, {"RIGHT", 800, 800, false}}); }

  struct Part {
    std::string name;
    int x = 0, width = 0;
    bool output = false;
  };
  // Replaces the monitors the server has with these full-height columns.
  bool split(const std::vector<Part>& parts) {
    for (const char* old : {"LEFT", "RIGHT", "MIDDLE"}) (void)server_->run(std::string("xrandr --delmonitor ") + old);
    for (const Part& p : parts) {
      const std::string geometry = fmt::format("{}/{}x600/160+{}+0", p.width, p.width / 4, p.x);
      if (!server_->run(fmt::format("xrandr --setmonitor {} {} {}", p.name, geometry, p.output ? "screen" : "none")))
        return false;
    }
    return true;
  }
};

// Every monitor the server reports is listed, found under its own points and
// captured with its own pixels, and a split changed while the facility is in
// use counts from the next call on.
TEST_F(SplitScreen, EveryMonitorTheServerReportsCanBeFoundAndCaptured) {
  const std::vector<std::vector<Part>> splits = {
      {{"LEFT", 0, 800, true}, {"RIGHT", 800, 800, false}},
      {{"LEFT", 0, 1000, true}, {"RIGHT", 1000, 600, false}},
      {{"LEFT", 0, 400, false}, {"MIDDLE", 400, 800, true}, {"RIGHT", 1200, 400, false}},
      {{"LEFT", 0, 1600, true}},
  };
  for (std::size_t round = 0; round < splits.size(); ++round) {
    const auto& parts = splits[round];
    SCOPED_TRACE(fmt::format("split {}", round));
    if (round > 0) {
      ASSERT_TRUE(split(parts));
    }
    auto list = monitors_->list();
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), parts.size());
    std::set<std::uint32_t> ids;
    for (const Part& part : parts) {
      SCOPED_TRACE(part.name);
      auto found = monitors_->at_point(part.x + part.width / 2, 300);
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->name, part.name);
      EXPECT_EQ(found->x, part.x);
      EXPECT_EQ(found->y, 0);
      EXPECT_EQ(found->width, part.width);
      EXPECT_EQ(found->height, 600);
      ids.insert(found->id);
      auto frame = monitors_->capture_whole(*found);
      ASSERT_TRUE(frame) << frame.error();
      ASSERT_EQ(frame->width, static_cast<std::uint32_t>(part.width));
      const RgbaImage want = image::crop(picture_, part.x, 0, part.width, 600);
      EXPECT_TRUE(frame->rgba == want.pixels) << "the frame is not that monitor's pixels";
    }
    EXPECT_EQ(ids.size(), parts.size()) << "two monitors share an id";
  }
}

TEST_F(SplitScreen, TheMonitorWithTheOutputKeepsItsIdAndTheOtherIsKnownByName) {
  auto list = monitors_->list();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  auto left = monitors_->at_point(10, 10);
  auto right = monitors_->at_point(1590, 590);
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->id & 0x80000000u, 0u);  // the RandR output
  EXPECT_NE(left->id, 0u);
  EXPECT_EQ(right->id & 0x80000000u, 0x80000000u);
  // The same monitor keeps its id from call to call.
  EXPECT_EQ(monitors_->at_point(1200, 300)->id, right->id);
}

TEST_F(SplitScreen, EachHalfGetsTheDesktopWorkAreaCutToIt) {
  auto right = monitors_->at_point(1200, 300);
  ASSERT_TRUE(right) << right.error();
  auto whole = monitors_->work_area(*right);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, (DeviceRect{800, 0, 800, 600})) << "no work area: the monitor itself";

  // A panel 30 pixels high along the top of the whole screen.
  ASSERT_TRUE(server_->run("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '0, 30, 1600, 570'"));
  for (auto [x, want] : {std::pair{1200, DeviceRect{800, 30, 800, 570}}, std::pair{100, DeviceRect{0, 30, 800, 570}}}) {
    auto monitor = monitors_->at_point(x, 300);
    ASSERT_TRUE(monitor) << monitor.error();
    auto area = monitors_->work_area(*monitor);
    ASSERT_TRUE(area) << area.error();
    EXPECT_EQ(*area, want) << monitor->name;
  }
}

}  // namespace
}  // namespace quillory::platform
