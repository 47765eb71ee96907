#include "updater.hpp"

#include <utility>

#include "state.hpp"

namespace quillory {

AsyncLock::Guard::Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncLock::Guard::release() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->unlock();
}

AsyncLock::Guard AsyncLock::lock() {
  struct Grant {
    std::mutex mutex;
    std::condition_variable granted;
    bool ours = false;
  };
  auto grant = std::make_shared<Grant>();
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      return Guard(this);
    }
    waiters_.push_back([grant] {
      std::lock_guard lock(grant->mutex);
      grant->ours = true;
      grant->granted.notify_one();
    });
  }
  std::unique_lock lock(grant->mutex);
  grant->granted.wait(lock, [&] { return grant->ours; });
  return Guard(this);
}

void AsyncLock::lock_async(std::function<void(Guard)> then, Executor executor) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiters_.push_back([this, then = std::move(then), executor = std::move(executor)] {
        // The guard rides along with the job, so a job that is dropped unrun
        // still releases the lock.
        auto guard = std::make_shared<Guard>();
        *guard = Guard(this);
        executor([then, guard] { then(std::move(*guard)); });
      });
      return;
    }
    held_ = true;
  }
  then(Guard(this));
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

bool AsyncLock::is_locked() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t AsyncLock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncLock::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock stays held: it passes straight to the first waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

namespace updater {

namespace {

// How long a worker waits for the main thread to answer the window
// questions before it takes the event loop for gone.
constexpr std::chrono::seconds kMainThreadTimeout{10};

bool any_window_visible_here(platform::App& app) {
  for (platform::Window* window : app.windows()) {
    // A window whose visibility cannot be read counts as not visible.
    if (auto visible = window->is_visible(); visible && *visible) return true;
  }
  return false;
}

bool any_window_visible(platform::App& app, std::chrono::milliseconds timeout) {
  if (app.on_main_thread()) return any_window_visible_here(app);

  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<bool> visible;
  };
  auto answer = std::make_shared<Answer>();
  app.post_main([&app, answer] {
    bool visible = any_window_visible_here(app);
    std::lock_guard lock(answer->mutex);
    answer->visible = visible;
    answer->ready.notify_one();
  });
  std::unique_lock lock(answer->mutex);
  answer->ready.wait_for(lock, timeout, [&] { return answer->visible.has_value(); });
  return answer->visible.value_or(false);
}

}  // namespace

bool is_idle(platform::App& app) { return is_idle(app, kMainThreadTimeout); }

bool is_idle(platform::App& app, std::chrono::milliseconds main_thread_timeout) {
  // Every window question is answered before the first state lock is
  // taken, so no lock is ever held while waiting for the main thread.
  if (any_window_visible(app, main_thread_timeout)) return false;

  auto state = app.state<AppState>();
  if (!state) return false;  // nothing to judge by: busy is the safe answer
  if (state->capture_in_flight.load()) return false;
  {
    auto session = state->capture_session.lock();
    if (session.poisoned() || (*session && (*session)->selecting)) return false;
  }
  {
    auto count = state->compose_start_count.lock();
    if (count.poisoned() || *count != 0) return false;
  }
  auto pending = state->pending_capture.lock();
  return !pending.poisoned() && !pending->has_value();
}

}  // namespace updater

}  // namespace quillory
