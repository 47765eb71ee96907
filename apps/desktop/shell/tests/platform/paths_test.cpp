/*
 * Checks how the app's directories follow from the XDG variables and HOME, and how they are
 * created on disk. An unset, empty or relative variable falls back to a path under HOME, except
 * that the runtime directory then has no value at all. The second test creates a real tree below a
 * temporary directory and looks at its permissions.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/test_support.hpp"

namespace quillory::platform {
namespace {

namespace fs = std::filesystem;
using quillory::testing::ScopedEnv;

TEST(Paths, XdgVariablesWinOnlyWhenAbsolute) {
  ScopedEnv home("HOME", "/home/quill");
  struct Case {
    std::optional<std::string> data, config, runtime;
    fs::path app_data, logs, config_home;
    std::optional<fs::path> runtime_dir;
  };
  // A relative value counts as unset: "relative/data" gives the same "/home/quill/.local/share"
  // base as no value does.
  const Case cases[] = {
      {"/data", "/conf", "/run/user/7", "/data/com.quillory.app", "/data/com.quillory.app/logs", "/conf",
       fs::path("/run/user/7")},
      {std::nullopt, std::nullopt, std::nullopt, "/home/quill/.local/share/com.quillory.app",
       "/home/quill/.local/share/com.quillory.app/logs", "/home/quill/.config", std::nullopt},
      {"", "", "", "/home/quill/.local/share/com.quillory.app", "/home/quill/.local/share/com.quillory.app/logs",
       "/home/quill/.config", std::nullopt},
      {"relative/data", "relative", "run", "/home/quill/.local/share/com.quillory.app",
       "/home/quill/.local/share/com.quillory.app/logs", "/home/quill/.config", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv data("XDG_DATA_HOME", c.data);
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(paths::app_data_dir(), c.app_data);
    EXPECT_EQ(paths::log_dir(), c.logs);
    EXPECT_EQ(paths::config_home(), c.config_home);
    EXPECT_EQ(paths::runtime_dir(), c.runtime_dir);
  }
}

TEST(Paths, EnsureCreatesPrivateDirectoriesAndRefusesFiles) {
  fs::path base = fs::path(::testing::TempDir()) / "qy-paths";
  // Leftovers of an earlier run would keep their old permissions and spoil the check below.
  fs::remove_all(base);
  fs::create_directories(base);
  ScopedEnv data("XDG_DATA_HOME", (base / "share").string());

  auto logs = paths::ensure_log_dir();
  ASSERT_TRUE(logs) << logs.error();
  EXPECT_EQ(*logs, base / "share" / "com.quillory.app" / "logs");
  // The missing parents must be private too, not just the last directory.
  for (const fs::path& made : {base / "share", base / "share" / "com.quillory.app", *logs}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
  EXPECT_TRUE(paths::ensure_app_data_dir());  // existing directories are fine

  std::ofstream(base / "file") << "x";
  // "file" is a regular file, so no directory can be made below it.
  auto refused = paths::ensure_directory(base / "file" / "below");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not a directory"), std::string::npos);
  fs::remove_all(base);
}

}  // namespace
}  // namespace quillory::platform
