// A restart only ever runs a newer version: the bundle's program must be
// another file than the one running and say it is a newer version; one
// that says none is from before programs said it. Otherwise an app whose
// bundle is labelled newer than its program restarts into it for ever.

#include "updater/restart_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "config/app_version.hpp"
#include "tests/support/test_support.hpp"
#include "tests/updater/support.hpp"
#include "updater/archive.hpp"
#include "updater/elf.hpp"

namespace quillory::updater {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterRestartCheck, TheBuildSaysItsVersionInItsProgram) {
  auto stated = read_stated_version("/proc/self/exe", config::kVersionSection);
  ASSERT_TRUE(stated) << stated.error();
  EXPECT_EQ(stated->value_or("none"), std::string(config::app_version()));
  // Programs from before have no such section, and others are no programs.
  const fs::path dir = testing::fresh_test_dir("updater-stated-version");
  testing::write_bytes(dir / "old", testing::program("old build"));
  testing::write_bytes(dir / "script", "#!/bin/sh\n");
  testing::write_bytes(dir / "other-section", testing::program_stating("1.2.3", ".comment"));
  for (const auto* name : {"old", "other-section"}) {
    auto none = read_stated_version(dir / name, config::kVersionSection);
    ASSERT_TRUE(none) << name << ": " << none.error();
    EXPECT_FALSE(none->has_value()) << name;
  }
  EXPECT_FALSE(read_stated_version(dir / "script", config::kVersionSection));
  (void)remove_tree(dir);
}

TEST(UpdaterRestartCheck, OnlyABundleThatRunsANewerVersionIsRestartedInto) {
  const fs::path dir = testing::fresh_test_dir("updater-restart-check");
  const fs::path bundle = dir / "Quillory";
  const std::string running_text(config::app_version());
  const auto running = config::Version::parse(running_text).value();
  const std::string advice =
      ", so a restart would not update Quillory and none was made; install the release of "
      "9.9.9 again";
  const struct {
    std::string_view what;
    std::function<void()> arrange;
    std::string expected;  // empty: restarted into
  } cases[] = {
      {"the program running now",
       [&] { fs::create_symlink(fs::read_symlink("/proc/self/exe"), bundle / "bin/quillory"); },
       bundle.string() + " names version 9.9.9, but its bin/quillory is the program running now, version " +
           running_text + advice},
      {"the running version built again",
       [&] { testing::write_bytes(bundle / "bin/quillory", testing::program_stating(running_text)); },
       bundle.string() + " names version 9.9.9, but its bin/quillory is version " + running_text +
           ", not newer than the running " + running_text + advice},
      {"an older version", [&] { testing::write_bytes(bundle / "bin/quillory", testing::program_stating("0.0.1")); },
       bundle.string() + " names version 9.9.9, but its bin/quillory is version 0.0.1, not newer than the running " +
           running_text + advice},
      {"a newer version", [&] { testing::write_bytes(bundle / "bin/quillory", testing::program_stating("9.9.9")); },
       ""},
      // Built before programs said their version: older than this one.
      {"a program that does not say", [&] { testing::write_bytes(bundle / "bin/quillory", testing::program("x")); },
       bundle.string() +
           " names version 9.9.9, but its bin/quillory says no version: it was built before the running " +
           running_text + advice},
  };
  for (const auto& c : cases) {
    fs::remove_all(bundle);
    fs::create_directories(bundle / "bin");
    c.arrange();
    const auto checked = check_restart_runs_newer(bundle, "9.9.9", running);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error(), c.expected) << c.what;
    }
  }
  fs::remove_all(bundle);
  EXPECT_FALSE(check_restart_runs_newer(bundle, "9.9.9", running));
  // Whether the program is what the marker names, as the install helper asks.
  fs::create_directories(bundle / "bin");
  for (const auto& [program, runs] : {std::pair{testing::program_stating("9.9.9"), true},
                                      {testing::program_stating("9.9.9+2"), false},
                                      {testing::program_stating("9.9.8"), false},
                                      {testing::program("x"), false},
                                      {std::string("#!/bin/sh\n"), false}}) {
    testing::write_bytes(bundle / "bin/quillory", program);
    EXPECT_EQ(runs_marked_version(bundle, "9.9.9"), runs) << program;
  }
  fs::remove_all(bundle);
  EXPECT_FALSE(runs_marked_version(bundle, "9.9.9"));
  (void)remove_tree(dir);
}

}  // namespace
}  // namespace quillory::updater
