// The monitor list made from the X server's RandR monitors: order, ids,
// points at a scale, the monitor under a point and the work area within a
// monitor, over tables of server answers.

#include "platform/linux/randr_monitors.hpp"

#include <gtest/gtest.h>

namespace quillory::platform::x11 {
namespace {

TEST(RandrMonitors, ListsThePrimaryFirstAndKnowsEachMonitorByOneId) {
  const std::vector<RandrMonitor> server = {
      {"LEFT", 101, 0, 0, 1920, 1080, false, 0x42},    {"RIGHT", 102, 1920, 0, 1920, 1080, false, 0},
      {"DP-2", 103, 3840, 0, 2560, 1440, true, 0x50},  {"EMPTY", 104, 0, 0, 0, 1080, false, 0},
      {"COPY", 105, 0, 1080, 1920, 1080, false, 0x42},
  };
  const std::vector<MonitorInfo> list = describe_monitors(server, 1.0);
  ASSERT_EQ(list.size(), 4u);
  struct Want {
    const char* name;
    std::uint32_t id;
    double x;
  };
  const Want want[] = {{"DP-2", 0x50, 3840},
                       {"LEFT", 0x42, 0},
                       {"RIGHT", 0x80000000u | 102, 1920},
                       {"COPY", 0x80000000u | 105, 0}};  // its output is LEFT's
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(list[i].name, want[i].name);
    EXPECT_EQ(list[i].id, want[i].id);
    EXPECT_EQ(list[i].x, want[i].x);
    EXPECT_EQ(list[i].scale, 1.0);
  }
}

TEST(RandrMonitors, GivesGeometryInPointsAtTheScreenScale) {
  const std::vector<RandrMonitor> server = {{"RIGHT", 7, 1920, 0, 1920, 1080, false, 0}};
  for (auto [scale, want_x, want_width] : {std::tuple{2.0, 960.0, 960.0}, std::tuple{1.0, 1920.0, 1920.0},
                                           std::tuple{0.0, 1920.0, 1920.0}, std::tuple{-1.0, 1920.0, 1920.0}}) {
    SCOPED_TRACE(scale);
    const auto list = describe_monitors(server, scale);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].x, want_x);
    EXPECT_EQ(list[0].width, want_width);
    EXPECT_EQ(list[0].height, want_width * 1080 / 1920);
    EXPECT_EQ(list[0].scale, scale > 0 ? scale : 1.0);
  }
}

TEST(RandrMonitors, FindsTheMonitorUnderAPointOrTheNearestOne) {
  // Two halves of a wide screen and a monitor below the right one, with a gap.
  const std::vector<MonitorInfo> list = {
      {1, "LEFT", 0, 0, 1920, 1080, 1.0},
      {2, "RIGHT", 1920, 0, 1920, 1080, 1.0},
      {3, "BELOW", 1920, 1200, 1920, 1080, 1.0},
  };
  struct Case {
    double x, y;
    std::size_t want;
  };
  const Case cases[] = {
      {0, 0, 0},       {1919, 1079, 0}, {1920, 0, 1},   {3839, 500, 1}, {2500, 1500, 2}, {2500, 1100, 1},
      {2500, 1150, 2}, {-50, 500, 0},   {5000, 100, 1}, {100, 2000, 0}, {1919.5, 10, 0}, {3000, 5000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    const auto found = monitor_at(list, c.x, c.y);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.want);
  }
  EXPECT_FALSE(monitor_at({}, 0, 0));
}

TEST(RandrMonitors, CutsTheDesktopWorkAreaToTheMonitor) {
  const DeviceRect right{1920, 0, 1920, 1080};
  struct Case {
    std::optional<DeviceRect> desktop;
    DeviceRect want;
  };
  const Case cases[] = {
      {std::nullopt, right},
      {DeviceRect{0, 32, 3840, 1048}, {1920, 32, 1920, 1048}},  // a top panel over the whole output
      {DeviceRect{0, 0, 3790, 1080}, {1920, 0, 1870, 1080}},    // a dock on the right edge
      {DeviceRect{0, 0, 1920, 1080}, right},                    // covers only the other half
      {DeviceRect{64, 0, 3776, 1040}, {1920, 0, 1920, 1040}},   // left dock and bottom panel
      {DeviceRect{-2147483647, 0, 4294967295u, 1080}, right},   // far beyond both sides
  };
  for (const Case& c : cases) EXPECT_EQ(work_area_within(right, c.desktop), c.want);
}

}  // namespace
}  // namespace quillory::platform::x11
