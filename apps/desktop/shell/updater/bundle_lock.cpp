#include "updater/bundle_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "updater/archive.hpp"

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

std::unexpected<LockRefusal> foreign_lock(const fs::path& path) {
  return refused(
      fmt::format("{} is not a regular file owned by {}, so this update cannot make sure it is the only "
                  "one; remove it and try again; nothing was changed",
                  path.string(), user_name(::geteuid())));
}

// What an attempt found: the lock, someone else holding it, or an answer.
enum class Attempt { Locked, Busy, Again };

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
      if (error == ELOOP) return foreign_lock(path);
      // Another user's lock, theirs alone to open: their installation runs.
      if (error != EACCES) return refused(fmt::format("{}: {}", path.string(), os_error_text(error)));
      attempt = Attempt::Busy;
    } else {
      struct stat held {};
      if (::fstat(file.get(), &held) != 0) {
        return refused(fmt::format("{}: {}", path.string(), os_error_text(errno)));
      }
      // Anything else, or a second name of some other file, would lock
      // nothing this bundle's installations agree on.
      if (!S_ISREG(held.st_mode) || held.st_nlink != 1) return foreign_lock(path);
      if (held.st_uid != ::geteuid()) {
        // Another user's file is never taken as this installation's lock;
        // while their installation holds it, this one waits for it to end.
        if (::flock(file.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return foreign_lock(path);
        attempt = Attempt::Busy;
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
        return refused(fmt::format("another update of {} is still under way; nothing was changed", bundle.string()),
                       false, true);
      }
      file.reset();
      std::this_thread::sleep_for(kPollInterval);
    }
  }
}

}  // namespace quillory::updater
