/*
 * Turns the fake popup and sidebar into panels, floats them above fullscreen windows and checks
 * both the window state and the log lines this leaves. The fixture starts a logger on a directory
 * of its own for each test, and the tests read that log back as text. Failures are injected by the
 * name of a window call, and their message is expected either as the returned error or, for
 * vibrancy, in the log. The trace lines depend on the QY_DEBUG environment variable, which the
 * tests set or unset for one scope at a time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/log.hpp"
#include "tests/windows/popup_test_fixture.hpp"
#include "windows/panels.hpp"
#include "windows/popup.hpp"

namespace quillory::windows {
namespace {

using testing_support::PopupFixture;
using testing_support::ScopedEnv;

// Records written to a log file of the test's own.
class Panels : public PopupFixture {
 protected:
  // The base fixture runs first because the log directory is placed under its dir_. The directory
  // is created before the logger is started on it.
  void SetUp() override {
    PopupFixture::SetUp();
    log_dir_ = dir_ / "logs";
    std::filesystem::create_directories(log_dir_);
    log::Config config;
    config.directory = log_dir_;
    config.debug = true;
    config.console = false;
    ASSERT_TRUE(log::init(config));
  }
  // Reverse order of SetUp: the logger is stopped while the base fixture's state is still in
  // place.
  void TearDown() override {
    log::shutdown();
    PopupFixture::TearDown();
  }
  // Flushes first so that records still buffered are in the file when it is read. The text is
  // everything logged since SetUp, not just the newest lines, so a check that a line is absent has
  // to come before any code that writes it.
  std::string log_text() {
    log::flush();
    std::ifstream in(log_dir_ / "quillory.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path log_dir_;
};

TEST_F(Panels, FloatAboveFullscreenIsStickyAndAboveWithAnOptionalLevel) {
  // Without a level the window is made sticky and kept above, but set_level must not change the 0
  // it started with.
  ASSERT_TRUE(float_above_fullscreen(*popup_, std::nullopt));
  EXPECT_TRUE(popup_->sticky());
  EXPECT_TRUE(popup_->always_on_top());
  EXPECT_EQ(popup_->level(), 0) << "the popup keeps its level";

  auto& overlay = app_.add_window("overlay");
  ASSERT_TRUE(float_above_fullscreen(overlay, 1000));
  EXPECT_TRUE(overlay.sticky());
  EXPECT_EQ(overlay.level(), 1000);

  // Each call fails in its own round. Clearing the failure at the end keeps the set_sticky error
  // from hiding the set_level one in the next round.
  for (const char* failing : {"set_sticky", "set_level"}) {
    overlay.fail(failing, "no window manager");
    auto result = float_above_fullscreen(overlay, 1000);
    ASSERT_FALSE(result) << failing;
    EXPECT_EQ(result.error(), "no window manager");
    overlay.clear_failure(failing);
  }
}

TEST_F(Panels, ConversionMakesAPanelAndFallsBackToAFlatBackground) {
  ASSERT_TRUE(init_popup_panel(app_, *popup_));
  EXPECT_TRUE(popup_->is_panel());
  EXPECT_EQ(popup_->vibrancy(), 12.0);

  // Vibrancy is decoration: its failure is written to the log and the conversion still succeeds,
  // unlike a failing make_panel.
  sidebar_->fail("set_vibrancy", "no compositing manager is running");
  ASSERT_TRUE(init_compose_history_panel(app_, *sidebar_)) << "a missing compositor is not a failed conversion";
  EXPECT_TRUE(sidebar_->is_panel());
  EXPECT_NE(log_text().find("compose history vibrancy failed (flat background fallback): no compositing manager "
                            "is running"),
            std::string::npos);
}

TEST_F(Panels, AFailedConversionIsReturnedAndLeavesARegularWindow) {
  // The failure of make_panel itself is passed on with its message unchanged, and the window must
  // not count as a panel afterwards.
  popup_->fail("make_panel", "a panel is made from a hidden window");
  auto result = init_popup_panel(app_, *popup_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "a panel is made from a hidden window");
  EXPECT_FALSE(popup_->is_panel());
}

TEST_F(Panels, SpacesTracesOnlyUnderQyDebug) {
  // The monitor's id 1 is the one passed as the last argument of the reveals below.
  one_monitor(1, 0, 0, 1920, 1080, 1.0);
  {
    // This scope has to come first: the log grows through the whole test, so the check for no
    // "[spaces]" line would fail after the traced scope. The popup also keeps the state it gets
    // here.
    ScopedEnv debug("QY_DEBUG", std::nullopt);
    ASSERT_TRUE(float_above_fullscreen(*popup_, std::nullopt));
    ASSERT_TRUE(show_popup_near_rect(app_, {100, 100, 200, 100}, {0, 0, 1920, 1080}, 1.0, 1));
    EXPECT_FALSE(called(*popup_, "space_state")) << "nothing is queried without QY_DEBUG";
    EXPECT_EQ(log_text().find("[spaces]"), std::string::npos);
  }
  {
    ScopedEnv debug("QY_DEBUG", "");
    ASSERT_TRUE(init_popup_panel(app_, *popup_));
    ASSERT_TRUE(float_above_fullscreen(*popup_, std::nullopt));
    ASSERT_TRUE(show_popup_near_rect(app_, {100, 100, 200, 100}, {0, 0, 1920, 1080}, 1.0, 1));
    const std::string text = log_text();
    EXPECT_NE(text.find("[spaces] popup behavior before: panel|sticky|above"), std::string::npos) << text;
    EXPECT_NE(text.find("[spaces] popup after show: behavior=panel|sticky|above level=0 visible=true key=true "
                        "onActiveSpace=true"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[spaces] popup after focus:"), std::string::npos) << text;
  }
}

TEST_F(Panels, ContentHeightDebugLineUnderQyDebug) {
  ScopedEnv debug("QY_DEBUG", "1");
  popup_->set_position({0, 400});
  set_growth_limit(700);
  // The popup's top is at 400 and the limit at 700, so 300 is left and the requested 500 is cut to
  // 300.
  ASSERT_TRUE(set_popup_content_height(app_, 500));
  // Without a limit the maximum falls back to 560, and the requested 100 is raised to the minimum
  // of 160.
  set_growth_limit(std::nullopt);
  ASSERT_TRUE(set_popup_content_height(app_, 100));
  const std::string text = log_text();
  EXPECT_NE(text.find("[popup] content height: requested=500 applied=300 max=300 y=400 limit=700 hint=560"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[popup] content height: requested=100 applied=160 max=560 y=400 limit=none hint=560"),
            std::string::npos)
      << text;
}

TEST(PanelBehavior, DescribesFlagsAndWorkspace) {
  platform::SpaceState state;
  EXPECT_EQ(describe_behavior(state), "none");
  state.panel = state.sticky = state.above = state.skip_taskbar = state.skip_pager = true;
  // The value with all 32 bits set is written as "all", while another number, such as 2 below, is
  // written as it is. Flags keep a fixed order, joined by "|", and the workspace follows after a
  // space.
  state.workspace = 0xFFFFFFFFu;
  EXPECT_EQ(describe_behavior(state), "panel|sticky|above|skip-taskbar|skip-pager workspace=all");
  state.sticky = false;
  state.workspace = 2;
  EXPECT_EQ(describe_behavior(state), "panel|above|skip-taskbar|skip-pager workspace=2");
}

}  // namespace
}  // namespace quillory::windows
