// Swapping the installed bundle for a new one: the renames beside it, the
// bundle put back when the new one cannot be placed, the privileged helper
// through pkexec, and hostile archives that must change nothing.

#include "updater_install.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "updater_archive.hpp"
#include "updater_test_support.hpp"

namespace quillory::updater {
namespace {

namespace fs = std::filesystem;
using testing::TarGz;

// The helper is taken from the source tree, three levels above the test data. lexically_normal
// folds the ".." parts as text, without looking at the disk.
const fs::path kHelperSource =
    (fs::path(QUILLORY_TEST_DATA_DIR) / "../../../bundle" / kInstallHelper).lexically_normal();

// Installs into a small bundle through replaceable system calls. The seams begin as the real ones,
// except that run records the command and reports success, so no program is started unless a test
// asks for it. Tests then replace single seams to force one failure at a time.
class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_test_dir("updater-install");
    bundle_ = dir_ / "Quillory";
    testing::write_bytes(bundle_ / "bin/quillory", "old build", fs::perms(0755));
    testing::write_bytes(bundle_ / kBundleMarker, "com.quillory.app 0.1.4\n");
    // This is the real helper, byte for byte and executable, so the tests of the privileged swap
    // run it from inside the bundle.
    testing::write_bytes(bundle_ / "bin" / kInstallHelper, testing::read_bytes(kHelperSource), fs::perms(0755));
    // A file the release does not have: it tells a replaced bundle from one that was merely
    // written over.
    testing::write_bytes(bundle_ / "share/old-only.txt", "only in the old build");
    before_ = testing::snapshot(bundle_);
    seams_ = system_install_seams();
    seams_.run = [this](const std::vector<std::string>& argv) -> std::optional<int> {
      runs_.push_back(argv);
      return 0;
    };
  }
  void TearDown() override { (void)remove_tree(dir_); }

  Status install(const TarGz& tar) {
    const auto bytes = tar.bytes();
    return install_bundle(bytes, bundle_, seams_);
  }

  void expect_untouched(std::string_view what) {
    EXPECT_EQ(testing::snapshot(bundle_), before_) << what;
    // No temporary directory left beside the bundle, nothing written there.
    EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"}) << what;
  }

  // Makes the move of the installed bundle fail as it would without the
  // right to move it (tests run as root, where it never does).
  void refuse_moving_the_bundle() {
    // The seam returns an error number. Only a move that starts at the bundle is refused; other
    // renames reach the system, so unpacking and cleaning up behave as usual. EACCES is the error
    // that leads the installer to pkexec.
    seams_.rename = [this](const fs::path& from, const fs::path& to) {
      if (from == bundle_) return EACCES;
      return system_install_seams().rename(from, to);
    };
  }

  fs::path dir_;
  fs::path bundle_;
  std::map<std::string, std::string> before_;
  InstallSeams seams_;
  std::vector<std::vector<std::string>> runs_;
};

TEST_F(UpdaterInstall, ReplacesTheBundleAndLeavesNoTemporaryDirectory) {
  // The archive's top directory is dropped on the way: quillory-9.9.9/share/new-only.txt ends up
  // as share/new-only.txt in the bundle.
  ASSERT_TRUE(install(testing::release_archive().file("quillory-9.9.9/share/new-only.txt", "new")));

  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), "new build");
  EXPECT_EQ(testing::read_bytes(bundle_ / "share/new-only.txt"), "new");
  EXPECT_FALSE(fs::exists(bundle_ / "share/old-only.txt"));
  EXPECT_EQ(fs::status(bundle_ / "bin/quillory").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
  // The whole list is compared, so this also proves that pkexec is not called when the plain
  // renames succeed.
  EXPECT_EQ(runs_, (std::vector<std::vector<std::string>>{{"touch", bundle_.string()}}));
}

TEST_F(UpdaterInstall, HostileArchivesChangeNothing) {
  // Cases built on this begin with a good release, so the one added entry must be the reason for
  // the refusal. They also show that a valid bundle in the same archive does not get installed.
  const auto release = [] { return testing::release_archive(); };
  const struct {
    std::string_view what;
    TarGz tar;
    std::string expected;
  } cases[] = {
      {"parent-directory entry", release().file("quillory-9.9.9/../../escaped", "x"),
       "archive entry `quillory-9.9.9/../../escaped` has a parent-directory component"},
      {"absolute path", release().file((dir_ / "escaped").string(), "x"),
       "archive entry `" + (dir_ / "escaped").string() + "` has an absolute path"},
      {"escaping link", release().symlink("quillory-9.9.9/share", "../../.."),
       "archive entry `quillory-9.9.9/share` is a symbolic link pointing outside the extraction directory"},
      {"file through a link", release().symlink("quillory-9.9.9/lib", "bin").file("quillory-9.9.9/lib/x", "x"),
       "archive entry `quillory-9.9.9/lib/x` would be written through a symbolic link"},
      {"hard link", release().hardlink("quillory-9.9.9/bin/other", "quillory-9.9.9/bin/quillory"),
       "archive entry `quillory-9.9.9/bin/other` is a hard link"},
      {"no bundle inside", TarGz().dir("x/").file("x/readme", "hello"),
       "the archive holds no app bundle (bin/quillory and .quillory-bundle at its top)"},
  };
  // The cases share one bundle, so the check after each also confirms the starting state of the
  // next.
  for (const auto& c : cases) {
    auto result = install(c.tar);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    expect_untouched(c.what);
  }
  EXPECT_TRUE(runs_.empty());
}

// The target has bin/quillory but no marker, so it must be refused although the archive is valid.
// The message is the one bundle_path_for gives.
TEST_F(UpdaterInstall, ReplacesNothingButABundle) {
  const fs::path home = dir_ / "home";
  testing::write_bytes(home / "bin/quillory", "not a bundle");
  const auto bytes = testing::release_archive().bytes();
  auto result = install_bundle(bytes, home, seams_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to determine updater package extract path.");
  EXPECT_EQ(testing::read_bytes(home / "bin/quillory"), "not a bundle");
  EXPECT_EQ(testing::names_in(dir_), (std::vector<std::string>{"Quillory", "home"}));
}

TEST_F(UpdaterInstall, PutsTheOldBundleBackWhenTheNewOneCannotBePlaced) {
  seams_.rename = [this](const fs::path& from, const fs::path& to) {
    // Matches only the step that puts the new bundle in place. Moving the old bundle back has the
    // same target, but its source has another name, so it passes and the old bundle can return.
    if (to == bundle_ && from.filename().string().starts_with(".Quillory.update-")) return EXDEV;
    return system_install_seams().rename(from, to);
  };
  auto result = install(testing::release_archive());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid cross-device link (os error 18)");
  expect_untouched("placing refused");
  // A failure at this step does not lead to the privileged helper, even though the error came from
  // a rename.
  EXPECT_TRUE(runs_.empty());
}

TEST_F(UpdaterInstall, OtherFailuresToMoveTheBundleReadAsTheSystemsError) {
  seams_.rename = [this](const fs::path& from, const fs::path& to) {
    // Fails the first move, as refuse_moving_the_bundle does, but with an error other than EACCES.
    // It must come back as the system's text and number, where EACCES would lead to the helper.
    if (from == bundle_) return EBUSY;
    return system_install_seams().rename(from, to);
  };
  auto result = install(testing::release_archive());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Device or resource busy (os error 16)");
  expect_untouched("bundle busy");
}

TEST_F(UpdaterInstall, APrivilegedSwapThatCannotRunOrIsRefusedChangesNothing) {
  refuse_moving_the_bundle();
  // An empty value means the program could not be started; a number is its exit status. pkexec
  // itself exits with 126 when the prompt is dismissed and with 127 when authorisation is not
  // obtained. All four must read the same to the user.
  const std::vector<std::pair<std::string_view, std::optional<int>>> outcomes = {
      {"pkexec missing", std::nullopt}, {"prompt cancelled", 126}, {"not authorised", 127}, {"helper failed", 1}};
  for (const auto& [what, outcome] : outcomes) {
    // The record grows across rounds, so it is emptied for the count below to cover this round
    // alone.
    runs_.clear();
    seams_.run = [&](const std::vector<std::string>& argv) -> std::optional<int> {
      runs_.push_back(argv);
      return outcome;
    };
    auto result = install(testing::release_archive());
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error(), "Failed to move the new app into place") << what;
    expect_untouched(what);
    // One run means that the touch which follows a successful swap was not attempted.
    ASSERT_EQ(runs_.size(), 1u) << what;
    EXPECT_EQ(runs_[0][0], "pkexec");
  }
  // A program that is not there reads as one that could not run.
  EXPECT_EQ(system_install_seams().run({"quillory-no-such-program"}), std::nullopt);
}

// The helper, run as pkexec would run it (without the prompt), swaps the
// bundle; the paths reach it as separate arguments, never as shell text.
TEST_F(UpdaterInstall, APrivilegedSwapRunsTheBundlesHelperWithBothPathsAsArguments) {
  refuse_moving_the_bundle();
  seams_.run = [this](const std::vector<std::string>& argv) -> std::optional<int> {
    runs_.push_back(argv);
    // The touch is recorded and answered with success without being run.
    if (argv[0] != "pkexec") return 0;
    // Dropping the first word leaves the helper's path and its two arguments, which then run with
    // the test's own rights.
    const std::vector<std::string> helper(argv.begin() + 1, argv.end());
    return system_install_seams().run(helper);
  };
  ASSERT_TRUE(install(testing::release_archive()));

  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), "new build");
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
  ASSERT_EQ(runs_.size(), 2u);
  // The length is checked with ASSERT before the elements are read, since indexing past the end of
  // a vector is undefined.
  ASSERT_EQ(runs_[0].size(), 4u);
  EXPECT_EQ(runs_[0][0], "pkexec");
  // The helper comes from the installed bundle, not from the release just unpacked.
  EXPECT_EQ(runs_[0][1], (bundle_ / "bin" / kInstallHelper).string());
  EXPECT_EQ(runs_[0][2], bundle_.string());
  EXPECT_TRUE(fs::path(runs_[0][3]).filename().string().starts_with(".Quillory.update-"));
  EXPECT_FALSE(fs::exists(runs_[0][3]));
  EXPECT_EQ(runs_[1], (std::vector<std::string>{"touch", bundle_.string()}));
}

// A parent the user may not write to: the update is unpacked in the
// system's temporary directory and the helper moves it into place.
TEST_F(UpdaterInstall, AProtectedParentUnpacksElsewhereAndSwapsWithPrivileges) {
  std::vector<fs::path> made;
  seams_.make_temp_dir = [&](const fs::path& pattern) -> std::expected<fs::path, int> {
    // Refuses a temporary directory beside the bundle and lets any other location through, which
    // forces the installer to its second choice.
    if (pattern.parent_path() == dir_) return std::unexpected(EACCES);
    auto dir = system_install_seams().make_temp_dir(pattern);
    // Records the directories that were really created, so the test can check both where the
    // update was unpacked and that it was removed.
    if (dir) made.push_back(*dir);
    return dir;
  };
  seams_.run = [this](const std::vector<std::string>& argv) -> std::optional<int> {
    runs_.push_back(argv);
    if (argv[0] != "pkexec") return 0;
    return system_install_seams().run(std::vector<std::string>(argv.begin() + 1, argv.end()));
  };
  ASSERT_TRUE(install(testing::release_archive()));

  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), "new build");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].parent_path(), fs::temp_directory_path());
  EXPECT_FALSE(fs::exists(made[0]));
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
}

// Calls the helper directly, without the checks of install_bundle, because it runs with higher
// rights and has to refuse a wrong target by itself. The update is a complete bundle, so the
// refusal can only concern the target, which has no marker.
TEST_F(UpdaterInstall, HelperRefusesToReplaceWhatIsNotABundle) {
  const fs::path update = dir_ / "update";
  testing::write_bytes(update / "bin/quillory", "new build", fs::perms(0755));
  testing::write_bytes(update / kBundleMarker, "m");
  const fs::path not_bundle = dir_ / "home";
  testing::write_bytes(not_bundle / "precious", "keep");
  // The target comes first and the new bundle second, in the order the installer passes them.
  auto status = system_install_seams().run({kHelperSource.string(), not_bundle.string(), update.string()});
  EXPECT_EQ(status, 2);
  EXPECT_EQ(testing::read_bytes(not_bundle / "precious"), "keep");
  // The new bundle must still be in place too: the helper has to check before it moves either
  // directory.
  EXPECT_TRUE(fs::exists(update / "bin/quillory"));
}

}  // namespace
}  // namespace quillory::updater
