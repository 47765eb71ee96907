/*
 * Checks when an update may restart the app, and how the lock shared by updater work is passed on.
 * The idle tests build a fake application with hidden windows and a registered state, change one
 * thing, and ask updater::is_idle for its verdict, with doubt about the state or a late answer
 * counting as busy. Window visibility is read on the main thread, so a call from a worker returns
 * only when the test pumps that thread or the time limit ends. The lock tests queue callbacks and
 * a blocked thread behind a held AsyncLock and follow the guard from holder to holder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_app.hpp"
#include "state.hpp"
#include "updater.hpp"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeApp;

// The test and the app share one AppState through the shared_ptr, so what a test changes through
// state_ after construction is what is_idle sees. All windows start hidden, which makes the
// untouched fixture idle.
class IdleTest : public ::testing::Test {
 protected:
  IdleTest() {
    for (const char* label :
         {"settings", "onboarding", "history", "feedback", "report-issue", "popup", "compose-history", "overlay"}) {
      app_.add_window(label);
    }
    app_.manage(state_);
  }

  FakeApp app_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

// Only the selecting flag differs between the cases; the other fields keep their defaults.
CaptureSession session(bool selecting) {
  CaptureSession s;
  s.selecting = selecting;
  return s;
}

// One row of the table: arrange changes a fresh fixture, and idle is the verdict expected
// afterwards. The name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct BusyCase {
  const char* name;
  std::function<void(FakeApp&, AppState&)> arrange;
  bool idle;
};

class IdleCases : public IdleTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(IdleCases, JudgesTheApplicationState) {
  GetParam().arrange(app_, *state_);
  EXPECT_EQ(updater::is_idle(app_), GetParam().idle);
}

INSTANTIATE_TEST_SUITE_P(
    Updater, IdleCases,
    ::testing::Values(BusyCase{"nothing_going_on", [](FakeApp&, AppState&) {}, true},
                      BusyCase{"settings_visible",
                               [](FakeApp& app, AppState&) { app.fake_window("settings")->set_visible(true); }, false},
                      BusyCase{"overlay_visible",
                               [](FakeApp& app, AppState&) { app.fake_window("overlay")->set_visible(true); }, false},
                      BusyCase{"window_shown_then_hidden",
                               [](FakeApp& app, AppState&) {
                                 (void)app.fake_window("history")->show();
                                 (void)app.fake_window("history")->hide();
                               },
                               true},
                      BusyCase{"unreadable_window_counts_as_hidden",
                               [](FakeApp& app, AppState&) {
                                 // The window is made visible before its query is set to fail.
                                 // Were it hidden, the case would expect idle either way and would
                                 // not show how a failed query counts.
                                 app.fake_window("popup")->set_visible(true);
                                 app.fake_window("popup")->fail("is_visible", "window is gone");
                               },
                               true},
                      BusyCase{"capture_being_taken", [](FakeApp&, AppState& s) { s.capture_in_flight = true; }, false},
                      BusyCase{"overlay_waiting_for_a_selection",
                               [](FakeApp&, AppState& s) { *s.capture_session.lock() = session(true); }, false},
                      BusyCase{"finished_session_left_behind",
                               [](FakeApp&, AppState& s) { *s.capture_session.lock() = session(false); }, true},
                      BusyCase{"compose_start_not_taken", [](FakeApp&, AppState& s) { s.add_compose_start(); }, false},
                      BusyCase{"compose_start_taken",
                               [](FakeApp&, AppState& s) {
                                 s.add_compose_start();
                                 (void)s.take_compose_start();
                               },
                               true},
                      BusyCase{"hand_over_queued",
                               [](FakeApp&, AppState& s) { s.queue_capture_ready(false, {}, {}, 1.0, 1); }, false},
                      BusyCase{"hand_over_taken_not_revealed",
                               [](FakeApp&, AppState& s) {
                                 // Taking the hand-over is only half of it: the app stays busy
                                 // until the reveal is taken too, as the next case does.
                                 s.queue_capture_ready(false, {}, {}, 1.0, 1);
                                 (void)s.take_capture_ready();
                               },
                               false},
                      BusyCase{"hand_over_revealed",
                               [](FakeApp&, AppState& s) {
                                 s.queue_capture_ready(false, {}, {}, 1.0, 1);
                                 (void)s.take_capture_ready();
                                 (void)s.take_capture_reveal();
                               },
                               true},
                      BusyCase{"poisoned_session_slot",
                               [](FakeApp&, AppState& s) {
                                 // The guard is a named local inside the try block, so it is still
                                 // held when the exception is thrown and is destroyed by the
                                 // unwinding, which poisons the slot. A temporary guard would be
                                 // gone before the throw and leave the slot usable.
                                 try {
                                   auto guard = s.capture_session.lock();
                                   throw std::runtime_error("encode failed");
                                 } catch (const std::runtime_error&) {
                                 }
                               },
                               false},
                      BusyCase{"poisoned_compose_slot",
                               [](FakeApp&, AppState& s) {
                                 // The other slots are left untouched in this case and the next,
                                 // so each poisoned slot must be enough on its own to mean busy.
                                 try {
                                   auto guard = s.compose_start_count.lock();
                                   throw std::runtime_error("failed");
                                 } catch (const std::runtime_error&) {
                                 }
                               },
                               false},
                      BusyCase{"poisoned_hand_over_slot",
                               [](FakeApp&, AppState& s) {
                                 try {
                                   auto guard = s.pending_capture.lock();
                                   throw std::runtime_error("failed");
                                 } catch (const std::runtime_error&) {
                                 }
                               },
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdleTest, StopsAskingAtTheFirstVisibleWindow) {
  // This label sorts before the other seven, so its window is the first one asked.
  app_.fake_window("compose-history")->set_visible(true);
  EXPECT_FALSE(updater::is_idle(app_));
  // Windows are asked in label order here; the ones after the visible one are left alone.
  auto asked = [&](const char* label) {
    // The list is kept in a local so that begin and end belong to the same container.
    auto calls = app_.fake_window(label)->calls();
    return std::count(calls.begin(), calls.end(), "is_visible");
  };
  EXPECT_EQ(asked("compose-history"), 1);
  // This label sorts last, so a count of zero shows that the search ended early.
  EXPECT_EQ(asked("settings"), 0);
}

TEST_F(IdleTest, AWorkerThreadAsksTheMainThreadAboutWindows) {
  app_.fake_window("feedback")->set_visible(true);
  // The async policy is needed: a deferred task would not start until get(), and wait_for would
  // never report it ready.
  auto answer = std::async(std::launch::async, [&] { return updater::is_idle(app_); });
  // The answer needs the main thread: nothing comes back until it runs.
  ASSERT_TRUE(app_.run_main_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }, 10s));
  EXPECT_FALSE(answer.get());

  // The first worker has finished by now, so the window changes while no one is asking about it.
  app_.fake_window("feedback")->set_visible(false);
  answer = std::async(std::launch::async, [&] { return updater::is_idle(app_); });
  ASSERT_TRUE(app_.run_main_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }, 10s));
  EXPECT_TRUE(answer.get());
}

TEST_F(IdleTest, AMainThreadThatDoesNotAnswerInTimeMeansBusy) {
  // Nobody runs the main thread, so the window question goes unanswered: a
  // window that may be on screen must not let an update restart the app.
  auto idle = std::async(std::launch::async, [&] { return updater::is_idle(app_, 50ms); });
  // get() blocks this thread, which is the one that would have to answer, so it returns only
  // because the worker gives up after its 50 ms limit.
  EXPECT_FALSE(idle.get());
}

// This app has no windows either, so only the missing state can make the answer busy.
TEST(UpdaterIdle, WithoutRegisteredStateTheAnswerIsBusy) {
  FakeApp app;
  EXPECT_FALSE(updater::is_idle(app));
}

TEST(UpdaterLock, HandsTheLockToWaitersInTurn) {
  UpdaterCoordinator coordinator;
  std::vector<int> order;
  std::mutex order_mutex;
  auto record = [&](int n) {
    std::lock_guard lock(order_mutex);
    order.push_back(n);
  };

  auto first = coordinator.lock.lock();
  ASSERT_TRUE(first.owns_lock());
  EXPECT_FALSE(coordinator.lock.try_lock().has_value());

  // A deque keeps its elements in place when one is appended, so the running job is not moved
  // while it queues the next. A vector could reallocate and destroy it in mid-call.
  std::deque<std::function<void()>> queued_jobs;  // a job may queue the next one while it runs
  auto executor = [&](std::function<void()> job) { queued_jobs.push_back(std::move(job)); };
  coordinator.lock.lock_async(
      [&](AsyncLock::Guard g) {
        // Recording comes before the release, because the release is what queues the next waiter's
        // job.
        record(2);
        g.release();
      },
      executor);
  // This callback never releases its guard itself; the lock is freed when the guard is destroyed.
  coordinator.lock.lock_async([&](AsyncLock::Guard) { record(3); }, executor);
  EXPECT_EQ(coordinator.lock.waiting(), 2u);
  EXPECT_TRUE(queued_jobs.empty());  // nobody holds a worker while waiting

  // The release passes the lock straight to the first waiter: one job is queued, the second waiter
  // still has none, and the lock never looks free in between.
  first.release();
  ASSERT_EQ(queued_jobs.size(), 1u);  // the first waiter now holds the lock
  EXPECT_TRUE(coordinator.lock.is_locked());
  // Runs the first job, which records 2 and releases; that queues the second job, so the count
  // goes from 1 to 2.
  queued_jobs[0]();
  ASSERT_EQ(queued_jobs.size(), 2u);
  queued_jobs[1]();
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  EXPECT_FALSE(coordinator.lock.is_locked());  // the second dropped its guard
}

TEST(UpdaterLock, ADroppedJobStillPassesTheLockOn) {
  AsyncLock lock;
  auto held = lock.lock();
  // The executor destroys the job without running it. The guard meant for the callback must go
  // with it, or the lock would stay held with nobody left to release it.
  lock.lock_async([](AsyncLock::Guard) { FAIL() << "never runs"; }, [](std::function<void()>) {});
  held.release();
  EXPECT_FALSE(lock.is_locked());
}

TEST(UpdaterLock, ABlockedWaiterGetsTheLockWhenReleased) {
  AsyncLock lock;
  auto held = lock.lock();
  // Atomic because the waiter thread writes it while this thread reads it.
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto guard = lock.lock();
    acquired = true;
  });
  while (lock.waiting() == 0) std::this_thread::yield();
  // The loop above has seen the waiter in the queue, so false here means it is blocked, not that
  // its thread has yet to start.
  EXPECT_FALSE(acquired);
  held.release();
  // The waiter's guard is destroyed before its thread ends, so after the join both the flag and
  // the free lock can be checked without a race.
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_FALSE(lock.is_locked());
}

}  // namespace
}  // namespace quillory
