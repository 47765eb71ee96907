#include "platform/linux/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quillory::platform {
namespace {

using namespace std::chrono_literals;

// Holds a job on a worker until released.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// Notes on which thread it was destroyed, like the reply to a page that a
// dropped job holds.
struct Holding {
  explicit Holding(std::vector<std::thread::id>& destroyed, std::mutex& mutex) : destroyed(destroyed), mutex(mutex) {}
  ~Holding() {
    std::lock_guard lock(mutex);
    destroyed.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id>& destroyed;
  std::mutex& mutex;
};

TEST(WorkerPool, NoQueuedJobRunsOnceStopped) {
  // One worker busy with a request, two more jobs queued behind it (a second
  // update check, an install), and one spawned when the first ends (the
  // update lock passing on): after stop none of them may start.
  std::mutex mutex;
  std::vector<std::thread::id> destroyed;
  std::atomic<int> ran{0};
  auto gate = std::make_shared<Gate>();
  WorkerPool pool(1);

  pool.spawn([&pool, &ran, &mutex, &destroyed, gate] {
    gate->entered.set_value();
    gate->released.wait();
    // Destroying what this job's follower holds spawns yet another job.
    struct Passing {
      Passing(WorkerPool& pool, std::atomic<int>& ran, std::shared_ptr<Holding> holding)
          : pool(pool), ran(ran), holding(std::move(holding)) {}
      ~Passing() {
        pool.spawn([&ran = ran, holding = holding] { ++ran; });
      }
      WorkerPool& pool;
      std::atomic<int>& ran;
      std::shared_ptr<Holding> holding;
    };
    auto passing = std::make_shared<Passing>(pool, ran, std::make_shared<Holding>(destroyed, mutex));
    pool.spawn([&ran, passing] { ++ran; });
  });
  gate->entered.get_future().wait();
  for (int i = 0; i < 2; ++i) pool.spawn([&ran, holding = std::make_shared<Holding>(destroyed, mutex)] { ++ran; });

  pool.stop();
  gate->release.set_value();
  ASSERT_TRUE(pool.finish_within(10s));

  EXPECT_EQ(ran.load(), 0);
  pool.spawn([&ran] { ++ran; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), 0);
  // Every dropped job is gone, on the thread that finished the pool.
  std::lock_guard lock(mutex);
  EXPECT_EQ(destroyed, std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

TEST(WorkerPool, FinishingWaitsForARunningJobOnlyAsLongAsItIsTold) {
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> finished{false};
  {
    WorkerPool pool(2);
    pool.spawn([gate, &finished] {
      gate->entered.set_value();
      gate->released.wait();
      finished = true;
    });
    gate->entered.get_future().wait();
    pool.stop();
    EXPECT_FALSE(pool.finish_within(50ms));
    EXPECT_FALSE(finished.load());
    gate->release.set_value();
    EXPECT_TRUE(pool.finish_within(10s));
    EXPECT_TRUE(finished.load());
  }
}

}  // namespace
}  // namespace quillory::platform
