/*
 * Starts queued jobs in order of arrival on a fixed set of threads and shuts down in stages. spawn
 * feeds jobs_ and loop drains it, both under mutex_; stop moves the waiting jobs to dropped_,
 * which release_dropped empties later. Workers leave loop only once stopping_ is set, so
 * finish_within without a prior stop just runs into its timeout.
 */
#include "platform/linux/worker_pool.hpp"

#include <utility>

#include "platform/log.hpp"

namespace quillory::platform {

// Counted before any thread starts, so finish_within cannot see 0 while a worker is still starting
// up.
WorkerPool::WorkerPool(unsigned threads) : running_threads_(threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  release_dropped();
}

void WorkerPool::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      // Kept, not destroyed here: destroying a job may spawn another one
      // (a lock it holds passes to the next waiter), and this may be a
      // worker thread.
      dropped_.push_back(std::move(job));
      return;
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& job : jobs_) dropped_.push_back(std::move(job));
    jobs_.clear();
  }
  wake_.notify_all();
}

bool WorkerPool::finish_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool finished = false;
  {
    std::unique_lock lock(mutex_);
    finished = ended_.wait_until(lock, deadline, [this] { return running_threads_ == 0; });
  }
  if (finished) {
    // These joins are brief: each worker has already left its last job. After a timeout the
    // threads stay joinable for the destructor.
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  release_dropped();
  return finished;
}

void WorkerPool::release_dropped() {
  for (;;) {
    std::vector<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      if (dropped_.empty()) return;
      // Swapped out so the jobs are destroyed without the lock: a destructor that calls spawn
      // would otherwise deadlock on mutex_. What it spawns lands in dropped_, and the next round
      // takes it.
      dropped.swap(dropped_);
    }
    dropped.clear();
  }
}

void WorkerPool::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) {
        --running_threads_;
        ended_.notify_all();
        return;
      }
      // Moved into a local, so the job runs and is destroyed outside the lock.
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      // A job must never take the pool down with it.
      log::error("quillory_desktop_lib::runtime", "worker task failed: {}", e.what());
    }
  }
}

}  // namespace quillory::platform
