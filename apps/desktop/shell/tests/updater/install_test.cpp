// Swapping the installed bundle for a new one: the exchange beside it, the
// two renames and the put-back where the file system cannot exchange, only
// the offered and newer version, the install helper that pkexec runs as root,
// a stop at any step followed by a fresh start, and hostile archives that
// must change nothing.

#include "updater/install.hpp"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/unique_fd.hpp"
#include "tests/support/test_support.hpp"
#include "tests/updater/support.hpp"
#include "updater/archive.hpp"
#include "updater/helper.hpp"

namespace quillory::updater {
namespace {

namespace fs = std::filesystem;
using testing::TarGz;

constexpr uid_t kNobody = 65534;

class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_test_dir("updater-install");
    bundle_ = dir_ / "Quillory";
    testing::write_bytes(bundle_ / "bin/quillory", old_build(), fs::perms(0755));
    testing::write_bytes(bundle_ / kBundleMarker, "com.quillory.app 0.1.4\n");
    testing::write_bytes(bundle_ / "bin" / kInstallHelper, "old helper", fs::perms(0755));
    testing::write_bytes(bundle_ / "share/old-only.txt", "only in the old build");
    before_ = testing::snapshot(bundle_);
    seams_ = system_install_seams();
    seams_.run = [this](const std::vector<std::string>& argv) -> std::optional<HelperOutcome> {
      runs_.push_back(argv);
      return HelperOutcome{0, ""};
    };
  }
  void TearDown() override { (void)remove_tree(dir_); }

  InstallResult install(const TarGz& tar, std::string_view offered = "9.9.9", std::string_view running = "0.1.4") {
    bytes_ = tar.bytes();
    return install_bundle({bytes_, "signature", offered, running}, bundle_, seams_);
  }

  void expect_untouched(std::string_view what) {
    EXPECT_EQ(testing::snapshot(bundle_), before_) << what;
    // No temporary directory left beside the bundle, nothing written there.
    EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"}) << what;
  }

  // A file system that keeps no exchange of two names.
  void without_exchange() {
    seams_.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
  }

  // The user may not replace the bundle (tests run as root, where the
  // system never refuses).
  void refuse_exchanging_the_bundle() {
    seams_.exchange = [this](const fs::path& a, const fs::path& b) {
      if (b == bundle_) return EACCES;
      return system_install_seams().exchange(a, b);
    };
  }

  // The installed program, running the version its marker names.
  static std::string old_build() { return testing::released_program("old build", "0.1.4"); }

  fs::path dir_;
  fs::path bundle_;
  std::map<std::string, std::string> before_;
  InstallSeams seams_;
  std::vector<std::vector<std::string>> runs_;
  std::vector<unsigned char> bytes_;
};

TEST_F(UpdaterInstall, ExchangesTheBundleAndLeavesNoTemporaryDirectory) {
  std::vector<InstallStep> steps;
  seams_.reached = [&](InstallStep step) {
    steps.push_back(step);
    // The bundle path holds a complete bundle at every step.
    EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"),
              step == InstallStep::Exchanged ? testing::released_program() : old_build());
  };
  ASSERT_TRUE(install(testing::release_archive().file("quillory-9.9.9/share/new-only.txt", "new")));

  EXPECT_EQ(steps, (std::vector{InstallStep::Unpacked, InstallStep::Flushed, InstallStep::Exchanged}));
  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
  EXPECT_EQ(testing::read_bytes(bundle_ / "share/new-only.txt"), "new");
  EXPECT_FALSE(fs::exists(bundle_ / "share/old-only.txt"));
  EXPECT_EQ(fs::status(bundle_ / "bin/quillory").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
  // Nothing is started, not even to touch the bundle.
  EXPECT_TRUE(runs_.empty());
}

TEST_F(UpdaterInstall, HostileArchivesChangeNothing) {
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
  for (const auto& c : cases) {
    auto result = install(c.tar);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    expect_untouched(c.what);
  }
  EXPECT_TRUE(runs_.empty());
}

// The manifest's version is not signed; the archive's marker is.
TEST_F(UpdaterInstall, OnlyTheOfferedVersionNewerThanTheRunningOneIsInstalled) {
  const struct {
    std::string_view what;
    std::string_view marker;
    std::string_view offered;
    std::string expected;
  } cases[] = {
      {"an older signed archive offered under a newer number", "0.1.3", "99.0.0",
       "the archive holds version 0.1.3 where version 99.0.0 was offered"},
      {"the current archive offered under a newer number", "0.1.4", "0.1.5",
       "the archive holds version 0.1.4 where version 0.1.5 was offered"},
      {"the current archive offered again", "0.1.4", "0.1.4",
       "the archive's version 0.1.4 is not newer than the running version 0.1.4"},
      {"an older archive offered as what it is", "0.1.3", "0.1.3",
       "the archive's version 0.1.3 is not newer than the running version 0.1.4"},
      {"a marker without a version", "", "9.9.9",
       "the bundle's .quillory-bundle does not name com.quillory.app and its version"},
  };
  for (const auto& c : cases) {
    auto result = install(testing::release_archive("new build", c.marker), c.offered);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    expect_untouched(c.what);
  }
  // A "v" before the offered number changes nothing.
  EXPECT_TRUE(install(testing::release_archive("new build", "0.1.5"), "v0.1.5"));
}

// A release runs the version it names: a program that says it is another
// version than its marker is refused; one that says the same goes in.
TEST_F(UpdaterInstall, TheProgramMustBeTheVersionTheMarkerNames) {
  auto with_program = [](std::string program) {
    TarGz tar;
    tar.dir("quillory-9.9.9/")
        .dir("quillory-9.9.9/bin/")
        .file("quillory-9.9.9/bin/quillory", std::move(program), 0755)
        .file("quillory-9.9.9/bin/quillory-install-update", testing::program("new helper"), 0755)
        .file("quillory-9.9.9/.quillory-bundle", "com.quillory.app 9.9.9\n" + std::string(testing::kReleaseContents));
    return tar;
  };
  for (const std::string_view stated : {"0.1.4", "9.9.8", "9.9.9-rc.1"}) {
    auto result = install(with_program(testing::program_stating(stated)));
    ASSERT_FALSE(result) << stated;
    EXPECT_EQ(result.error(), "the archive's bin/quillory is version " + std::string(stated) +
                                  ", but its .quillory-bundle names version 9.9.9: a release must run the version it "
                                  "names; nothing was changed");
    expect_untouched(stated);
  }
  // Every build since programs said their version says it: one that says
  // none is older code, whatever its marker says.
  for (const auto& [what, program] : {std::pair<std::string_view, std::string>{"no section", testing::program("x")},
                                      {"another section", testing::program_stating("9.9.9", ".comment")}}) {
    auto result = install(with_program(program));
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error(),
              "the archive's bin/quillory says no version, so it was built before the one installing it, although "
              "its .quillory-bundle names version 9.9.9: a release must run the version it names; nothing was "
              "changed")
        << what;
    expect_untouched(what);
  }
  ASSERT_TRUE(install(with_program(testing::program_stating("9.9.9"))));
  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::program_stating("9.9.9"));
}

TEST_F(UpdaterInstall, ReplacesNothingButABundle) {
  const fs::path home = dir_ / "home";
  testing::write_bytes(home / "bin/quillory", "not a bundle");
  bytes_ = testing::release_archive().bytes();
  auto result = install_bundle({bytes_, "signature", "9.9.9", "0.1.4"}, home, seams_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to determine updater package extract path.");
  EXPECT_EQ(testing::read_bytes(home / "bin/quillory"), "not a bundle");
  EXPECT_EQ(testing::names_in(dir_), (std::vector<std::string>{"Quillory", "home"}));
}

TEST_F(UpdaterInstall, AFailedExchangeReadsAsTheSystemsErrorAndChangesNothing) {
  seams_.exchange = [](const fs::path&, const fs::path&) { return EBUSY; };
  auto result = install(testing::release_archive());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Device or resource busy (os error 16)");
  expect_untouched("bundle busy");

  seams_ = system_install_seams();
  seams_.flush = [](const fs::path&) { return EIO; };
  result = install(testing::release_archive());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Input/output error (os error 5)");
  expect_untouched("flush failed");
}

TEST_F(UpdaterInstall, WithoutAnExchangeTheBundleIsMovedAsideAndTheNewOnePlaced) {
  without_exchange();
  ASSERT_TRUE(install(testing::release_archive()));
  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
}

TEST_F(UpdaterInstall, PutsTheOldBundleBackWhenTheNewOneCannotBePlaced) {
  without_exchange();
  seams_.rename = [this](const fs::path& from, const fs::path& to) {
    if (to == bundle_ && from.filename().string().starts_with(".Quillory.update-")) return EXDEV;
    return system_install_seams().rename(from, to);
  };
  auto result = install(testing::release_archive());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid cross-device link (os error 18)");
  expect_untouched("placing refused");
}

TEST_F(UpdaterInstall, WhenPuttingTheOldBundleBackFailsTooItIsKeptAndNamed) {
  without_exchange();
  seams_.rename = [this](const fs::path& from, const fs::path& to) {
    if (to == bundle_) return from.filename() == "Quillory" ? EIO : EXDEV;
    return system_install_seams().rename(from, to);
  };
  auto result = install(testing::release_archive());
  ASSERT_FALSE(result);
  const auto names = testing::names_in(dir_);
  ASSERT_EQ(names.size(), 1u);
  ASSERT_TRUE(names[0].starts_with(".Quillory.backup-"));
  const fs::path kept = dir_ / names[0] / "Quillory";
  EXPECT_EQ(result.error(), "Invalid cross-device link (os error 18); the previous app is kept at " + kept.string());
  EXPECT_EQ(testing::snapshot(kept), before_);
}

TEST_F(UpdaterInstall, OtherFailuresToMoveTheBundleAsideReadAsTheSystemsError) {
  without_exchange();
  seams_.rename = [this](const fs::path& from, const fs::path& to) {
    if (from == bundle_) return EBUSY;
    return system_install_seams().rename(from, to);
  };
  auto result = install(testing::release_archive());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Device or resource busy (os error 16)");
  expect_untouched("bundle busy");
  EXPECT_TRUE(runs_.empty());
}

TEST_F(UpdaterInstall, APrivilegedSwapThatCannotRunOrIsRefusedChangesNothing) {
  refuse_exchanging_the_bundle();
  const struct {
    std::string_view what;
    std::optional<HelperOutcome> outcome;
    std::string expected;
  } cases[] = {
      // pkexec says nothing itself: the text says what happened and the way out.
      {"pkexec missing", std::nullopt,
       "Failed to move the new app into place: /usr/bin/pkexec could not be run (is Debian's pkexec package "
       "installed?) or was stopped, so no administrator could update the app; install pkexec and update again, or "
       "move Quillory to a folder you own"},
      {"prompt cancelled", HelperOutcome{126, ""},
       "Failed to move the new app into place: the administrator prompt was cancelled, or this account may not ask "
       "for it; update again and give an administrator's password, or move Quillory to a folder you own; nothing "
       "was changed"},
      {"not authorised", HelperOutcome{127, ""},
       "Failed to move the new app into place: no administrator's password was accepted (pkexec ended with status "
       "127); update again and give an administrator's password, or move Quillory to a folder you own; nothing was "
       "changed"},
      {"helper refused", HelperOutcome{1, "The signature verification failed\nmore\n"},
       "Failed to move the new app into place: The signature verification failed"},
  };
  for (const auto& c : cases) {
    runs_.clear();
    seams_.run = [&](const std::vector<std::string>& argv) -> std::optional<HelperOutcome> {
      runs_.push_back(argv);
      // What the helper is handed exists while it runs.
      EXPECT_EQ(testing::read_bytes(argv.at(2)), testing::as_string(bytes_)) << c.what;
      EXPECT_EQ(testing::read_bytes(argv.at(3)), "signature") << c.what;
      return c.outcome;
    };
    auto result = install(testing::release_archive());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    expect_untouched(c.what);
    ASSERT_EQ(runs_.size(), 1u) << c.what;
    EXPECT_EQ(runs_[0][0], "/usr/bin/pkexec");
    EXPECT_EQ(runs_[0][1], (bundle_ / "bin" / kInstallHelper).string());
    EXPECT_EQ(runs_[0][4], "9.9.9");
    // The handover directory, where the next start would sweep it, is gone again.
    const fs::path handover = fs::path(runs_[0][2]).parent_path();
    EXPECT_EQ(handover.parent_path(), fs::temp_directory_path()) << c.what;
    EXPECT_TRUE(handover.filename().string().starts_with(kHandoverPrefix)) << handover;
    EXPECT_FALSE(fs::exists(handover)) << c.what;
  }
  // Nothing is looked up through PATH: a bare name does not run.
  EXPECT_EQ(system_install_seams().run({"true"}), std::nullopt);
  const auto ran = system_install_seams().run({"/bin/sh", "-c", "echo the reason; exit 3"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 3);
  EXPECT_EQ(ran->output, "the reason\n");
}

// The install helper as pkexec runs it: it verifies with its own key and
// replaces the bundle it is part of, leaving it owned by root and writable
// by root alone, whoever owned the bundle and whatever modes the archive had.
class UpdaterHelper : public UpdaterInstall {
 protected:
  void SetUp() override {
    UpdaterInstall::SetUp();
    keys_dir_ = testing::fresh_test_dir("updater-helper-keys");
    keys_ = testing::MinisignKeys::make(keys_dir_);
    handover_ = testing::fresh_test_dir("updater-helper-handover");
    helper_ = bundle_ / "bin" / kInstallHelper;
  }
  void TearDown() override {
    (void)remove_tree(keys_dir_);
    (void)remove_tree(handover_);
    UpdaterInstall::TearDown();
  }

  // Writes the archive and its signature as the app hands them over.
  std::vector<std::string> hand_over(const TarGz& tar, std::string_view offered, std::string signature = {}) {
    const std::string archive = testing::as_string(tar.bytes());
    if (signature.empty()) signature = keys_.sign(archive);
    testing::write_bytes(handover_ / "release.tar.gz", archive);
    testing::write_bytes(handover_ / "release.tar.gz.sig", signature);
    return {(handover_ / "release.tar.gz").string(), (handover_ / "release.tar.gz.sig").string(), std::string(offered)};
  }

  Status run_helper(const std::vector<std::string>& args) {
    return run_install_helper(helper_, args, keys_.public_key(), seams_);
  }

  fs::path keys_dir_;
  fs::path handover_;
  fs::path helper_;
  testing::MinisignKeys keys_;
};

TEST_F(UpdaterHelper, InstallsASignedReleaseOwnedByRootAndWritableByRootAlone) {
  // Root's bundle in a set-group-ID folder that would hand another group down.
  ::chown(dir_.c_str(), 0, kNobody);
  ::chmod(dir_.c_str(), 02755);
  TarGz tar = testing::release_archive("new build", "9.9.9", std::string(testing::kReleaseContents) + "bin/setuid\n");
  tar.dir("quillory-9.9.9/share/", 0777)
      .file("quillory-9.9.9/share/open.txt", "x", 0777)
      .file("quillory-9.9.9/bin/setuid", "x", 04755)
      .file("quillory-9.9.9/share/group.txt", "x", 0664)
      .symlink("quillory-9.9.9/share/link", "open.txt");
  ASSERT_TRUE(run_helper(hand_over(tar, "9.9.9")));

  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
  std::vector<fs::path> entries{bundle_};
  for (const auto& entry : fs::recursive_directory_iterator(bundle_)) entries.push_back(entry.path());
  EXPECT_EQ(entries.size(), 10u);
  for (const auto& path : entries) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
    EXPECT_EQ(info.st_gid, 0u) << path;
    if (!S_ISLNK(info.st_mode)) {
      EXPECT_EQ(info.st_mode & 07022, 0u) << path;
    }
  }
  struct stat info {};
  ASSERT_EQ(::stat((bundle_ / "bin/setuid").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((bundle_ / "share/open.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(UpdaterHelper, RefusesWhatItCannotVerifyOrWasNotOffered) {
  const auto other = testing::MinisignKeys::make(keys_dir_ / "other");
  const std::string archive = testing::as_string(testing::release_archive().bytes());
  ::mkfifo((handover_ / "fifo").c_str(), 0600);
  fs::create_symlink(handover_ / "release.tar.gz", handover_ / "link");
  const struct {
    std::string_view what;
    std::function<std::vector<std::string>()> args;
    std::string expected;
  } cases[] = {
      {"another key", [&] { return hand_over(testing::release_archive(), "9.9.9", other.sign(archive)); },
       "The signature was created with a different key than the one provided"},
      {"an older signed archive offered under a newer number",
       [&] { return hand_over(testing::release_archive("new build", "0.1.3"), "99.0.0"); },
       "the archive holds version 0.1.3 where version 99.0.0 was offered"},
      {"the installed version again",
       [&] { return hand_over(testing::release_archive("new build", "0.1.4"), "0.1.4"); },
       "the archive's version 0.1.4 is not newer than the running version 0.1.4"},
      {"a FIFO for the archive",
       [&] {
         auto args = hand_over(testing::release_archive(), "9.9.9");
         args[0] = (handover_ / "fifo").string();
         return args;
       },
       (handover_ / "fifo").string() + " is not a regular file"},
      {"a link for the archive",
       [&] {
         auto args = hand_over(testing::release_archive(), "9.9.9");
         args[0] = (handover_ / "link").string();
         return args;
       },
       (handover_ / "link").string() + ": Too many levels of symbolic links (os error 40)"},
      {"an archive larger than a download may be",
       [&] {
         auto args = hand_over(testing::release_archive(), "9.9.9");
         args[0] = (handover_ / "huge.tar.gz").string();
         testing::write_bytes(args[0], "");
         fs::resize_file(args[0], kLargestArchive + 1);  // sparse: nothing is written
         return args;
       },
       (handover_ / "huge.tar.gz").string() + " is larger than 536870912 bytes"},
      {"a bundle path among the arguments",
       [&] {
         return std::vector<std::string>{bundle_.string(), "x"};
       },
       "usage: quillory-install-update <archive> <signature> <offered version>"},
  };
  for (const auto& c : cases) {
    auto result = run_helper(c.args());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    expect_untouched(c.what);
  }
}

// As root, the helper refuses a program that says no version as the app
// does. A bundle whose program does not run the version its marker names (a
// program that says none, put there by an older installer) is no floor: the
// marker's version may go in again, and nothing below it.
TEST_F(UpdaterHelper, AProgramThatSaysNoVersionNeverGoesInAndAMarkerItsProgramBeliesIsInstalledAgain) {
  TarGz unstated;
  unstated.dir("quillory-9.9.9/")
      .dir("quillory-9.9.9/bin/")
      .file("quillory-9.9.9/bin/quillory", testing::program("before versions"), 0755)
      .file("quillory-9.9.9/bin/quillory-install-update", testing::program("new helper"), 0755)
      .file("quillory-9.9.9/.quillory-bundle", "com.quillory.app 9.9.9\n" + std::string(testing::kReleaseContents));
  auto refused = run_helper(hand_over(unstated, "9.9.9"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the archive's bin/quillory says no version, so it was built before the one installing it, although its "
            ".quillory-bundle names version 9.9.9: a release must run the version it names; nothing was changed");
  expect_untouched("a program that says no version");

  const struct {
    std::string_view what;
    std::string installed_program;
    std::string_view offered;
    std::string expected;  // empty: installed
  } cases[] = {
      {"a program that says no version, given its marker's version", testing::program("before versions"), "0.1.4", ""},
      {"an older program, given its marker's version", testing::released_program("old build", "0.1.3"), "0.1.4", ""},
      {"a program that says no version, given an older one", testing::program("before versions"), "0.1.3",
       "the archive's version 0.1.3 is not newer than the running version 0.1.4"},
      {"the marker's own program, given its version", old_build(), "0.1.4",
       "the archive's version 0.1.4 is not newer than the running version 0.1.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    testing::write_bytes(bundle_ / "bin/quillory", c.installed_program, fs::perms(0755));
    testing::write_bytes(bundle_ / kBundleMarker, "com.quillory.app 0.1.4\n");
    const auto before = testing::snapshot(bundle_);
    auto done = run_helper(hand_over(testing::release_archive("again", c.offered), c.offered));
    if (c.expected.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program("again", c.offered));
      fs::remove_all(bundle_);
      testing::write_bytes(bundle_ / "bin" / kInstallHelper, "old helper", fs::perms(0755));
      testing::write_bytes(bundle_ / "share/old-only.txt", "only in the old build");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.expected);
      EXPECT_EQ(testing::snapshot(bundle_), before);
    }
    EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
  }
}

TEST_F(UpdaterHelper, ReplacesOnlyTheBundleItIsPartOf) {
  const fs::path elsewhere = dir_ / "elsewhere/bin" / kInstallHelper;
  testing::write_bytes(elsewhere, "stray helper");
  auto result =
      run_install_helper(elsewhere, hand_over(testing::release_archive(), "9.9.9"), keys_.public_key(), seams_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to determine updater package extract path.");
  fs::remove_all(dir_ / "elsewhere");
  expect_untouched("a helper outside any bundle");
}

// Its own put-back, for real: the new bundle cannot take the old one's name.
TEST_F(UpdaterHelper, PutsTheOldBundleBackWhenItsSecondMoveFails) {
  without_exchange();
  int moves = 0;
  seams_.rename = [&](const fs::path& from, const fs::path& to) {
    if (++moves == 2) return EXDEV;
    return system_install_seams().rename(from, to);
  };
  auto result = run_helper(hand_over(testing::release_archive(), "9.9.9"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid cross-device link (os error 18)");
  EXPECT_EQ(moves, 3);
  expect_untouched("second move refused");
}

// A privileged install from the app's side to the helper's and back.
TEST_F(UpdaterHelper, TheAppHandsOverToTheHelperWhenItMayNotReplaceTheBundle) {
  refuse_exchanging_the_bundle();
  const std::string archive = testing::as_string(testing::release_archive().bytes());
  const std::string signature = keys_.sign(archive);
  seams_.run = [this](const std::vector<std::string>& argv) -> std::optional<HelperOutcome> {
    runs_.push_back(argv);
    const std::vector<std::string> args(argv.begin() + 2, argv.end());
    auto done = run_install_helper(argv[1], args, keys_.public_key(), system_install_seams());
    return done ? HelperOutcome{0, ""} : HelperOutcome{1, done.error() + "\n"};
  };
  bytes_.assign(archive.begin(), archive.end());
  ASSERT_TRUE(install_bundle({bytes_, signature, "9.9.9", "0.1.4"}, bundle_, seams_));
  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_FALSE(fs::exists(fs::path(runs_[0][2]).parent_path()));

  // And what the helper refuses reaches the About tab with its reason; a
  // folder the user may not write to hands over before unpacking anything.
  seams_.make_temp_dir = [this](const fs::path& pattern) -> std::expected<fs::path, int> {
    if (pattern.parent_path() == dir_) return std::unexpected(EACCES);
    return system_install_seams().make_temp_dir(pattern);
  };
  const std::string older = testing::as_string(testing::release_archive("older", "0.1.3").bytes());
  bytes_.assign(older.begin(), older.end());
  const auto before = testing::snapshot(bundle_);
  auto refused = install_bundle({bytes_, keys_.sign(older), "99.0.0", "9.9.9"}, bundle_, seams_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed to move the new app into place: the archive holds version 0.1.3 where version 99.0.0 was offered");
  EXPECT_EQ(testing::snapshot(bundle_), before);
}

// A crash or power cut at any step, then a fresh start: the bundle path
// holds a complete bundle, and the sweep leaves nothing else beside it.
// Where the file system cannot exchange, a stop between the two moves
// leaves the bundle path empty: the sweep puts the previous bundle back
// before it removes anything.
TEST_F(UpdaterInstall, AnInstallStoppedAtAnyStepLeavesACompleteBundleAndTheSweepTheRest) {
  using enum InstallStep;
  const struct {
    bool exchange;
    InstallStep stop;
    bool replaced;  // the new bundle is in place once swept
  } cases[] = {
      {true, Unpacked, false}, {true, Flushed, false},     {true, Exchanged, true},    {false, Unpacked, false},
      {false, Flushed, false}, {false, BackupMade, false}, {false, MovedAside, false}, {false, Exchanged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.exchange ? "exchange" : "two renames") << ", stopped at step "
                                      << static_cast<int>(c.stop));
    TearDown();
    SetUp();
    if (!c.exchange) without_exchange();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      seams_.reached = [stop = c.stop](InstallStep step) {
        if (step == stop) ::_exit(0);
      };
      (void)install(testing::release_archive());
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the install did not reach its stop";
    // The lock file it had no time to remove, and what it had unpacked.
    EXPECT_TRUE(fs::is_regular_file(dir_ / ".Quillory.lock"));
    EXPECT_GE(testing::names_in(dir_).size(), 3u) << "the stopped install left its directory";
    EXPECT_EQ(fs::exists(bundle_), c.stop != MovedAside);

    const auto sweep = sweep_interrupted_installs(bundle_);
    EXPECT_TRUE(sweep.failures.empty()) << sweep.failures.front();
    EXPECT_EQ(sweep.restored.has_value(), c.stop == MovedAside);
    EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
    EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), c.replaced ? testing::released_program() : old_build());
    EXPECT_EQ(
        testing::read_bytes(bundle_ / kBundleMarker),
        c.replaced ? "com.quillory.app 9.9.9\n" + std::string(testing::kReleaseContents) : "com.quillory.app 0.1.4\n");
    if (!c.replaced) {
      EXPECT_EQ(testing::snapshot(bundle_), before_);
    }
  }
}

// Whatever left the bundle path empty, the sweep puts back the newest whole
// bundle a backup of this user's holds, and while it cannot, it removes
// nothing at all: a backup may be the only copy of the app.
TEST_F(UpdaterInstall, TheSweepPutsAMissingBundleBackBeforeRemovingAnything) {
  const std::string newer = "com.quillory.app 0.2.0\n";
  auto backup_of = [&](std::string_view dir, std::string_view marker, bool with_program = true) {
    const fs::path kept = dir_ / dir / "Quillory";
    testing::write_bytes(kept / kBundleMarker, std::string(marker));
    if (with_program) testing::write_bytes(kept / "bin/quillory", std::string(marker), fs::perms(0755));
  };
  const struct {
    std::string_view what;
    std::function<void()> arrange;
    std::optional<std::string> restored;  // the marker back in place; none: nothing may be removed
  } cases[] = {
      {"one backup", [&] { backup_of(".Quillory.backup-a1B2c3", "com.quillory.app 0.1.4\n"); },
       "com.quillory.app 0.1.4\n"},
      {"the newest of two",
       [&] {
         backup_of(".Quillory.backup-a1B2c3", "com.quillory.app 0.1.4\n");
         backup_of(".Quillory.backup-Zz9yX8", newer);
       },
       newer},
      {"a backup without its program", [&] { backup_of(".Quillory.backup-a1B2c3", newer, false); }, std::nullopt},
      {"another user's backup",
       [&] {
         backup_of(".Quillory.backup-a1B2c3", newer);
         ::chown((dir_ / ".Quillory.backup-a1B2c3").c_str(), kNobody, kNobody);
       },
       std::nullopt},
      {"no backup at all", [] {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    TearDown();
    SetUp();
    fs::remove_all(bundle_);
    // The new bundle that was on its way in, unpacked and flushed.
    testing::write_bytes(dir_ / ".Quillory.update-k1LL3d/bin/quillory", testing::program("new build"));
    c.arrange();
    const auto beside = testing::names_in(dir_);

    const auto sweep = sweep_interrupted_installs(bundle_);
    if (c.restored) {
      EXPECT_TRUE(sweep.failures.empty());
      ASSERT_TRUE(sweep.restored.has_value());
      EXPECT_EQ(testing::read_bytes(bundle_ / kBundleMarker), *c.restored);
      EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
    } else {
      EXPECT_FALSE(sweep.restored.has_value());
      EXPECT_TRUE(sweep.removed.empty());
      ASSERT_EQ(sweep.failures.size(), 1u);
      EXPECT_EQ(sweep.failures[0], bundle_.string() +
                                       " is missing and no backup beside it holds a whole Quillory; nothing beside "
                                       "it was removed");
      EXPECT_EQ(testing::names_in(dir_), beside);
    }
  }
}

TEST_F(UpdaterInstall, TheSweepOfHandoversRemovesOnlyThisUsersDirectories) {
  fs::create_directory(dir_ / "quillory-handover-a1B2c3");
  testing::write_bytes(dir_ / "quillory-handover-Zz9yX8/release.tar.gz", "left");
  fs::create_directory(dir_ / "quillory-handover-toolong");
  testing::write_bytes(dir_ / "quillory-handover-file00", "a file");
  fs::create_directory(dir_ / "quillory-handover-nobody");
  ::chown((dir_ / "quillory-handover-nobody").c_str(), kNobody, kNobody);

  const auto sweep = sweep_handovers(dir_);
  EXPECT_EQ(sweep.removed.size(), 2u);
  EXPECT_TRUE(sweep.failures.empty());
  EXPECT_EQ(testing::names_in(dir_),
            (std::vector<std::string>{"Quillory", "quillory-handover-file00", "quillory-handover-nobody",
                                      "quillory-handover-toolong"}));
}

TEST_F(UpdaterInstall, TheSweepRemovesOnlyWhatAnInstallOfThisUserLeft) {
  for (const auto* name : {".Quillory.update-a1B2c3", ".Quillory.backup-Zz9yX8"}) {
    testing::write_bytes(dir_ / name / "Quillory/bin/quillory", "left");
  }
  const std::vector<std::string> kept = {".Other.update-a1B2c3", ".Quillory.update-toolong", ".Quillory.updat-a1B2c3",
                                         "Quillory.update-a1B2c3"};
  for (const auto& name : kept) fs::create_directory(dir_ / name);
  testing::write_bytes(dir_ / ".Quillory.update-file00", "a file");
  fs::create_directory_symlink(bundle_, dir_ / ".Quillory.update-link00");
  fs::create_directory(dir_ / ".Quillory.update-nobody");
  ::chown((dir_ / ".Quillory.update-nobody").c_str(), kNobody, kNobody);

  const auto sweep = sweep_interrupted_installs(bundle_);
  EXPECT_EQ(sweep.removed.size(), 2u);
  EXPECT_TRUE(sweep.failures.empty());
  auto expected = kept;
  expected.insert(expected.end(),
                  {"Quillory", ".Quillory.update-file00", ".Quillory.update-link00", ".Quillory.update-nobody"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::names_in(dir_), expected);
  EXPECT_EQ(testing::snapshot(bundle_), before_);
}

constexpr std::string_view kOwnFolderAdvice =
    "an update replaces the whole folder, so keep Quillory in a folder of its own (unpack the release into a new, "
    "empty folder); nothing was changed";

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An update swaps the whole folder: one that holds anything a release did
// not put there (a prefix unpacked into with --strip-components, a home
// folder) is refused before anything is unpacked, by the app and by the
// helper alike, and nothing anywhere changes.
TEST_F(UpdaterHelper, ABundleFolderHoldingAnythingElseIsRefusedBeforeAnythingIsUnpacked) {
  const struct {
    std::string_view what;
    std::string_view foreign;  // written into the bundle, and the entry it makes
    std::string_view entry;
    bool home = false;
    std::string expected;
  } cases[] = {
      {"a foreign file", "notes.txt", "notes.txt", false,
       bundle_.string() + " also holds notes.txt, which is not part of Quillory; " + std::string(kOwnFolderAdvice)},
      {"a foreign directory", "python3/site.py", "python3", false,
       bundle_.string() + " also holds python3, which is not part of Quillory; " + std::string(kOwnFolderAdvice)},
      {"another program in bin/", "bin/othertool", "bin/othertool", false,
       bundle_.string() + " also holds bin/othertool, which is not part of Quillory; " + std::string(kOwnFolderAdvice)},
      {"the home folder", "", "", true,
       bundle_.string() + " is a home folder, not a folder of Quillory's own; " + std::string(kOwnFolderAdvice)},
  };
  for (const auto& c : cases) {
    if (!c.foreign.empty()) testing::write_bytes(bundle_ / c.foreign, "someone else's");
    std::optional<ScopedEnv> home;
    if (c.home) home.emplace("HOME", bundle_.string());
    const auto before = testing::snapshot(bundle_);

    bytes_ = testing::release_archive().bytes();
    auto in_process = install_bundle({bytes_, "signature", "9.9.9", "0.1.4"}, bundle_, seams_);
    ASSERT_FALSE(in_process) << c.what;
    EXPECT_EQ(in_process.error(), c.expected) << c.what;
    auto helper = run_helper(hand_over(testing::release_archive(), "9.9.9"));
    ASSERT_FALSE(helper) << c.what;
    EXPECT_EQ(helper.error(), c.expected) << c.what;

    EXPECT_EQ(testing::snapshot(bundle_), before) << c.what;
    EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"}) << c.what;
    EXPECT_TRUE(runs_.empty()) << c.what;
    if (!c.entry.empty()) fs::remove_all(bundle_ / c.entry);
  }
  EXPECT_EQ(testing::snapshot(bundle_), before_);
  // The clean bundle updates.
  ASSERT_TRUE(run_helper(hand_over(testing::release_archive(), "9.9.9")));
  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
}

// What an earlier release shipped and the new one no longer does is still
// the bundle's own, as the installed marker says.
TEST_F(UpdaterInstall, AnEntryTheInstalledReleaseListedIsStillItsOwn) {
  testing::write_bytes(bundle_ / kBundleMarker, "com.quillory.app 0.1.4\nbin\ndocs\nshare\n");
  testing::write_bytes(bundle_ / "docs/readme", "old docs");
  ASSERT_TRUE(install(testing::release_archive()));
  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
  EXPECT_FALSE(fs::exists(bundle_ / "docs"));
}

// The release's file list names every path it ships outside lib/, and the
// folder is held to it at every depth: another program's file deep in
// share/ stops the update, in the app and in the helper alike. An earlier
// release's bundle, whose marker lists only the top level and the entries
// of bin/ and share/ and which has no file list, is still read; below
// those, the new release's list decides, so what the new release does not
// ship there is refused too.
TEST_F(UpdaterHelper, AnotherProgramsFileAtAnyDepthIsRefusedBeforeAnythingIsUnpacked) {
  constexpr std::string_view kShipped =
      "bin\nbin/quillory\nbin/quillory-install-update\nlib\nshare\nshare/applications\n"
      "share/applications/com.quillory.app.desktop\nshare/icons\nshare/icons/hicolor\n"
      "share/icons/hicolor/32x32\nshare/icons/hicolor/32x32/apps\nshare/icons/hicolor/32x32/apps/quillory.png\n";
  // What the marker lists of it, in the form installed apps read.
  constexpr std::string_view kMarked =
      ".quillory-files\nbin\nbin/quillory\nbin/quillory-install-update\nlib\nshare\nshare/applications\n"
      "share/icons\n";
  auto release = [&] {
    return testing::release_archive("new build", "9.9.9", kMarked)
        .file("quillory-9.9.9/.quillory-files", std::string(kShipped))
        .file("quillory-9.9.9/share/applications/com.quillory.app.desktop", "[Desktop Entry]\n")
        .file("quillory-9.9.9/share/icons/hicolor/32x32/apps/quillory.png", "png");
  };
  const std::string earlier =
      "bin\nbin/quillory\nbin/quillory-install-update\nlib\nshare\nshare/applications\nshare/icons\n";
  // The installed release's marker, and its file list where it has one.
  auto installed = [&](std::string_view marker, std::optional<std::string> file_list) {
    if (!fs::exists(bundle_ / "bin/quillory")) {
      testing::write_bytes(bundle_ / "bin/quillory", old_build(), fs::perms(0755));
      testing::write_bytes(bundle_ / "bin" / kInstallHelper, "old helper", fs::perms(0755));
    }
    fs::remove_all(bundle_ / "share");
    testing::write_bytes(bundle_ / "share/applications/com.quillory.app.desktop", "[Desktop Entry]\n");
    testing::write_bytes(bundle_ / "share/icons/hicolor/32x32/apps/quillory.png", "png");
    testing::write_bytes(bundle_ / "lib/libquillory-only.so", "ours");
    testing::write_bytes(bundle_ / kBundleMarker, "com.quillory.app 0.1.4\n" + std::string(marker));
    if (file_list) {
      testing::write_bytes(bundle_ / kBundleFileList, *file_list);
    } else {
      fs::remove(bundle_ / kBundleFileList);
    }
  };
  const struct {
    std::string_view what;
    bool earlier;  // installed by a release without a file list
    std::string_view foreign;
    std::string_view named;
  } cases[] = {
      {"a desktop file of another program", false, "share/applications/other.desktop",
       "share/applications/other.desktop"},
      {"the same in an earlier release's bundle", true, "share/applications/other.desktop",
       "share/applications/other.desktop"},
      {"another program's icon size", false, "share/icons/hicolor/48x48/apps/other.png", "share/icons/hicolor/48x48"},
      {"another program's icon beside ours", true, "share/icons/hicolor/32x32/apps/other.png",
       "share/icons/hicolor/32x32/apps/other.png"},
  };
  for (const auto& c : cases) {
    if (c.earlier) {
      installed(earlier, std::nullopt);
    } else {
      installed(kMarked, std::string(kShipped));
    }
    testing::write_bytes(bundle_ / c.foreign, "someone else's");
    const auto before = testing::snapshot(bundle_);
    const std::string expected = bundle_.string() + " also holds " + std::string(c.named) +
                                 ", which is not part of Quillory; " + std::string(kOwnFolderAdvice);

    auto in_process = install(release());
    ASSERT_FALSE(in_process) << c.what;
    EXPECT_EQ(in_process.error(), expected) << c.what;
    auto helper = run_helper(hand_over(release(), "9.9.9"));
    ASSERT_FALSE(helper) << c.what;
    EXPECT_EQ(helper.error(), expected) << c.what;

    EXPECT_EQ(testing::snapshot(bundle_), before) << c.what;
    EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"}) << c.what;
    EXPECT_TRUE(runs_.empty()) << c.what;
  }
  // The clean bundle updates, lib/ and all: one installed by an earlier
  // release, and one whose list names an icon of its own the new release no
  // longer ships.
  const std::string older_icon = "share/icons/hicolor/48x48/apps/quillory.png";
  for (const bool with_list : {false, true}) {
    fs::remove_all(bundle_);
    if (with_list) {
      installed(kMarked, std::string(kShipped) + "share/icons/hicolor/48x48\nshare/icons/hicolor/48x48/apps\n" +
                             older_icon + "\n");
      testing::write_bytes(bundle_ / older_icon, "png");
    } else {
      installed(earlier, std::nullopt);
    }
    ASSERT_TRUE(run_helper(hand_over(release(), "9.9.9"))) << with_list;
    EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
    EXPECT_EQ(testing::read_bytes(bundle_ / kBundleMarker), "com.quillory.app 9.9.9\n" + std::string(kMarked));
    EXPECT_EQ(testing::read_bytes(bundle_ / kBundleFileList), kShipped);
    EXPECT_FALSE(fs::exists(bundle_ / older_icon));
  }
}

TEST_F(UpdaterInstall, AReleaseMustListWhatItShipsAndShipNothingElse) {
  TarGz unlisted;
  unlisted.dir("q/")
      .dir("q/bin/")
      .file("q/bin/quillory", "new build", 0755)
      .file("q/.quillory-bundle", "com.quillory.app 9.9.9\n");
  TarGz extra = testing::release_archive();
  extra.file("quillory-9.9.9/etc/config", "x");
  TarGz second = testing::release_archive();
  second.file("quillory-9.9.9/.quillory-bundle", "com.quillory.app 9.9.9\nbin\netc\n");
  const std::string with_file_list = std::string(testing::kReleaseContents) + ".quillory-files\n";
  TarGz outside = testing::release_archive("new build", "9.9.9", with_file_list);
  outside.file("quillory-9.9.9/.quillory-files", "bin\nshare/../../outside\n");
  TarGz second_list = testing::release_archive("new build", "9.9.9", with_file_list);
  second_list.file("quillory-9.9.9/.quillory-files", "bin\n").file("quillory-9.9.9/.quillory-files", "bin\netc\n");
  const struct {
    std::string_view what;
    TarGz tar;
    std::string expected;
  } cases[] = {
      {"a marker listing nothing", unlisted, "the archive's .quillory-bundle does not list what the release ships"},
      {"an entry the marker does not list", extra,
       "the archive's bundle holds etc, which its .quillory-bundle does not list"},
      {"a second marker saying something else", second, "the archive holds more than one .quillory-bundle"},
      {"a file list naming what is no entry of a bundle", outside,
       "the bundle's .quillory-files lists `share/../../outside`, which is no entry of a bundle"},
      {"a second file list saying something else", second_list, "the archive holds more than one .quillory-files"},
  };
  for (const auto& c : cases) {
    auto result = install(c.tar);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    expect_untouched(c.what);
  }
}

// Installed apps read a new release's marker before they unpack it, by the
// rule below: a line deeper than an entry of a top-level directory would
// leave them unable ever to update. Deeper paths are the file list's.
TEST(UpdaterBundle, MarkersKeepTheFormInstalledAppsReadAndTheFileListGoesDeeper) {
  auto read = parse_bundle_marker("com.quillory.app 0.1.4\nbin\nbin/quillory\nlib\nshare\n\nshare/applications");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, "0.1.4");
  EXPECT_EQ(read->contents, (std::set<std::string>{"bin", "bin/quillory", "lib", "share", "share/applications"}));
  auto listed = parse_bundle_file_list("bin\nshare\n\nshare/icons/hicolor/32x32/apps/quillory.png\n");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::set<std::string>{"bin", "share", "share/icons/hicolor/32x32/apps/quillory.png"}));

  for (std::string_view line : {"share/icons/hicolor", "share/applications/com.quillory.app.desktop"}) {
    auto refused = parse_bundle_marker("com.quillory.app 0.1.5\n" + std::string(line) + "\n");
    ASSERT_FALSE(refused) << line;
    EXPECT_EQ(refused.error(),
              "the bundle's .quillory-bundle lists `" + std::string(line) + "`, which is no entry of a bundle");
  }
  for (std::string_view line : {"/etc/passwd", "..", "share/../..", "share/./icons", "share//icons", "share/icons/"}) {
    auto refused = parse_bundle_marker("com.quillory.app 0.1.5\n" + std::string(line) + "\n");
    ASSERT_FALSE(refused) << line;
    EXPECT_EQ(refused.error(),
              "the bundle's .quillory-bundle lists `" + std::string(line) + "`, which is no entry of a bundle");
    auto not_listed = parse_bundle_file_list("bin\n" + std::string(line) + "\n");
    ASSERT_FALSE(not_listed) << line;
    EXPECT_EQ(not_listed.error(),
              "the bundle's .quillory-files lists `" + std::string(line) + "`, which is no entry of a bundle");
  }
}

TEST(UpdaterBundle, SharedFoldersAreNeverABundle) {
  const fs::path home = testing::fresh_test_dir("updater-shared-home");
  fs::create_directories(home / ".local");
  fs::create_directories(home / "apps/Quillory");
  ScopedEnv env("HOME", home.string());
  const struct {
    fs::path folder;
    std::string_view kind;  // empty: a folder that may be a bundle
  } cases[] = {
      {"/", "the root of a file system"},
      {"/proc", "the root of a file system"},
      {"/usr", "a folder shared with other programs"},
      {"/usr/local", "a folder shared with other programs"},
      {"/opt", "a folder shared with other programs"},
      {home, "a home folder"},
      {"/root", "a home folder"},  // root's, from the account database
      {home / ".local", "a folder shared with other programs"},
      {home / "apps/Quillory", ""},
      {home / "apps", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::is_directory(c.folder)) << c.folder;
    auto result = refuse_shared_folder(c.folder);
    if (c.kind.empty()) {
      EXPECT_TRUE(result) << c.folder << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.folder;
      EXPECT_EQ(result.error(), c.folder.string() + " is " + std::string(c.kind) +
                                    ", not a folder of Quillory's own; " + std::string(kOwnFolderAdvice));
    }
  }
  fs::remove_all(home);
}

// pkexec would run whatever stands at <bundle>/bin/quillory-install-update:
// the app asks for administrator rights only when nobody but root can have
// changed it, its bundle, its libraries, the marker or the file list, and
// the helper makes sure of the same before it reads anything.
TEST_F(UpdaterHelper, AdministratorRightsOnlyForABundleNobodyButRootCanChange) {
  refuse_exchanging_the_bundle();
  const fs::path lib = bundle_ / "lib";
  const fs::path library = lib / "libsodium.so.23";
  testing::write_bytes(library, "a library", fs::perms(0755));
  const fs::path foreign_library = handover_ / "evil.so";
  testing::write_bytes(foreign_library, "the user's", fs::perms(0755));
  ::chown(foreign_library.c_str(), kNobody, kNobody);
  const auto users = [&](const fs::path& path) { return [path] { ::chown(path.c_str(), kNobody, kNobody); }; };
  const auto writable = [&](const fs::path& path, mode_t mode) {
    return [path, mode] { ::chmod(path.c_str(), mode); };
  };
  const struct {
    std::string_view what;
    std::function<void()> arrange;
    fs::path path;
    std::string_view why;
  } cases[] = {
      {"a folder moved with sudo, still the user's", users(bundle_), bundle_, "is not owned by root"},
      {"bin/ of the user's", users(bundle_ / "bin"), bundle_ / "bin", "is not owned by root"},
      {"the helper of the user's", users(helper_), helper_, "is not owned by root"},
      {"a helper others may write", writable(helper_, 0775), helper_, "can be changed by users other than root"},
      {"lib/ of the user's", users(lib), lib, "is not owned by root"},
      {"a library others may write", writable(library, 0757), library, "can be changed by users other than root"},
      {"a library linked to the user's file",
       [&] {
         fs::remove(library);
         fs::create_symlink(foreign_library, library);
       },
       library, "names a file not owned by root"},
      {"the marker of the user's", users(bundle_ / kBundleMarker), bundle_ / kBundleMarker, "is not owned by root"},
      {"a file list others may write",
       [&] {
         testing::write_bytes(bundle_ / kBundleMarker, "com.quillory.app 0.1.4\n.quillory-files\n");
         testing::write_bytes(bundle_ / kBundleFileList, "bin\n", fs::perms(0666));
       },
       bundle_ / kBundleFileList, "can be changed by users other than root"},
  };
  for (const auto& c : cases) {
    // Back to root's bundle in root's folder.
    ::chmod(dir_.c_str(), 0755);
    testing::write_bytes(bundle_ / kBundleMarker, "com.quillory.app 0.1.4\n");
    fs::remove(bundle_ / kBundleFileList);
    if (fs::is_symlink(library)) fs::remove(library);
    testing::write_bytes(library, "a library", fs::perms(0755));
    ::chmod(helper_.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(bundle_)) ::lchown(entry.path().c_str(), 0, 0);
    ::chown(bundle_.c_str(), 0, 0);
    c.arrange();
    const auto before = testing::snapshot(bundle_);
    const std::string expected =
        c.path.string() + " " + std::string(c.why) + ", so Quillory asks for no administrator rights to update " +
        bundle_.string() + ": make the folder owned by root and writable by root alone (sudo chown -R root:root " +
        bundle_.string() + " && sudo chmod -R go-w " + bundle_.string() +
        "), or move Quillory to a folder you own; nothing was changed";

    runs_.clear();
    bytes_ = testing::release_archive().bytes();
    auto asked = install_bundle({bytes_, "signature", "9.9.9", "0.1.4"}, bundle_, seams_);
    ASSERT_FALSE(asked) << c.what;
    EXPECT_EQ(asked.error(), expected) << c.what;
    EXPECT_TRUE(runs_.empty()) << c.what << ": pkexec was asked";

    auto helper = run_helper(hand_over(testing::release_archive(), "9.9.9"));
    ASSERT_FALSE(helper) << c.what;
    EXPECT_EQ(helper.error(), expected) << c.what;
    EXPECT_EQ(testing::snapshot(bundle_), before) << c.what;
    EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"}) << c.what;
  }
}

// The bundle's folder holds its lock and the new release on its way in:
// where another user may write to it, sticky or not, they could stop every
// update or put something in their way. Such a bundle is refused before a
// lock is made or anything unpacked or asked for, by the app and by the
// helper alike; the way out is a folder of its own or root's alone.
TEST_F(UpdaterHelper, ABundleInAFolderOtherUsersMayWriteIsRefusedBeforeAnything) {
  const struct {
    std::string_view what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string_view who;
  } cases[] = {
      {"shared by sticky bit, as /tmp", 0, 0, 01777, "can be written by every user"},
      {"writable by everyone", 0, 0, 0777, "can be written by every user"},
      {"writable by a group other users are in", 0, kNobody, 0775, "can be written by the group nogroup"},
      {"another user's", kNobody, kNobody, 0755, "belongs to nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    ::chown(dir_.c_str(), c.owner, c.group);
    ::chmod(dir_.c_str(), c.mode);
    const std::string expected = dir_.string() + " " + std::string(c.who) +
                                 ", so other users could stop or steer the updates of " + bundle_.string() +
                                 ", whose lock and new files go there; move Quillory to a folder that root alone "
                                 "may change, as /opt; nothing was changed";
    runs_.clear();
    auto in_process = install(testing::release_archive());
    ASSERT_FALSE(in_process);
    EXPECT_EQ(in_process.error(), expected);
    refuse_exchanging_the_bundle();
    in_process = install(testing::release_archive());
    ASSERT_FALSE(in_process);
    EXPECT_EQ(in_process.error(), expected);
    EXPECT_TRUE(runs_.empty()) << "pkexec was asked";
    seams_ = system_install_seams();
    auto as_helper = run_helper(hand_over(testing::release_archive(), "9.9.9"));
    ASSERT_FALSE(as_helper);
    EXPECT_EQ(as_helper.error(), expected);
    EXPECT_EQ(testing::snapshot(bundle_), before_);
    EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
  }
}

// An archive without its top-level entry left the new bundle owner-only:
// installed by root, nobody else could start it.
TEST_F(UpdaterHelper, LeavesABundleEveryoneCanStartWhateverTheArchiveHolds) {
  const std::string marker = "com.quillory.app 9.9.9\n" + std::string(testing::kReleaseContents);
  auto release = [&](unsigned executable_mode) {
    TarGz tar;
    tar.dir("quillory-9.9.9/bin/")
        .file("quillory-9.9.9/bin/quillory", testing::released_program(), executable_mode)
        .file("quillory-9.9.9/bin/quillory-install-update", testing::program("new helper"), 0755)
        .file("quillory-9.9.9/.quillory-bundle", marker);
    return tar;
  };
  const std::string refused = "the archive's bin/quillory is not a program its user can start";
  // Not executable at all, and executable by root alone for everyone's bundle.
  auto result = install(release(0644));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), refused);
  auto as_root = run_helper(hand_over(release(0644), "9.9.9"));
  ASSERT_FALSE(as_root);
  EXPECT_EQ(as_root.error(), refused);
  as_root = run_helper(hand_over(release(0700), "9.9.9"));
  ASSERT_FALSE(as_root);
  EXPECT_EQ(as_root.error(), refused);
  expect_untouched("not startable");

  ASSERT_TRUE(run_helper(hand_over(release(0755), "9.9.9")));
  for (const auto& path : {bundle_, bundle_ / "bin", bundle_ / "bin/quillory"}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 07777, 0755u) << path;
  }
}

// Root installed the bundle into a folder the user may write to; the user's
// own exchange succeeds but cannot remove root's old tree. It is named once.
TEST_F(UpdaterInstall, APreviousBundleThatCannotBeRemovedIsNamedOnce) {
  for (const bool exchange : {true, false}) {
    seams_ = system_install_seams();
    if (!exchange) without_exchange();
    std::vector<std::string> warnings;
    seams_.warn = [&](const std::string& text) { warnings.push_back(text); };
    seams_.remove = [](const fs::path&) -> Status { return fail(os_error_text(EACCES)); };
    testing::write_bytes(bundle_ / kBundleMarker, "com.quillory.app 0.1.4\n");
    ASSERT_TRUE(install(testing::release_archive()));

    EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
    auto names = testing::names_in(dir_);
    ASSERT_EQ(names.size(), 2u);
    const fs::path left = dir_ / names[0];
    ASSERT_EQ(warnings, std::vector<std::string>{"the previous version of Quillory at " + left.string() +
                                                 " could not be removed (Permission denied (os error 13)); "
                                                 "remove it by hand"});
    fs::remove_all(left);
  }
}

// A signed release for another processor unpacks like any other and then
// leaves an app that neither starts nor updates itself back: the app and
// the helper refuse it before the swap, by the ELF header of each program.
TEST_F(UpdaterHelper, OnlyProgramsBuiltForThisMachineAreInstalled) {
  const auto own = testing::own_machine();
  if (own.machine != EM_X86_64 && own.machine != EM_AARCH64) GTEST_SKIP() << "names written for x86-64 and AArch64";
  const bool x86 = own.machine == EM_X86_64;
  const std::uint16_t other = x86 ? EM_AARCH64 : EM_X86_64;
  const std::string here = x86 ? "x86-64" : "AArch64";
  const std::string there = x86 ? "AArch64" : "x86-64";
  const std::string other_program = testing::elf_program(other, ELFCLASS64, ELFDATA2LSB, "new build");
  auto with = [](std::string app, std::string helper) {
    TarGz tar;
    tar.dir("quillory-9.9.9/")
        .dir("quillory-9.9.9/bin/")
        .file("quillory-9.9.9/bin/quillory", std::move(app), 0755)
        .file("quillory-9.9.9/bin/quillory-install-update", std::move(helper), 0755)
        .file("quillory-9.9.9/.quillory-bundle", "com.quillory.app 9.9.9\n" + std::string(testing::kReleaseContents));
    return tar;
  };
  const std::string app = testing::released_program();
  const std::string helper = testing::program("new helper");
  const std::string unchanged = "; nothing was changed";
  TarGz helper_link;
  helper_link.dir("quillory-9.9.9/")
      .dir("quillory-9.9.9/bin/")
      .file("quillory-9.9.9/bin/quillory", app, 0755)
      .symlink("quillory-9.9.9/bin/quillory-install-update", "quillory")
      .file("quillory-9.9.9/.quillory-bundle", "com.quillory.app 9.9.9\n" + std::string(testing::kReleaseContents));
  const struct {
    std::string_view what;
    TarGz tar;
    std::string expected;
  } cases[] = {
      {"an app for another processor", with(other_program, helper),
       "the archive's bin/quillory is built for " + there + " (64-bit), but this computer runs " + here + " (64-bit)" +
           unchanged},
      {"a helper for another processor", with(app, testing::elf_program(other, ELFCLASS64, ELFDATA2LSB)),
       "the archive's bin/quillory-install-update is built for " + there + " (64-bit), but this computer runs " + here +
           " (64-bit)" + unchanged},
      {"a 32-bit build", with(testing::elf_program(own.machine, ELFCLASS32, ELFDATA2LSB), helper),
       "the archive's bin/quillory is built for " + here + " (32-bit), but this computer runs " + here + " (64-bit)" +
           unchanged},
      {"the other byte order", with(testing::elf_program(own.machine, ELFCLASS64, ELFDATA2MSB), helper),
       "the archive's bin/quillory is built for " + here + " (64-bit, big-endian), but this computer runs " + here +
           " (64-bit, little-endian)" + unchanged},
      {"a script", with("#!/bin/sh\nexec true\n", helper),
       "the archive's bin/quillory is not an ELF executable this computer can run" + unchanged},
      {"a header cut short", with(app.substr(0, 40), helper),
       "the archive's bin/quillory is not an ELF executable this computer can run" + unchanged},
      {"a helper that is a link", helper_link,
       "the archive's bin/quillory-install-update is not an ELF executable this computer can run" + unchanged},
      {"an app for FreeBSD on this processor", with(testing::with_os_abi(app, ELFOSABI_FREEBSD), helper),
       "the archive's bin/quillory is built for FreeBSD, not for Linux" + unchanged},
      {"a helper for another system", with(app, testing::with_os_abi(helper, 97)),
       "the archive's bin/quillory-install-update is built for another operating system (ELF OS/ABI 97), not for "
       "Linux" +
           unchanged},
      {"no helper",
       TarGz()
           .dir("quillory-9.9.9/")
           .dir("quillory-9.9.9/bin/")
           .file("quillory-9.9.9/bin/quillory", app, 0755)
           .file("quillory-9.9.9/.quillory-bundle",
                 "com.quillory.app 9.9.9\n" + std::string(testing::kReleaseContents)),
       "the archive has no bin/quillory-install-update, without which Quillory could not update again where root "
       "owns it" +
           unchanged},
  };
  for (const auto& c : cases) {
    auto in_process = install(c.tar);
    ASSERT_FALSE(in_process) << c.what;
    EXPECT_EQ(in_process.error(), c.expected) << c.what;
    auto as_root = run_helper(hand_over(c.tar, "9.9.9"));
    ASSERT_FALSE(as_root) << c.what;
    EXPECT_EQ(as_root.error(), c.expected) << c.what;
    expect_untouched(c.what);
  }
  EXPECT_TRUE(runs_.empty());
  // Programs marked for GNU/Linux rather than System V run here all the same.
  const std::string gnu = testing::with_os_abi(app, ELFOSABI_GNU);
  ASSERT_TRUE(run_helper(hand_over(with(gnu, helper), "9.9.9")));
  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), gnu);
}

// Two installations of one bundle at once, the app's own and the helper's:
// the second waits for the first, whose new bundle its sweep would
// otherwise remove in the middle of the swap, and both end with a complete
// bundle.
TEST_F(UpdaterHelper, TwoInstallsAtOnceRunOneAfterTheOther) {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_ready = false;       // its new bundle unpacked and on disk
  bool second_under_way = false;  // swept and unpacking, or waiting for the lock
  auto tell = [&](bool& what) {
    std::lock_guard hold(mutex);
    what = true;
    changed.notify_all();
  };
  auto complete = [this](std::string_view what) {
    EXPECT_TRUE(fs::is_regular_file(bundle_ / "bin/quillory")) << what;
    EXPECT_TRUE(fs::is_regular_file(bundle_ / kBundleMarker)) << what;
  };

  // The first, the app's own, stops with its new bundle unpacked and on disk
  // until the second is under way.
  InstallSeams first = system_install_seams();
  first.reached = [&](InstallStep step) {
    if (step != InstallStep::Flushed) return;
    tell(first_ready);
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return second_under_way; });
  };
  InstallSeams second = system_install_seams();
  std::vector<InstallStep> second_steps;
  second.reached = [&](InstallStep step) {
    second_steps.push_back(step);
    if (step == InstallStep::Waiting || step == InstallStep::Unpacked) tell(second_under_way);
  };
  seams_ = second;

  const auto older = testing::release_archive("first", "9.9.8").bytes();
  InstallResult first_done;
  std::thread app([&] {
    first_done = install_bundle({older, "signature", "9.9.8", "0.1.4"}, bundle_, first);
    tell(first_ready);  // should it have failed before its stop
    complete("after the first");
  });
  // The helper starts once the first holds its new bundle ready.
  {
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return first_ready; });
  }
  const Status second_done = run_helper(hand_over(testing::release_archive("second", "9.9.9"), "9.9.9"));
  tell(second_under_way);  // should it have failed before either step
  app.join();

  ASSERT_TRUE(first_done) << first_done.error();
  ASSERT_TRUE(second_done) << second_done.error();
  EXPECT_EQ(second_steps.front(), InstallStep::Waiting);
  complete("after both");
  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program("second"));
  EXPECT_EQ(testing::read_bytes(bundle_ / kBundleMarker),
            "com.quillory.app 9.9.9\n" + std::string(testing::kReleaseContents));
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
}

// An installation that waits no longer refuses, and the sweep at start-up
// leaves what a running installation has beside the bundle alone.
TEST_F(UpdaterHelper, WhileAnotherInstallationRunsNothingIsChangedOrSwept) {
  auto held = lock_bundle(bundle_, std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().text;
  const fs::path its_own = dir_ / ".Quillory.update-a1B2c3";
  testing::write_bytes(its_own / "bin/quillory", "unpacking");

  seams_.lock_wait = std::chrono::milliseconds(300);
  std::vector<InstallStep> steps;
  seams_.reached = [&](InstallStep step) { steps.push_back(step); };
  auto busy_with = [&](std::string_view owner) {
    return "another update of " + bundle_.string() + " is still under way (it holds " +
           (dir_ / ".Quillory.lock").string() + ", owned by " + std::string(owner) +
           "); try again once it has finished; nothing was changed";
  };
  const std::string busy = busy_with("root");
  auto in_process = install(testing::release_archive());
  ASSERT_FALSE(in_process);
  EXPECT_EQ(in_process.error(), busy);
  auto as_root = run_helper(hand_over(testing::release_archive(), "9.9.9"));
  ASSERT_FALSE(as_root);
  EXPECT_EQ(as_root.error(), busy);
  EXPECT_EQ(steps, (std::vector{InstallStep::Waiting, InstallStep::Waiting}));

  const auto sweep = sweep_interrupted_installs(bundle_);
  EXPECT_TRUE(sweep.removed.empty());
  EXPECT_TRUE(sweep.failures.empty());
  EXPECT_EQ(testing::read_bytes(its_own / "bin/quillory"), "unpacking");
  EXPECT_EQ(testing::snapshot(bundle_), before_);

  // Given up, the lock leaves nothing behind.
  held->release();
  fs::remove_all(its_own);
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});

  // Another user's installation holding their own lock file is waited for
  // too, though their file is never taken as this one's lock.
  const fs::path theirs = dir_ / ".Quillory.lock";
  testing::write_bytes(theirs, "");
  ::chown(theirs.c_str(), kNobody, kNobody);
  platform::UniqueFd their_hold(::open(theirs.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(their_hold.get(), LOCK_EX), 0);
  steps.clear();
  in_process = install(testing::release_archive());
  ASSERT_FALSE(in_process);
  EXPECT_EQ(in_process.error(), busy_with("nobody"));
  EXPECT_EQ(steps, std::vector{InstallStep::Waiting});
  their_hold.reset();
  fs::remove(theirs);

  // And with nobody in the way, the next install goes ahead.
  ASSERT_TRUE(install(testing::release_archive()));
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
}

// Something may lie where the lock file goes, left from when the folder
// was not root's alone: root's installation, in process or as the helper,
// takes over whatever no installation holds, never following or changing
// what it names, and refuses only a directory, which it leaves as it is.
TEST_F(UpdaterHelper, RootTakesOverWhateverLiesInTheLocksPlaceUnlessItIsHeld) {
  const fs::path lock = dir_ / ".Quillory.lock";
  const fs::path target = dir_ / "precious";
  const struct {
    std::string_view what;
    std::function<void()> arrange;
    bool taken_over;
  } cases[] = {
      {"a link to another file", [&] { fs::create_symlink(target, lock); }, true},
      {"a dangling link", [&] { fs::create_symlink(dir_ / "nowhere", lock); }, true},
      {"another user's file",
       [&] {
         testing::write_bytes(lock, "");
         ::chown(lock.c_str(), kNobody, kNobody);
       },
       true},
      {"a second name of another file", [&] { fs::create_hard_link(target, lock); }, true},
      {"a FIFO", [&] { ::mkfifo(lock.c_str(), 0600); }, true},
      {"a directory", [&] { fs::create_directory(lock); }, false},
  };
  const std::string refused = lock.string() +
                              ", owned by root, is not a regular file owned by root, so this update cannot make sure "
                              "it is the only one; remove it and try again; nothing was changed";
  for (const bool as_helper : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (as_helper ? ", the helper" : ", in process"));
      TearDown();
      SetUp();
      testing::write_bytes(target, "keep me", fs::perms(0600));
      c.arrange();
      const auto beside = testing::names_in(dir_);
      Status done;
      if (as_helper) {
        done = run_helper(hand_over(testing::release_archive(), "9.9.9"));
      } else if (auto installed = install(testing::release_archive()); !installed) {
        done = std::unexpected(installed.error());
      }
      EXPECT_EQ(testing::read_bytes(target), "keep me");
      EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
      if (c.taken_over) {
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
        EXPECT_EQ(testing::names_in(dir_), (std::vector<std::string>{"Quillory", "precious"}));
      } else {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), refused);
        EXPECT_EQ(testing::names_in(dir_), beside);
        EXPECT_EQ(testing::snapshot(bundle_), before_);
      }
    }
  }
}

}  // namespace
}  // namespace quillory::updater
