#pragma once

// A small fixed pool for work that must leave the main thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillory::platform {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  // Stops the pool and waits for the jobs still running, however long.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on a worker; once the pool has stopped it is dropped unrun.
  void spawn(std::function<void()> job);
  // From now on no job starts: those waiting are dropped unrun, and so is
  // every job spawned later. Jobs already running go on.
  void stop();
  // After stop: waits up to `timeout` for the running jobs to end, and
  // destroys the dropped jobs on the calling thread (not on a worker, since
  // what they hold may belong to the caller's thread). True when no job
  // runs any more.
  bool finish_within(std::chrono::milliseconds timeout);

 private:
  void loop();
  // Destroys the dropped jobs, and those that destroying them spawns.
  void release_dropped();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::function<void()>> dropped_;
  bool stopping_ = false;
  unsigned running_threads_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace quillory::platform
