#pragma once

// Updates: the one lock that keeps release checks and installations from
// overlapping, the idle test the background cycle waits for before it
// installs and restarts, the background cycle itself and the two commands
// with which the Settings page checks and installs by hand.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_layer.hpp"
#include "updater/release.hpp"

namespace quillory {

// A mutual-exclusion lock over no data, handed to waiters first come, first
// served. Besides blocking, a waiter can ask to be called back once the lock
// is its own, so a queued update operation occupies no worker thread. Not
// re-entrant.
class AsyncLock {
 public:
  // Move-only proof of holding the lock; releasing it (or dropping it, on
  // any path) hands the lock to the next waiter.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns_lock() const { return lock_ != nullptr; }
    void release();
    // Keeps the lock held for the rest of the process: after an installed
    // update nothing may check or install again before the restart.
    void keep_until_exit() { lock_ = nullptr; }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_ = nullptr;
  };

  // Runs a job somewhere else (e.g. App::spawn).
  using Executor = std::function<void(std::function<void()>)>;

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Blocks the calling thread until the lock is its own.
  [[nodiscard]] Guard lock();
  // Never blocks. When the lock is free `then` runs at once on this thread;
  // otherwise it runs through `executor` once the lock passes to it. Should
  // the executor drop the job unrun, the lock passes on all the same.
  void lock_async(std::function<void(Guard)> then, Executor executor);
  [[nodiscard]] std::optional<Guard> try_lock();

  bool is_locked() const;
  std::size_t waiting() const;

 private:
  void unlock();

  mutable std::mutex mutex_;
  bool held_ = false;
  // Each waiter is told, outside the mutex, that the lock is now its own.
  std::deque<std::function<void()>> waiters_;
};

// Shared state registered at start-up in every build, with or without
// updates; every release check and installation runs holding `lock`.
struct UpdaterCoordinator {
  AsyncLock lock;
};

namespace updater {

// True only when no window of the application is visible, no capture is
// being taken, no capture session waits for a selection, no compose start is
// waiting for the popup page and no capture hand-over is pending. Meant for
// a worker thread: the window questions travel to the main thread. Never
// changes anything; a poisoned state slot counts as busy.
bool is_idle(platform::App& app);

// As above; a main thread that gives no answer within `main_thread_timeout`
// counts as busy: windows it could not report on may well be on screen.
bool is_idle(platform::App& app, std::chrono::milliseconds main_thread_timeout);

// The build's update key and endpoint, trimmed of white space at both ends.
// Updating exists only when both are non-empty.
struct BuildConstants {
  std::string public_key;
  std::string endpoint;
  bool enabled() const { return !public_key.empty() && !endpoint.empty(); }
};
BuildConstants trimmed_constants(std::string_view public_key, std::string_view endpoint);
// The values this build was configured with.
BuildConstants build_constants();

// The background cycle's pauses.
struct CycleDurations {
  std::chrono::milliseconds initial{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_poll{std::chrono::seconds(30)};
  std::chrono::milliseconds period{std::chrono::hours(6)};
  friend bool operator==(const CycleDurations&, const CycleDurations&) = default;
};
// "initial idle-poll period" in milliseconds, separated by blanks or commas.
std::optional<CycleDurations> parse_cycle_durations(std::string_view text);
// The standard pauses; test builds take QY_TEST_UPDATER_DELAYS instead when
// it is set and well formed.
CycleDurations cycle_durations();

// What the update operations call out to; tests put doubles in their place.
struct UpdateOperations {
  std::function<Result<std::optional<AvailableRelease>>(platform::App&, std::string_view endpoint)> check;
  // Download, verification and installation.
  std::function<InstallResult(const AvailableRelease&)> install;
  std::function<bool(platform::App&)> is_idle;
  // Whether restarting into the release's bundle, whose marker names
  // `marked`, would run a newer version than this process
  // (check_restart_runs_newer); the text says why not.
  std::function<Status(const AvailableRelease&, std::string_view marked)> restart_runs_newer;
};
UpdateOperations default_operations();

// Keeps the update lock for good and restarts into the bundle the release
// was installed into.
void restart_after_install(platform::App& app, const AvailableRelease& release, AsyncLock::Guard& guard);

// Removes, and logs, what an installation stopped halfway by a crash or a
// power cut left beside the bundle `executable` runs from.
void clear_interrupted_installs(const std::filesystem::path& executable);

// Starts the background update cycle on the worker pool when the build
// carries a key and an endpoint; returns at once.
void start(platform::App& app);
void start(platform::App& app, const BuildConstants& constants, UpdateOperations operations, CycleDurations durations);

struct UpdateCheckResult {
  // Installed: the bundle already holds `version`, the offered release or a
  // newer one, which another install put there; only a restart is missing.
  enum class Kind { Disabled, UpToDate, Available, Installed } kind = Kind::Disabled;
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // in the text form of format_release_date
};
// Compact JSON, "status" first and the other keys in their fixed order;
// "installed" carries "currentVersion" and "version".
std::string to_json(const UpdateCheckResult& result);

// Both commands finish through their callback, on a worker thread or (when
// the build has no updates) at once on the caller's. A successful install
// restarts the application and never calls back; so does an install of a
// release the bundle already holds, with nothing downloaded.
void check_for_updates(platform::App& app, std::function<void(Result<UpdateCheckResult>)> done);
void check_for_updates(platform::App& app, const BuildConstants& constants, const UpdateOperations& operations,
                       std::function<void(Result<UpdateCheckResult>)> done);
void install_available_update(platform::App& app, std::function<void(std::string error)> failed);
void install_available_update(platform::App& app, const BuildConstants& constants, const UpdateOperations& operations,
                              std::function<void(std::string error)> failed);

}  // namespace updater

}  // namespace quillory
