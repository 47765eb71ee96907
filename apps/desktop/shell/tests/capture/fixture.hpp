#pragma once

// The capture tests' fixture: the fake window layer with the program's
// windows, the shared state, scripted monitors and screenshot ways, a
// foreground application and a settings store with the terms accepted.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foreground.hpp"
#include "lib.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/fake/fake_monitors.hpp"
#include "platform/foreground.hpp"
#include "platform/store.hpp"
#include "state.hpp"
#include "tests/support/png.hpp"

namespace quillory::testing_support {

using platform::MonitorInfo;
using platform::RgbaFrame;
using platform::fake::FakeMonitors;
using platform::fake::FakeScreenGrabber;
using platform::fake::FakeWindow;

class FakeForeground final : public platform::Foreground {
 public:
  std::optional<platform::TopLevelWindow> frontmost() override { return front; }
  bool activate(const platform::TopLevelWindow&) override { return true; }
  Result<bool> paste_into(const platform::TopLevelWindow&, platform::PasteChord) override { return true; }
  void follow_primary(bool) override {}
  Status offer_clipboard_as_primary() override { return {}; }
  bool key_synthesis_available() override { return true; }
  bool screen_readable() override { return readable; }

  std::optional<platform::TopLevelWindow> front = platform::TopLevelWindow{99, 777, "Slack", "slack", "general"};
  bool readable = true;
};

// Sets an environment variable for the length of a test, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const MonitorInfo kPrimary{1, "primary", 0, 0, 1920, 1080, 1.0};
const MonitorInfo kSide{2, "side", 1920, 0, 1280, 1024, 1.0};

class CaptureTest : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* label : {"settings", "onboarding", "history", "feedback", "report-issue"}) app_.add_window(label);
    popup_ = &app_.add_window("popup");
    sidebar_ = &app_.add_window("compose-history");
    if (panels_) {
      ASSERT_TRUE(popup_->make_panel());
      ASSERT_TRUE(sidebar_->make_panel());
    }
    app_.manage(state_);
    app_.manage(std::make_shared<foreground::PreviousWindow>());
    monitors_->set_monitors({kPrimary, kSide});
    monitors_->set_cursor(2000, 100);  // on the side monitor
    app_.manage<platform::Monitors>(monitors_);
    app_.manage<platform::ScreenGrabber>(grabber_);
    app_.manage<platform::Foreground>(foreground_);
    // One directory per fixture instance: a table of scenarios in one test
    // must not share a store whose auto-save is still writing.
    static std::atomic<int> instances{0};
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("qy-capture-" + std::to_string(::getpid()) + "-" + std::to_string(++instances));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    stores_ = std::make_shared<platform::StoreCollection>(dir_);
    app_.manage(stores_);
    accept_terms(true);
  }
  void TearDown() override {
    // The collection writes what it still holds when it goes: let it go
    // before its directory does.
    stores_.reset();
    app_.manage<platform::StoreCollection>(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void accept_terms(bool accepted) {
    auto settings = open_settings(app_);
    ASSERT_TRUE(settings);
    (*settings)->set("acceptedTermsVersion", accepted ? Json(std::string(TermsVersion)) : Json("2020-01-01"));
  }

  // A capture session with a frame of the given size, as a capture leaves it.
  void put_session(std::uint32_t width, std::uint32_t height, bool selecting, std::size_t regions = 0) {
    CaptureSession s;
    s.frame = testing_support::screen_like(width, height);
    s.width = width;
    s.height = height;
    s.selecting = selecting;
    for (std::size_t i = 0; i < regions; ++i) s.captures.push_back({"AAAA", 1, 1});
    *state_->capture_session.lock() = std::move(s);
  }

  FakeWindow* overlay() { return app_.fake_window("overlay"); }
  std::size_t grabs() const { return grabber_->calls().size(); }
  bool in_flight() const { return state_->capture_in_flight.load(); }

  using Json = platform::Json;
  bool panels_ = true;
  platform::fake::FakeApp app_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<FakeMonitors> monitors_ = std::make_shared<FakeMonitors>();
  std::shared_ptr<FakeScreenGrabber> grabber_ = std::make_shared<FakeScreenGrabber>();
  std::shared_ptr<FakeForeground> foreground_ = std::make_shared<FakeForeground>();
  std::shared_ptr<platform::StoreCollection> stores_;
  std::filesystem::path dir_;
  FakeWindow* popup_ = nullptr;
  FakeWindow* sidebar_ = nullptr;
  ScopedEnv no_wayland_{"WAYLAND_DISPLAY", nullptr};
  ScopedEnv default_api_{"QY_CAPTURE_API", nullptr};
};

// One more fixture inside a table-driven test.
struct Scenario final : CaptureTest {
  void TestBody() override {}
};

}  // namespace quillory::testing_support
