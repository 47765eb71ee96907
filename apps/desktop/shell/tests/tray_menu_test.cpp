// The tray's menu model, its What's New label and state, and its handler.

#include <gtest/gtest.h>

#include <filesystem>

#include "config/app_configuration.hpp"
#include "lib.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/store.hpp"
#include "state.hpp"
#include "tests/support/test_support.hpp"
#include "tray.hpp"

namespace quillory {
namespace {

using platform::Json;

// Drives the tray code against an in-memory tray that keeps what it is handed, so menus, labels
// and selections can be checked without a desktop. The fixture registers stores, state, tray and
// configuration in a fake app, then opens the settings, which tests edit to steer labels and
// shortcuts. create_tray leaves a menu and a select handler in the recording tray; tests read the
// first and call the second with entry ids, as a click would. A later refresh_menu reaches the
// same object through set_menu, which overwrites the menu and counts the replacement.
class RecordingTray final : public platform::Tray {
 public:
  Status create(std::string_view id, const platform::TrayIcon& icon, std::string_view tip, const platform::TrayMenu& m,
                SelectHandler on_select) override {
    ids.emplace_back(id);
    tooltip = std::string(tip);
    icon_size = {icon.width, icon.height};
    menu = m;
    handler = std::move(on_select);
    return {};
  }
  // False until create has run, and after that true just for the first id created.
  bool exists(std::string_view id) const override { return !ids.empty() && ids.front() == id; }
  // Takes the menu whatever the id. The count tells a replacement from the first menu, since
  // create leaves it at 0.
  Status set_menu(std::string_view, const platform::TrayMenu& m) override {
    menu = m;
    ++replaced;
    return {};
  }
  std::vector<std::string> ids;
  std::string tooltip;
  std::pair<std::uint32_t, std::uint32_t> icon_size;
  platform::TrayMenu menu;
  SelectHandler handler;
  int replaced = 0;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("qy-tray");
    app.manage(std::make_shared<platform::StoreCollection>(dir));
    app.manage(state);
    // Registered as the interface type, while the fixture keeps its own pointer to the same object
    // to read back what arrived.
    app.manage<platform::Tray>(tray);
    auto configuration = config::make_app_configuration(config::BuildSettings::compiled());
    // A fatal failure leaves SetUp here, so the dereference below never touches an error.
    ASSERT_TRUE(configuration) << configuration.error();
    app.manage(std::make_shared<config::AppConfiguration>(std::move(*configuration)));
    settings = *open_settings(app);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  platform::fake::FakeApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
  std::shared_ptr<platform::Store> settings;
};

TEST_F(TrayTest, MenuHasTenEntriesWithExactLabels) {
  // Set before create_tray so that the capture entry shows it. Compose has no setting here and
  // falls back to its default.
  settings->set("hotkey", "ctrl+alt+g");
  ASSERT_TRUE(tray::create_tray(app));
  EXPECT_EQ(tray->ids, std::vector<std::string>{"main"});
  EXPECT_EQ(tray->tooltip, "Quillory");
  EXPECT_EQ(tray->icon_size, std::make_pair(44u, 36u));
  const auto& m = tray->menu;
  // Fatal, because the checks below index the menu and the ids up to 9.
  ASSERT_EQ(m.size(), 10u);
  // Separators carry an empty id, hence the blanks at positions 2 and 8.
  const std::vector<std::string> ids = {"capture",  "compose",      "", "history", "settings", "whats-new",
                                        "feedback", "report-issue", "", "quit"};
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].id, ids[i]) << i;
  EXPECT_TRUE(m[2].separator);
  EXPECT_TRUE(m[8].separator);
  EXPECT_EQ(m[0].label, "Capture Now");
  EXPECT_EQ(m[0].accelerator, "ctrl+alt+g");
  EXPECT_EQ(m[1].accelerator, "ctrl+alt+e");  // this build's default
  EXPECT_EQ(m[3].label, "History\u2026");
  EXPECT_EQ(m[4].label, "Settings\u2026");
}

TEST_F(TrayTest, FailedHotKeySaysSoAndDropsTheAccelerator) {
  // The guard from lock() is a temporary that is gone at the semicolon, so build_menu runs without
  // it being held.
  state->hotkey_errors.lock()->capture = "failed to register \"ctrl+alt+r\"";
  auto menu = tray::build_menu(app);
  ASSERT_TRUE(menu);
  EXPECT_EQ((*menu)[0].label, "Capture Now (shortcut unavailable)");
  EXPECT_FALSE((*menu)[0].accelerator.has_value());
  EXPECT_EQ((*menu)[1].label, "Compose Message");
}

TEST_F(TrayTest, WhatsNewLabelAndStartState) {
  // Taken from the configuration, so the expected labels follow the version when it changes.
  const std::string version = app.state<config::AppConfiguration>()->identity.version.to_string();
  const std::string long_label = "What\u2019s New in " + version + "\u2026";
  struct Case {
    Json seen;  // null: key missing
    Json onboarding;
    std::string label_after_start;
  };
  // The long label stands for a stored version that differs from this build's. With a space in
  // front, the stored text is compared as it is, differs, and keeps the long label. The number 7
  // is replaced by the current version, so the label is short.
  const Case cases[] = {
      {nullptr, nullptr, "What\u2019s New\u2026"},       // fresh install stores the version
      {nullptr, true, long_label},                       // onboarded under an earlier build
      {Json("0.0.1"), nullptr, long_label},              // another version is kept
      {Json(" " + version), nullptr, long_label},        // no trimming
      {Json(7), nullptr, "What\u2019s New\u2026"},       // not a string: overwritten
      {nullptr, Json("true"), "What\u2019s New\u2026"},  // only the JSON true counts
  };
  for (const auto& c : cases) {
    // Both keys go first, because initialize_whats_new_state may have stored a version in the pass
    // before, which would decide the next case.
    settings->erase("lastSeenWhatsNewVersion");
    settings->erase("onboardingCompleted");
    if (!c.seen.is_null()) settings->set("lastSeenWhatsNewVersion", c.seen);
    if (!c.onboarding.is_null()) settings->set("onboardingCompleted", c.onboarding);
    tray::initialize_whats_new_state(app);
    EXPECT_EQ(tray::whats_new_label(app), c.label_after_start) << c.seen.dump() << " " << c.onboarding.dump();
  }
}

TEST_F(TrayTest, HandlerRunsTheMenuActions) {
  app.add_window("settings");
  app.add_window("feedback");
  app.add_window("report-issue", true);
  ASSERT_TRUE(tray::create_tray(app));
  tray->handler("whats-new");
  auto emitted = app.fake_window("settings")->emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload,
            Json::parse(R"({"tab":"about","aboutView":"whats-new","resumePopup":false,"startSignIn":false})"));
  tray->handler("feedback");
  EXPECT_TRUE(app.fake_window("feedback")->visible());
  EXPECT_FALSE(app.fake_window("report-issue")->visible());
  // Each entry that opens something first gives held-back pages another try.
  EXPECT_EQ(app.revive_requests(), 2);
  tray->handler("unknown");
  // No value means quit was never asked for, which is different from the status 0 that follows the
  // quit entry.
  EXPECT_FALSE(app.quit_status().has_value());
  tray->handler("quit");
  EXPECT_EQ(app.quit_status(), 0);
  EXPECT_EQ(app.revive_requests(), 2);
}

TEST_F(TrayTest, RefreshRebuildsOnlyAnExistingTray) {
  // No tray has been created yet, so the refresh must leave the menu alone rather than set one.
  tray::refresh_menu(app);
  EXPECT_EQ(tray->replaced, 0);
  ASSERT_TRUE(tray::create_tray(app));
  settings->set("lastSeenWhatsNewVersion", app.state<config::AppConfiguration>()->identity.version.to_string());
  tray::refresh_menu(app);
  EXPECT_EQ(tray->replaced, 1);
  EXPECT_EQ(tray->menu[5].label, "What\u2019s New\u2026");
}

TEST(TrayIcon, BarsAndDotAreOpaqueBlackOnTransparent) {
  const auto& px = tray::icon_rgba();
  // Rows are 44 pixels wide with four bytes a pixel, alpha last. For (25, 6) that is (6 * 44 + 25)
  // * 4 + 3 = 1159, and for the corner (43, 35) it is 6335, the last byte of a 44 by 36 icon.
  auto alpha = [&](int x, int y) { return px[(y * 44 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(25, 6), 255);   // top bar
  EXPECT_EQ(alpha(20, 17), 255);  // middle bar
  EXPECT_EQ(alpha(10, 27), 255);  // bottom bar
  EXPECT_EQ(alpha(32, 28), 255);  // dot
  EXPECT_EQ(alpha(2, 5), 0);      // left of the top bar
  EXPECT_EQ(alpha(43, 35), 0);
  // The OR is 0 only if red, green and blue are all 0, and transparent pixels are held to this
  // too.
  for (std::size_t i = 0; i < px.size(); i += 4) EXPECT_EQ(px[i] | px[i + 1] | px[i + 2], 0);
}

}  // namespace
}  // namespace quillory
