/*
 * Gives each test its own app, state, monitors and settings folder. SetUp registers these with the
 * app and keeps handles to them, so a test first changes them through the helpers, then runs the
 * code under test and reads the results from the fake windows or the state. TearDown deletes the
 * folder again. A separate guard changes one environment variable for the length of a scope.
 */
#pragma once

// A fake window layer with the popup and the compose-history sidebar, the
// shared state, a settings store and a monitor facility, for the tests of
// popup sizing, the panels and the compose group.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_app.hpp"
#include "platform/monitors.hpp"
#include "platform/store.hpp"
#include "state.hpp"

namespace quillory::testing_support {

using platform::DeviceRect;
using platform::MonitorInfo;

// Tests edit the public fields directly, and each call answers from their current values.
class FakeMonitors final : public platform::Monitors {
 public:
  std::vector<MonitorInfo> monitors;
  std::map<std::uint32_t, DeviceRect> work_areas;  // by monitor id; the monitor itself when absent
  std::pair<std::int32_t, std::int32_t> cursor{0, 0};
  // Makes only list() fail; at_point() still answers from the monitors.
  std::optional<std::string> list_error;

  Result<std::vector<MonitorInfo>> list() override {
    if (list_error) return fail(*list_error);
    return monitors;
  }
  // Right and bottom edges are exclusive: with frames at x 0 and 1440, each 1440 wide, x = 1440
  // belongs to the second. A point outside every frame gets the first monitor.
  Result<MonitorInfo> at_point(std::int32_t x, std::int32_t y) override {
    if (monitors.empty()) return fail("no monitors");
    for (const auto& m : monitors)
      if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return m;
    return monitors.front();
  }
  Result<std::pair<std::int32_t, std::int32_t>> cursor_position() override { return cursor; }
  Result<DeviceRect> work_area(const MonitorInfo& m) override {
    if (auto it = work_areas.find(m.id); it != work_areas.end()) return it->second;
    // Frames are in points and work areas in device pixels, so 1440 x 900 at scale 2 gives 2880 x
    // 1800. The casts drop fractions.
    return DeviceRect{static_cast<std::int32_t>(m.x * m.scale), static_cast<std::int32_t>(m.y * m.scale),
                      static_cast<std::uint32_t>(m.width * m.scale), static_cast<std::uint32_t>(m.height * m.scale)};
  }
  Result<platform::RgbaFrame> capture_whole(const MonitorInfo&) override { return fail("not in these tests"); }
};

class PopupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    popup_ = &app_.add_window("popup");
    sidebar_ = &app_.add_window("compose-history");
    popup_->set_size({440, 560});
    sidebar_->set_size({260, 320});
    state_ = std::make_shared<AppState>();
    app_.manage(state_);
    monitors_ = std::make_shared<FakeMonitors>();
    app_.manage<platform::Monitors>(monitors_);
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("qy-popup-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what a run that ended before TearDown may have left, so settings start empty.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    stores_ = std::make_shared<platform::StoreCollection>(dir_);
    app_.manage(stores_);
  }

  void TearDown() override {
    stores_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Both windows at one scale, sized in points.
  void set_scale(double scale) {
    popup_->set_scale_factor(scale);
    sidebar_->set_scale_factor(scale);
  }

  void set_setting(const std::string& key, platform::Json value) {
    auto settings = stores_->open("settings.json");
    // A failed assertion returns from this helper only; the test itself carries on.
    ASSERT_TRUE(settings) << settings.error();
    (*settings)->set(key, std::move(value));
  }

  // The temporary lock lasts until the end of the statement, so the value is copied out while it
  // is held.
  std::optional<std::int32_t> growth_limit() { return *state_->popup_growth_limit.lock(); }
  void set_growth_limit(std::optional<std::int32_t> limit) { *state_->popup_growth_limit.lock() = limit; }

  // One monitor: its frame in points at `scale` and its work area in device pixels.
  void one_monitor(std::uint32_t id, double x, double y, double width, double height, double scale,
                   std::optional<DeviceRect> work_area = std::nullopt) {
    monitors_->monitors = {MonitorInfo{id, "screen", x, y, width, height, scale}};
    // Drops areas set by an earlier call; without a new one, work_area() falls back to the whole
    // frame.
    monitors_->work_areas.clear();
    if (work_area) monitors_->work_areas[id] = *work_area;
  }

  // Matches the whole operation name and says nothing about how often or in what order it was
  // called.
  static bool called(const platform::fake::FakeWindow& window, std::string_view operation) {
    const auto calls = window.calls();
    return std::find(calls.begin(), calls.end(), operation) != calls.end();
  }

  platform::fake::FakeApp app_;
  platform::fake::FakeWindow* popup_ = nullptr;
  platform::fake::FakeWindow* sidebar_ = nullptr;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<FakeMonitors> monitors_;
  std::shared_ptr<platform::StoreCollection> stores_;
  std::filesystem::path dir_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, at the end of its own scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object, as a string literal does.
  const char* name_;
  // Empty means the variable was not set, so the destructor removes it instead of setting it to an
  // empty string.
  std::optional<std::string> old_;
};

}  // namespace quillory::testing_support
