#pragma once

// Update coordination: the one lock that keeps release checks and
// installations from overlapping, and the idle test the background cycle
// waits for before it installs and restarts.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/window_layer.hpp"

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
// counts as no longer answering, and its windows as not visible.
bool is_idle(platform::App& app, std::chrono::milliseconds main_thread_timeout);

}  // namespace updater

}  // namespace quillory
