// Start-up's setup routine: the failures it survives with a warning naming
// the fallback, and the ones that stop the program with exit status 101.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/app_configuration.hpp"
#include "lib.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/fake/fake_global_shortcuts.hpp"
#include "platform/store.hpp"
#include "platform/tray.hpp"
#include "shortcut.hpp"
#include "state.hpp"
#include "tests/support/main_loop_support.hpp"
#include "tests/support/test_support.hpp"

namespace quillory {
namespace {

using namespace std::chrono_literals;

// The tests here need nothing but the number of creations, so the menu is not kept.
class CountingTray final : public platform::Tray {
 public:
  Status create(std::string_view, const platform::TrayIcon&, std::string_view, const platform::TrayMenu&,
                SelectHandler) override {
    ++created;
    return {};
  }
  bool exists(std::string_view) const override { return created > 0; }
  Status set_menu(std::string_view, const platform::TrayMenu&) override { return {}; }
  int created = 0;
};

// Log records are compared word for word, as level, source and message. These two appear in a
// normal start, the second as setup's last record.
constexpr std::string_view kUpdatesOff = "info quillory_desktop_lib automatic updates disabled in this build";
constexpr std::string_view kStarted = "info quillory_desktop::activity app_started";

// Sets up logging into the test's folder and an application with its services, but no settings
// store. Tests that want one call use_store() before setup, so the missing store can be tested as
// a case of its own.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_test_dir("qy-setup");
    log::Config config;
    config.directory = dir_ / "logs";
    config.console = false;
    // Has to come before setup, whose log records are what these tests compare.
    ASSERT_TRUE(log::init(config));
    app_.manage(std::make_shared<AppState>());
    app_.manage<platform::GlobalShortcuts>(shortcuts_);
    app_.manage<platform::Tray>(tray_);
    auto configuration = config::make_app_configuration(config::BuildSettings::compiled());
    ASSERT_TRUE(configuration);
    app_.manage(std::make_shared<config::AppConfiguration>(std::move(*configuration)));
    // The configured windows exist, hidden, before setup runs.
    app_.add_window("onboarding");
  }
  void TearDown() override {
    // Logging has to let go of its file before the folder is deleted.
    log::shutdown();
    std::filesystem::remove_all(dir_);
  }

  void use_store() { app_.manage(std::make_shared<platform::StoreCollection>(dir_ / "data")); }
  std::vector<std::string> records() { return testing::log_records(dir_ / "logs"); }
  // The tray comes last in the finishing step, so its creation marks the step as done.
  bool finished() const { return tray_->created > 0; }

  std::filesystem::path dir_;
  platform::fake::FakeApp app_;
  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts_ =
      std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<CountingTray> tray_ = std::make_shared<CountingTray>();
};

TEST_F(Setup, HotKeysAndTrayFollowTheOverlayPreCreation) {
  use_store();
  ASSERT_TRUE(setup(app_));
  EXPECT_FALSE(finished()) << "setup does not wait for the finishing step";
  // The fake clock moves only when told to. 199 ms leaves the step waiting and one more reaches
  // 200, which pins the delay exactly without a real wait.
  app_.advance(199ms);
  EXPECT_FALSE(finished());
  app_.advance(1ms);
  EXPECT_TRUE(finished());
  EXPECT_EQ(shortcuts_->registered().size(), 2u);
  // The full list is compared, so an unexpected warning would fail the test as well.
  EXPECT_EQ(records(), (std::vector<std::string>{std::string(kUpdatesOff), std::string(kStarted)}));
}

TEST_F(Setup, AFailedOverlayPreCreationIsAWarningAndFinishesAtOnceBeforeGoingOn) {
  use_store();
  app_.fail_when_created("overlay", "show", "no display");
  // The refused hot key makes the finishing step write a warning, and its place in the log shows
  // when the step ran.
  shortcuts_->refuse(*shortcut::parse_accelerator("ctrl+alt+r"), "taken");
  ASSERT_TRUE(setup(app_));

  // The clock has not been advanced, so the step ran inside setup and not after the usual delay.
  EXPECT_TRUE(finished());
  EXPECT_EQ(shortcuts_->registered(), std::vector{*shortcut::parse_accelerator("ctrl+alt+e")});
  // The finishing step's own warning sits between the overlay's and the rest of setup.
  EXPECT_EQ(records(),
            (std::vector<std::string>{
                "warning quillory_desktop_lib overlay pre-creation failed (will create per capture): no display",
                "warning quillory_desktop_lib global hotkey registration failed: failed to register \"Ctrl+Alt+R\": "
                "taken",
                std::string(kUpdatesOff), std::string(kStarted)}));
  // Goes well past the 200 ms delay to show that no second finishing step was left waiting.
  app_.advance(1s);
  EXPECT_EQ(tray_->created, 1);
}

// No store is provided here. Setup still succeeds, but it cannot know which start window is due,
// so it shows none and logs a warning.
TEST_F(Setup, AnUnavailableSettingsStoreOpensNoStartWindow) {
  ASSERT_TRUE(setup(app_));
  EXPECT_FALSE(app_.fake_window("onboarding")->visible());
  // The hidden window must not receive an event either.
  EXPECT_TRUE(app_.fake_window("onboarding")->emitted().empty());
  EXPECT_EQ(records(), (std::vector<std::string>{std::string(kUpdatesOff),
                                                 "warning quillory_desktop_lib settings store unavailable (skipping "
                                                 "startup window): the key-value store is not available",
                                                 std::string(kStarted)}));

  // The same launch with a store asks for the terms.
  platform::fake::FakeApp with_store;
  // The store is what differs for the window: it is empty, as on a first launch, so the onboarding
  // window is shown.
  with_store.manage(std::make_shared<platform::StoreCollection>(dir_ / "data"));
  with_store.add_window("onboarding");
  ASSERT_TRUE(setup(with_store));
  EXPECT_TRUE(with_store.fake_window("onboarding")->visible());
}

TEST_F(Setup, AFailedPanelConversionLeavesAPlainFloatingWindow) {
  // `failing` is the window whose conversion breaks and `converted` the other one, which must
  // still become a panel. The two cases swap the roles.
  struct Case {
    std::string failing, converted, warning;
  };
  const std::vector<Case> cases = {
      {"popup", "compose-history", "popup panel conversion failed (regular window fallback): "},
      {"compose-history", "popup", "compose history panel conversion failed (regular window fallback): "},
  };
  for (const auto& c : cases) {
    platform::fake::FakeApp app;
    app.fail_when_created(c.failing, "make_panel", "no panels here");
    log::Config config;
    // A folder for each case keeps the records apart, so the first and last lines belong to this
    // case alone.
    config.directory = dir_ / ("logs-" + c.failing);
    config.console = false;
    ASSERT_TRUE(log::init(config));

    ASSERT_TRUE(setup(app)) << c.failing;
    const auto* plain = app.fake_window(c.failing);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->is_panel()) << c.failing;
    // Losing the panel must not cost the window its place above others or on all desktops.
    EXPECT_TRUE(plain->sticky() && plain->always_on_top()) << c.failing << " still floats";
    EXPECT_TRUE(app.fake_window(c.converted)->is_panel()) << c.converted;
    const auto lines = testing::log_records(config.directory);
    ASSERT_FALSE(lines.empty());
    // Only the first and last records are checked, because this application has no store and so
    // logs further warnings in between.
    EXPECT_EQ(lines.front(), "warning quillory_desktop_lib " + c.warning + "no panels here");
    EXPECT_EQ(lines.back(), kStarted) << "setup went on";
  }
}

// These faults are fatal, unlike a failed panel conversion: setup returns the error and does not
// go on without the window.
TEST_F(Setup, AWindowThatCannotBeBuiltOrFloatedStopsSetup) {
  struct Case {
    std::string name;
    std::function<void(platform::fake::FakeApp&)> fault;
    std::string error;
  };
  // The cases go from building the popup, through floating it, to floating the sidebar, so setup
  // is stopped at three different depths.
  const std::vector<Case> cases = {
      {"popup not built", [](auto& app) { app.fail_create_window("no display"); }, "no display"},
      {"popup not floated", [](auto& app) { app.fail_when_created("popup", "set_sticky", "no manager"); },
       "no manager"},
      {"sidebar not floated",
       [](auto& app) { app.fail_when_created("compose-history", "set_always_on_top", "no manager"); }, "no manager"},
  };
  for (const auto& c : cases) {
    platform::fake::FakeApp app;
    app.manage<platform::Tray>(tray_);
    app.manage(std::make_shared<platform::StoreCollection>(dir_ / "data"));
    app.add_window("onboarding");
    // Set after the onboarding window was added, so it strikes the windows that setup makes
    // itself.
    c.fault(app);
    auto done = setup(app);
    ASSERT_FALSE(done) << c.name;
    // The error arrives exactly as the window reported it, with nothing put in front.
    EXPECT_EQ(done.error(), c.error) << c.name;
    // Nothing of the later steps ran.
    app.advance(1s);
    // The overlay comes after both floating windows, so none may exist. The second that has passed
    // would also have let a scheduled finishing step run.
    EXPECT_EQ(app.fake_window("overlay"), nullptr) << c.name;
    EXPECT_FALSE(finished()) << c.name;
    EXPECT_FALSE(app.fake_window("onboarding")->visible()) << c.name;
  }
  // Setup returns its error and leaves the reporting to the caller, so nothing is logged, not even
  // the usual start records.
  EXPECT_TRUE(records().empty());
}

// The real window layer reports an error of setup and ends the program with
// status 101. Needs an X display (scripts/session).
TEST(SetupOnTheWindowLayer, AnErrorEndsTheProgramWithStatus101) {
  const auto dir = testing::fresh_test_dir("qy-setup-fails");
  // Sends the program's data into the test folder, so the run does not touch the real data of
  // whoever starts it.
  testing::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";

  // A configured window that takes the popup's label: setup cannot build the popup.
  platform::WindowSettings taken;
  // Labels must be unique, so this window, made from the context before setup runs, makes creating
  // the real popup fail.
  taken.label = "popup";
  taken.page = "page.html";
  taken.visible = false;
  platform::AppBuilder builder;
  bool set_up = false;
  // The flag tells a failure inside setup from one in the window layer before setup was reached,
  // which could otherwise look the same from outside.
  builder.setup([&set_up](platform::App& app) {
    set_up = true;
    return setup(app);
  });
  ::testing::internal::CaptureStderr();
  // Runs on the real window layer and returns here once setup has failed, so the status can be
  // checked without ending the test program.
  const int status = builder.run(testing::one_window_context(taken));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(set_up);
  EXPECT_EQ(status, 101);
  EXPECT_NE(stderr_text.find("Failed to setup app: a window with label \"popup\" already exists\n"), std::string::npos)
      << stderr_text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillory
