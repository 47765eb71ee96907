/*
 * Exercises the autostart entry on real files in a temporary directory, from the quoting of its
 * Exec line up to the facility that answers operations by name. Most tests hand Autostart a config
 * directory and an executable path, so the user's own configuration is left alone; one test covers
 * the defaults taken from the environment and the running binary. State is checked from both
 * sides: what enable writes is read back as text, and hand-written entries are fed to is_enabled.
 */
#include "platform/linux/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/fake/fake_app.hpp"
#include "tests/support/test_support.hpp"

namespace quillory::platform {
namespace {

namespace fs = std::filesystem;
using quillory::testing::ScopedEnv;

// Reads the bytes unchanged; a file that cannot be opened gives an empty string, so a missing
// entry shows up as a text mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("qy-autostart-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted earlier run may have left, since the directory name is the same on
    // each run.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path entry() const { return dir_ / "config" / "autostart" / "quillory.desktop"; }

  fs::path dir_;
};

TEST(DesktopExecQuote, EscapesForTheQuotingAndStringRules) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  // Two escapings are stacked. Quoting puts a backslash before a quote, backtick, dollar or
  // backslash, then the string rule doubles each backslash: a"b becomes a\"b and then a\\"b, and
  // one backslash ends as four. A newline or tab is escaped by the string rule alone, so it keeps
  // a single backslash, and a percent sign is doubled to keep it from being read as a field code.
  const Case cases[] = {
      {"/usr/bin/quillory", R"("/usr/bin/quillory")"},
      {"/opt/My Apps/quillory", R"("/opt/My Apps/quillory")"},
      {R"(/opt/a"b)", R"("/opt/a\\"b")"},
      {"/opt/a`b", R"("/opt/a\\`b")"},
      {"/opt/$HOME", R"("/opt/\\$HOME")"},
      {R"(/opt/a\b)", R"("/opt/a\\\\b")"},
      {"/opt/100%", R"("/opt/100%%")"},
      {"/opt/%f", R"("/opt/%%f")"},
      {"/opt/semi;colon&amp|pipe", R"("/opt/semi;colon&amp|pipe")"},
      {"/opt/new\nline", R"("/opt/new\nline")"},
      {"/opt/tab\there", R"("/opt/tab\there")"},
      {"/opt/caf\xc3\xa9", "\"/opt/caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.path), c.quoted) << c.path;
}

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  Autostart autostart({dir_ / "config", fs::path("/opt/Quill Ory/bin/quillory")});
  ASSERT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quillory\n"
            "Exec=\"/opt/Quill Ory/bin/quillory\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.enable());  // again: same entry, no leftovers
  // Counts everything in the directory, so a temporary file left by either enable would make it 2.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(entry().parent_path())) ++files;
  EXPECT_EQ(files, 1u);

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // nothing to remove is fine
}

TEST_F(AutostartTest, DefaultsToTheConfigHomeAndTheCanonicalExecutable) {
  ScopedEnv config("XDG_CONFIG_HOME", (dir_ / "config").string());
  Autostart autostart;
  EXPECT_EQ(autostart.entry_path(), entry());
  ASSERT_TRUE(autostart.enable());
  // The test binary is the running executable here, and its path goes through the same quoting, so
  // the check holds wherever the build directory lies.
  std::string exec = "Exec=" + desktop_exec_quote(fs::canonical("/proc/self/exe").string()) + "\n";
  EXPECT_NE(read_file(entry()).find(exec), std::string::npos) << read_file(entry());
}

TEST_F(AutostartTest, AnEntrySwitchedOffByTheDesktopCountsAsOff) {
  struct Case {
    std::string text;
    bool enabled;
  };
  // The fourth case has Hidden=true in another group, which must not count; the last has a leading
  // comment and spaces around key and value, which must not hide the false.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=x\n\n[Desktop Action other]\nHidden=true\n", true},
      {"# comment\n[Desktop Entry]\n X-GNOME-Autostart-enabled = false \n", false},
  };
  Autostart autostart({dir_ / "config", fs::path("/bin/true")});
  for (const auto& c : cases) {
    fs::create_directories(entry().parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // is_enabled reads it.
    std::ofstream(entry()) << c.text;
    EXPECT_EQ(autostart.is_enabled(), c.enabled) << c.text;
  }
}

TEST_F(AutostartTest, FacilityAnswersTheThreeOperations) {
  AutostartFacility facility(Autostart({dir_ / "config", fs::path("/usr/bin/quillory")}));
  fake::FakeApp app;
  EXPECT_EQ(facility.name(), "autostart");
  ASSERT_TRUE(facility.start(app));
  // The answer has two layers: an empty outer value means the operation is unknown, as for
  // "toggle" below, while an inner error means a known operation failed.
  auto call = [&](std::string_view op) { return facility.handle(app, op, Json::object(), "settings"); };
  EXPECT_EQ(call("is_enabled"), Result<Json>(false));
  EXPECT_EQ(call("enable"), Result<Json>(nullptr));
  EXPECT_EQ(call("is_enabled"), Result<Json>(true));
  EXPECT_EQ(call("disable"), Result<Json>(nullptr));
  EXPECT_EQ(call("is_enabled"), Result<Json>(false));
  EXPECT_FALSE(call("toggle").has_value());

  // A file where the directory should be: a clear error, not a silent success.
  fs::remove_all(dir_ / "config");
  std::ofstream(dir_ / "config") << "in the way";
  auto refused = call("enable");
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_NE(refused->error().find("config"), std::string::npos);
}

}  // namespace
}  // namespace quillory::platform
