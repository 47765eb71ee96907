// The run-once finishing step of start-up: both hot keys, then the tray.

#include <gtest/gtest.h>

#include <filesystem>

#include "config/app_configuration.hpp"
#include "lib.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/fake/fake_global_shortcuts.hpp"
#include "platform/store.hpp"
#include "platform/tray.hpp"
#include "shortcut.hpp"
#include "state.hpp"
#include "tests/support/test_support.hpp"

namespace quillory {
namespace {

// Counts creations and keeps the menu passed to the latest one, so a test can see both whether the
// tray was built twice and what it first showed.
class CountingTray final : public platform::Tray {
 public:
  Status create(std::string_view, const platform::TrayIcon&, std::string_view, const platform::TrayMenu& m,
                SelectHandler) override {
    ++created;
    menu = m;
    return {};
  }
  bool exists(std::string_view) const override { return created > 0; }
  Status set_menu(std::string_view, const platform::TrayMenu&) override { return {}; }
  int created = 0;
  platform::TrayMenu menu;
};

// Supplies the services the finishing step uses through the fake application. The shortcuts and
// the tray are also held here so that their calls can be inspected.
class FinishSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("qy-finish");
    app.manage(std::make_shared<platform::StoreCollection>(dir));
    app.manage(std::make_shared<AppState>());
    app.manage<platform::GlobalShortcuts>(shortcuts);
    app.manage<platform::Tray>(tray);
    auto configuration = config::make_app_configuration(config::BuildSettings::compiled());
    ASSERT_TRUE(configuration);
    app.manage(std::make_shared<config::AppConfiguration>(std::move(*configuration)));
    // The finishing step reaches the application through this plain pointer, so the application
    // must outlive any call that uses the record.
    record->app = &app;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  platform::fake::FakeApp app;
  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts =
      std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<CountingTray> tray = std::make_shared<CountingTray>();
  std::shared_ptr<FinishSetup> record = std::make_shared<FinishSetup>();
};

TEST_F(FinishSetupTest, RunsOnceWhicheverPathCallsFirst) {
  finish_setup(record);
  // Both calls share one record, which is how the second learns that the work is done; otherwise
  // there would be four registrations and two trays.
  finish_setup(record);
  EXPECT_EQ(shortcuts->registered().size(), 2u);
  EXPECT_EQ(tray->created, 1);
}

TEST_F(FinishSetupTest, AFailedCaptureHotKeyStillRegistersComposeAndTheTray) {
  auto capture = shortcut::parse_accelerator("ctrl+alt+r");
  ASSERT_TRUE(capture);
  // Set before the step runs, so the first registration fails and the rest must carry on without
  // it.
  shortcuts->refuse(*capture, "taken");
  finish_setup(record);
  // Stops on a wrong count before element 0 is read.
  ASSERT_EQ(shortcuts->registered().size(), 1u);
  EXPECT_EQ(shortcuts->registered()[0], *shortcut::parse_accelerator("ctrl+alt+e"));
  EXPECT_EQ(tray->created, 1);
  // The first menu already shows the failed registration.
  EXPECT_EQ(tray->menu[0].label, "Capture Now (shortcut unavailable)");
}

}  // namespace
}  // namespace quillory
