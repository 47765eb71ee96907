#pragma once

// One installation per bundle at a time, across processes and users. Two
// installations of one bundle would sweep, unpack and swap beside each
// other, and the second one's sweep could remove the first one's new bundle
// in the middle of its swap. The lock is an exclusive flock on the file
// .<bundle name>.lock beside the bundle, made by the user installing (root,
// when the install helper runs), opened without following a link and
// refused when it is anything but a regular file of that user's. It exists
// only while an installation holds it: the holder removes it before giving
// it up, and whoever then gets a lock on a file no longer there tries again.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/unique_fd.hpp"

namespace quillory::updater {

// How long an installation waits for another one of the same bundle.
inline constexpr std::chrono::seconds kBundleLockWait{120};

struct LockRefusal {
  std::string text;
  // This user may not make the lock file beside the bundle, or root's lock
  // file, held by nobody, lies beside a bundle that only root may replace
  // (left by an installation as root that was stopped): only an
  // installation with administrator rights can go on.
  bool needs_privileges = false;
  // Another installation held it for the whole wait.
  bool busy = false;
};

class BundleLock {
 public:
  BundleLock(BundleLock&&) noexcept = default;
  BundleLock& operator=(BundleLock&&) = delete;
  ~BundleLock() { release(); }

  // Removes the lock file and gives the lock up; nothing when already done.
  void release();

 private:
  friend std::expected<BundleLock, LockRefusal> lock_bundle(const std::filesystem::path&, std::chrono::milliseconds,
                                                            const std::function<void()>&);
  BundleLock(platform::UniqueFd dir, std::string name, platform::UniqueFd file)
      : dir_(std::move(dir)), name_(std::move(name)), file_(std::move(file)) {}

  platform::UniqueFd dir_;
  std::string name_;
  platform::UniqueFd file_;
};

// The lock file of `bundle`: .<bundle name>.lock beside it.
std::filesystem::path bundle_lock_path(const std::filesystem::path& bundle);

// Takes the lock of `bundle`, waiting up to `wait` while another
// installation holds it; `waiting` is told once when one does. Another
// user's lock file that no installation holds is refused at once, naming
// its owner and the way out (but root's, see needs_privileges).
std::expected<BundleLock, LockRefusal> lock_bundle(const std::filesystem::path& bundle, std::chrono::milliseconds wait,
                                                   const std::function<void()>& waiting = {});

}  // namespace quillory::updater
