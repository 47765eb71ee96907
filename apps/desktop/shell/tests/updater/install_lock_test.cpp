// One installation of a bundle at a time, and none blocked for ever: a lock
// file that no installation holds never stands for one. Root's, left by an
// installation as root that was stopped, goes to the administrator's
// installation, which takes over any lock nobody holds and sweeps; a user's
// installation refuses another user's at once, naming it, its owner and the
// way out; a live one is waited for.
// And nothing is unpacked or asked for once another installation has put
// the release in place. The installing user is nobody, in a child process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/unique_fd.hpp"
#include "tests/support/test_support.hpp"
#include "tests/updater/support.hpp"
#include "updater/archive.hpp"
#include "updater/helper.hpp"
#include "updater/install.hpp"

namespace quillory::updater {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// A second throwaway account, with no name on most systems.
constexpr uid_t kOtherUser = 65533;

class UpdaterInstallLock : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_test_dir("updater-install-lock");
    fs::permissions(dir_, fs::perms(0755));
    bundle_ = dir_ / "Quillory";
    lock_ = dir_ / ".Quillory.lock";
    testing::write_bytes(bundle_ / "bin/quillory", testing::program("old build"), fs::perms(0755));
    testing::write_bytes(bundle_ / "bin" / kInstallHelper, testing::program("old helper"), fs::perms(0755));
    testing::write_bytes(bundle_ / kBundleMarker, "com.quillory.app 0.1.4\n" + std::string(testing::kReleaseContents));
    keys_dir_ = testing::fresh_test_dir("updater-install-lock-keys");
    keys_ = testing::MinisignKeys::make(keys_dir_);
    archive_ = testing::release_archive().bytes();
  }
  void TearDown() override {
    (void)remove_tree(dir_);
    (void)remove_tree(keys_dir_);
  }

  // The bundle as a user unpacks it into a folder of their own; another
  // user's lock there was left from when the folder was not theirs alone.
  void give_bundle_and_folder_to_nobody() {
    ::chown(dir_.c_str(), kNobody, kNobody);
    ::chown(bundle_.c_str(), kNobody, kNobody);
    for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
      ::lchown(entry.path().c_str(), kNobody, kNobody);
    }
  }

  void make_lock(uid_t owner, mode_t mode) {
    testing::write_bytes(lock_, "");
    ::chown(lock_.c_str(), owner, owner);
    ::chmod(lock_.c_str(), mode);
  }

  // What nobody's app does: "privileged" when it hands over to pkexec,
  // "installed" or "refused: <text>", with " after waiting" when it waited.
  // With `locks_hidden`, /proc/locks cannot be read, as on a hardened mount.
  std::string install_as_nobody(bool locks_hidden = false) {
    const fs::path unreadable = dir_ / "unreadable";
    if (locks_hidden) testing::write_bytes(unreadable, "", fs::perms::none);
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      if (locks_hidden &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount(unreadable.c_str(), "/proc/locks", nullptr, MS_BIND, nullptr) != 0)) {
        const std::string said = "cannot hide /proc/locks: " + os_error_text(errno);
        (void)!::write(fds[1], said.data(), said.size());
        ::_exit(98);
      }
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
      std::string outcome;
      bool waited = false;
      InstallSeams seams = system_install_seams();
      seams.lock_wait = std::chrono::milliseconds(300);
      seams.reached = [&](InstallStep step) { waited = waited || step == InstallStep::Waiting; };
      seams.run = [&](const std::vector<std::string>&) -> std::optional<HelperOutcome> {
        outcome = "privileged";
        return HelperOutcome{0, ""};
      };
      auto done = install_bundle({archive_, "signature", "9.9.9", "0.1.4"}, bundle_, seams);
      if (!done) {
        outcome = "refused: " + done.error();
      } else if (outcome.empty()) {
        outcome = "installed";
      }
      if (waited) outcome += " after waiting";
      (void)!::write(fds[1], outcome.data(), outcome.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (locks_hidden) fs::remove(unreadable);
    return said;
  }

  // The administrator's installation, as pkexec runs the bundle's helper.
  Status run_helper_as_root() {
    const fs::path handover = dir_ / "handover";
    const std::string archive = testing::as_string(archive_);
    testing::write_bytes(handover / "release.tar.gz", archive);
    testing::write_bytes(handover / "release.tar.gz.sig", keys_.sign(archive));
    const std::vector<std::string> args{(handover / "release.tar.gz").string(),
                                        (handover / "release.tar.gz.sig").string(), "9.9.9"};
    auto done = run_install_helper(bundle_ / "bin" / kInstallHelper, args, keys_.public_key());
    fs::remove_all(handover);
    return done;
  }

  fs::path dir_;
  fs::path bundle_;
  fs::path lock_;
  fs::path keys_dir_;
  testing::MinisignKeys keys_;
  std::vector<unsigned char> archive_;
};

TEST_F(UpdaterInstallLock, ALockNoInstallationHoldsNeverBlocksTheNextAndALiveOneIsWaitedFor) {
  auto busy = [&](std::string_view owner) {
    return "refused: another update of " + bundle_.string() + " is still under way (it holds " + lock_.string() +
           ", owned by " + std::string(owner) + "); try again once it has finished; nothing was changed after waiting";
  };
  auto abandoned = [&](std::string_view owner, std::string_view ask) {
    return "refused: " + lock_.string() + " belongs to " + std::string(owner) +
           " and no update holds it, so this update cannot make sure it is the only one; " + std::string(ask) +
           " to remove it, or move Quillory to a folder of its own; nothing was changed";
  };
  const std::string other = "user " + std::to_string(kOtherUser);
  const struct {
    std::string_view what;
    bool nobodys;  // the bundle and its folder nobody's; else root's
    uid_t owner;
    mode_t mode;
    bool held;
    std::string expected;
    bool locks_hidden = false;  // /proc/locks cannot be read
  } cases[] = {
      {"root's, left by a stopped install beside root's bundle", false, 0, 0600, false, "privileged"},
      {"root's, held by a running install beside root's bundle", false, 0, 0600, true, busy("root")},
      // Not knowing whether it is held is not its being held: the helper,
      // as root, can open it and see.
      {"root's, left by a stopped install, where the kernel's list of locks cannot be read", false, 0, 0600, false,
       "privileged", true},
      {"root's, held by a running install, where the kernel's list of locks cannot be read", false, 0, 0600, true,
       "privileged", true},
      {"root's beside nobody's bundle", true, 0, 0600, false, abandoned("root", "ask an administrator")},
      {"another user's, planted where only they can read it", true, kOtherUser, 0600, false,
       abandoned(other, "ask " + other + " or an administrator")},
      {"another user's, planted where everyone can read it", true, kOtherUser, 0644, false,
       abandoned(other, "ask " + other + " or an administrator")},
      {"another user's, held by their running install", true, kOtherUser, 0600, true, busy(other)},
      {"nobody's own, left by a crash", true, kNobody, 0600, false, "installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    TearDown();
    SetUp();
    if (c.nobodys) give_bundle_and_folder_to_nobody();
    make_lock(c.owner, c.mode);
    platform::UniqueFd holder;
    if (c.held) {
      holder = platform::UniqueFd(::open(lock_.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    }
    const auto before = testing::snapshot(bundle_);
    EXPECT_EQ(install_as_nobody(c.locks_hidden), c.expected);
    if (c.expected == "installed") {
      EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
      EXPECT_FALSE(fs::exists(fs::symlink_status(lock_)));
    } else {
      EXPECT_EQ(testing::snapshot(bundle_), before);
      EXPECT_TRUE(fs::exists(fs::symlink_status(lock_)));
    }
  }
}

// The administrator's installation takes over root's lock that a stopped
// installation left, sweeps what it left beside the bundle and installs.
TEST_F(UpdaterInstallLock, TheAdministratorsInstallTakesOverALockAStoppedOneLeftAndSweeps) {
  make_lock(0, 0600);
  const fs::path left = dir_ / ".Quillory.update-a1B2c3";
  testing::write_bytes(left / "bin/quillory", "half unpacked");
  ASSERT_EQ(install_as_nobody(), "privileged");
  auto done = run_helper_as_root();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
}

// A user's installation never takes anything but a lock file of its own
// for its lock: whatever else lies in its place is refused, never followed
// and left as it is; only the administrator's installation takes it over.
TEST_F(UpdaterInstallLock, AnythingButALockFileIsRefusedAndLeftToTheAdministrator) {
  const fs::path target = dir_ / "precious";
  const struct {
    std::string_view what;
    std::function<void()> arrange;
  } cases[] = {
      {"a link to another file", [&] { fs::create_symlink(target, lock_); }},
      {"a dangling link", [&] { fs::create_symlink(dir_ / "nowhere", lock_); }},
      {"a second name of another file", [&] { fs::create_hard_link(target, lock_); }},
      {"a FIFO", [&] { ::mkfifo(lock_.c_str(), 0600); }},
      {"a directory", [&] { fs::create_directory(lock_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    TearDown();
    SetUp();
    give_bundle_and_folder_to_nobody();
    testing::write_bytes(target, "keep me", fs::perms(0600));
    c.arrange();
    const auto beside = testing::names_in(dir_);
    const auto before = testing::snapshot(bundle_);
    EXPECT_EQ(install_as_nobody(),
              "refused: " + lock_.string() +
                  ", owned by root, is not a regular file owned by nobody, so this update cannot make sure it is the "
                  "only one; ask an administrator to remove it, or move Quillory to a folder of its own; nothing was "
                  "changed");
    EXPECT_EQ(testing::names_in(dir_), beside);
    EXPECT_EQ(testing::read_bytes(target), "keep me");
    EXPECT_EQ(testing::snapshot(bundle_), before);
  }
}

// Beside root's bundle in root's folder, the administrator's installation
// takes over a lock that no installation holds, whoever's it is.
TEST_F(UpdaterInstallLock, TheAdministratorsInstallTakesOverALockNobodyHoldsWhoeverLeftIt) {
  for (const uid_t owner : {kNobody, kOtherUser}) {
    SCOPED_TRACE(owner);
    TearDown();
    SetUp();
    make_lock(owner, 0600);
    auto done = run_helper_as_root();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
    EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
  }
}

// Another installation put the release (or a newer one) in place while
// this one downloaded it, or while the administrator prompt was up: no
// unpacking, no prompt, and the outcome names what the bundle holds.
TEST_F(UpdaterInstallLock, NothingIsUnpackedOrAskedForOnceAnotherInstallPutTheReleaseInPlace) {
  const std::string newer = "com.quillory.app 10.0.0\n" + std::string(testing::kReleaseContents);
  // What the other installation leaves: its marker and the program that runs it.
  auto put_newer_in_place = [&] {
    testing::write_bytes(bundle_ / kBundleMarker, newer);
    testing::write_bytes(bundle_ / "bin/quillory", testing::released_program("newer", "10.0.0"), fs::perms(0755));
  };
  const struct {
    std::string_view what;
    bool privileged;                      // the user may not replace the bundle
    std::function<void()> before_locked;  // what the other installation did first
    std::function<void()> during_prompt;
    std::optional<std::string> expected;
  } cases[] = {
      {"in place before the lock", false, put_newer_in_place, {}, "10.0.0"},
      {"in place before the prompt", true, put_newer_in_place, {}, "10.0.0"},
      {"in place during the prompt", true, {}, put_newer_in_place, "10.0.0"},
      // A label its program does not live up to holds nothing to restart into.
      {"a newer marker over a program that says no version",
       false,
       [&] { testing::write_bytes(bundle_ / kBundleMarker, newer); },
       {},
       std::nullopt},
      {"a newer marker over an older program",
       false,
       [&] {
         testing::write_bytes(bundle_ / kBundleMarker, newer);
         testing::write_bytes(bundle_ / "bin/quillory", testing::released_program("old build", "0.1.4"));
       },
       {},
       std::nullopt},
      {"an older one in place",
       false,
       [&] {
         testing::write_bytes(bundle_ / kBundleMarker,
                              "com.quillory.app 9.0.0\n" + std::string(testing::kReleaseContents));
       },
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    TearDown();
    SetUp();
    if (c.before_locked) c.before_locked();
    const auto before = testing::snapshot(bundle_);
    int prompts = 0;
    InstallSeams seams = system_install_seams();
    if (c.privileged) {
      seams.make_temp_dir = [&](const fs::path& pattern) -> std::expected<fs::path, int> {
        if (pattern.parent_path() == dir_) return std::unexpected(EACCES);
        return system_install_seams().make_temp_dir(pattern);
      };
    }
    seams.run = [&](const std::vector<std::string>&) -> std::optional<HelperOutcome> {
      ++prompts;
      if (c.during_prompt) c.during_prompt();
      return HelperOutcome{1, "the archive's version 9.9.9 is not newer than the running version 10.0.0\n"};
    };
    auto done = install_bundle({archive_, "signature", "9.9.9", "0.1.4"}, bundle_, seams);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->already_installed, c.expected);
    if (c.expected) {
      EXPECT_EQ(prompts, c.during_prompt ? 1 : 0);
      if (!c.during_prompt) {
        EXPECT_EQ(testing::snapshot(bundle_), before);
      }
    } else {
      EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
    }
    EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Quillory"});
  }
}

}  // namespace
}  // namespace quillory::updater
