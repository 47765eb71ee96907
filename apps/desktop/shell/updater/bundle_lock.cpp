#include "updater/bundle_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "updater/archive.hpp"
#include "updater/bundle.hpp"

namespace quillory::updater {

namespace {

namespace fs = std::filesystem;
using Fd = platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{100};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string user_name(uid_t uid) {
  if (uid == 0) return "root";
  if (const passwd* account = ::getpwuid(uid); account != nullptr && account->pw_name != nullptr) {
    return account->pw_name;
  }
  return fmt::format("user {}", uid);
}

std::unexpected<LockRefusal> refused(std::string text, bool needs_privileges = false, bool busy = false) {
  return std::unexpected(LockRefusal{std::move(text), needs_privileges, busy});
}

// What the installing user can do about a lock file in the way.
std::string way_out(uid_t owner) {
  if (owner == ::geteuid()) return "remove it and try again";
  if (owner == 0) return "ask an administrator to remove it, or move Quillory to a folder of its own";
  return fmt::format("ask {} or an administrator to remove it, or move Quillory to a folder of its own",
                     user_name(owner));
}

std::unexpected<LockRefusal> foreign_lock(const fs::path& path, uid_t owner) {
  return refused(
      fmt::format("{}, owned by {}, is not a regular file owned by {}, so this update cannot make sure it is the "
                  "only one; {}; nothing was changed",
                  path.string(), user_name(owner), user_name(::geteuid()), way_out(owner)));
}

// Another user's lock file that no installation holds: planted, or left by
// an installation that ended without removing it. Never this
// installation's lock, and no wait makes it go away.
std::unexpected<LockRefusal> abandoned_lock(const fs::path& path, uid_t owner) {
  return refused(
      fmt::format("{} belongs to {} and no update holds it, so this update cannot make sure it is the "
                  "only one; {}; nothing was changed",
                  path.string(), user_name(owner), way_out(owner)));
}

// Whether any process holds a lock on the file `info` describes, as
// /proc/locks lists them (for a file this user may not open); nothing when
// the list cannot be read.
std::optional<bool> locked_by_anyone(const struct stat& info) {
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  const std::string wanted = fmt::format("{:02x}:{:02x}:{}", major(info.st_dev), minor(info.st_dev), info.st_ino);
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      if (field == wanted) return true;
    }
  }
  return locks.eof() ? std::optional<bool>(false) : std::nullopt;
}

// What an attempt found: the lock, someone else holding it, or an answer.
enum class Attempt { Locked, Busy, Again };

// Another user's lock file, `held` or not by a running installation, or
// nothing when that cannot be told (/proc/locks unreadable). A live one is
// waited for. Root's, left by an installation as root that ended (killed at
// shut-down, say) beside a bundle only root may replace, is for the
// administrator's installation to take over, and so is root's that may or
// may not be held: as root, the helper opens it and sees; any other is
// refused at once, naming its owner and the way out.
std::expected<Attempt, LockRefusal> judge_others_lock(const fs::path& bundle, const fs::path& path, uid_t owner,
                                                      std::optional<bool> held) {
  if (held == true) return Attempt::Busy;
  if (owner == 0 && check_root_owned(bundle)) {
    return std::unexpected(
        LockRefusal{fmt::format("{} belongs to root and {}; an administrator's update takes it over", path.string(),
                                held ? "no update holds it" : "this user cannot tell whether an update holds it"),
                    true, false});
  }
  // Not known to be unheld: waited for, as a live one.
  if (!held) return Attempt::Busy;
  return abandoned_lock(path, owner);
}

// Root's installation takes over a lock file nobody holds, whoever left it
// and whatever it is (a directory aside): beside a bundle whose folder root
// alone may change, no one else put it there, and no one else may keep
// root's installation from it. Removes the name only while it still names
// what was looked at; true when it is gone.
bool take_over(int dir, const std::string& name, const struct stat& found) {
  if (::geteuid() != 0) return false;
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!same_file(found, named) || S_ISDIR(named.st_mode)) return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace

void BundleLock::release() {
  if (!file_) return;
  // Only the holder removes the file, and only while it still names the
  // file locked: a waiter that then gets the lock sees it gone and retries.
  struct stat held {};
  struct stat named {};
  if (::fstat(file_.get(), &held) == 0 && ::fstatat(dir_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(held, named)) {
    (void)::unlinkat(dir_.get(), name_.c_str(), 0);
  }
  file_.reset();
  dir_.reset();
}

fs::path bundle_lock_path(const fs::path& bundle) {
  return bundle.parent_path() / fmt::format(".{}.lock", bundle.filename().string());
}

std::expected<BundleLock, LockRefusal> lock_bundle(const fs::path& bundle, std::chrono::milliseconds wait,
                                                   const std::function<void()>& waiting) {
  const fs::path path = bundle_lock_path(bundle);
  const std::string name = path.filename().string();
  Fd dir(::open(bundle.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return refused(fmt::format("{}: {}", bundle.parent_path().string(), os_error_text(errno)));

  const auto deadline = Clock::now() + wait;
  bool told = false;
  for (;;) {
    // Never through a link, and never held up by a FIFO in its place.
    constexpr int kOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd file(::openat(dir.get(), name.c_str(), kOpen));
    Attempt attempt = Attempt::Again;
    if (!file && errno == ENOENT) {
      file = Fd(::openat(dir.get(), name.c_str(), kOpen | O_CREAT | O_EXCL, 0600));
      if (!file) {
        const int error = errno;
        if (error == EEXIST) continue;  // another installation made it first
        if (error == EACCES || error == EPERM) {
          return refused(fmt::format("{}: {}", path.string(), os_error_text(error)), true);
        }
        return refused(fmt::format("{}: {}", path.string(), os_error_text(error)));
      }
    }
    if (!file) {
      const int error = errno;
      struct stat named {};
      if (error != ELOOP && error != EACCES) {
        return refused(fmt::format("{}: {}", path.string(), os_error_text(error)));
      }
      if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed by its holder meanwhile
        return refused(fmt::format("{}: {}", path.string(), os_error_text(errno)));
      }
      if (error == ELOOP || !S_ISREG(named.st_mode) || named.st_nlink > 1) {
        if (take_over(dir.get(), name, named)) continue;
        return foreign_lock(path, named.st_uid);
      }
      // Another user's lock, theirs alone to open: whether an installation
      // of theirs holds it, the kernel's list of locks tells.
      auto judged = judge_others_lock(bundle, path, named.st_uid, locked_by_anyone(named));
      if (!judged) return std::unexpected(std::move(judged.error()));
      attempt = *judged;
    } else {
      struct stat held {};
      if (::fstat(file.get(), &held) != 0) {
        return refused(fmt::format("{}: {}", path.string(), os_error_text(errno)));
      }
      // Removed by its holder between the open and now: try again.
      if (held.st_nlink == 0) continue;
      // Anything else, or a second name of some other file, would lock
      // nothing this bundle's installations agree on.
      if (!S_ISREG(held.st_mode) || held.st_nlink != 1) {
        file.reset();
        if (take_over(dir.get(), name, held)) continue;
        return foreign_lock(path, held.st_uid);
      }
      if (held.st_uid != ::geteuid()) {
        // Another user's file is never taken as this installation's lock;
        // while their installation holds it, this one waits for it to end.
        const bool in_use = ::flock(file.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (!in_use) {
          file.reset();
          if (take_over(dir.get(), name, held)) continue;
        }
        auto judged = judge_others_lock(bundle, path, held.st_uid, in_use);
        if (!judged) return std::unexpected(std::move(judged.error()));
        attempt = *judged;
      } else if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
        struct stat named {};
        if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
          attempt = Attempt::Locked;
        }
      } else if (errno == EWOULDBLOCK || errno == EINTR) {
        attempt = Attempt::Busy;
      } else {
        return refused(fmt::format("{}: {}", path.string(), os_error_text(errno)));
      }
    }
    if (attempt == Attempt::Locked) return BundleLock(std::move(dir), name, std::move(file));
    if (attempt == Attempt::Busy) {
      if (!told && waiting) waiting();
      told = true;
      if (Clock::now() >= deadline) {
        struct stat named {};
        const std::string holder = ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
                                       ? fmt::format("{}, owned by {}", path.string(), user_name(named.st_uid))
                                       : path.string();
        return refused(fmt::format("another update of {} is still under way (it holds {}); try again once it has "
                                   "finished; nothing was changed",
                                   bundle.string(), holder),
                       false, true);
      }
      file.reset();
      std::this_thread::sleep_for(kPollInterval);
    }
  }
}

}  // namespace quillory::updater
