/*
 * Checks the shared state on its own, with no app around it. The hand-over of a capture selection
 * is driven by tables of steps: each sequence starts from a fresh AppState, and after each step
 * both the answer and the content of the pending slot are compared. A record is queued, then
 * taken, which marks it as delivered, and only then can a reveal hand it out and empty the slot.
 * The other tests cover the compose start counter, the previous app's pid and the rule by which a
 * Slot counts as poisoned.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "state.hpp"

namespace quillory {
namespace {

constexpr PixelRect kSelection{120, 80, 300, 200};
constexpr PixelRect kMonitor{0, 0, 2560, 1440};

// The fixed scale and number must stay equal to those passed in the Queue and QueueOther steps, or
// no comparison of the slot can match.
PendingCaptureReady record(bool additive, bool delivered, PixelRect selection = kSelection) {
  return {selection, kMonitor, 2.0, 7, additive, delivered};
}

// One step of a hand-over and what it must answer.
enum class Op { Queue, QueueOther, Take, Reveal, Clear };

// An empty field means that no value is expected. For taken this differs from false: {} says that
// the call had nothing to hand over, while false is the additive flag of a record that was there.
struct Step {
  Op op;
  std::optional<bool> taken = std::nullopt;                      // Take's answer
  std::optional<PendingCaptureReady> revealed = std::nullopt;    // Reveal's answer
  std::optional<PendingCaptureReady> slot_after = std::nullopt;  // the slot after the step
};

struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

class HandOverSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(HandOverSequence, AnswersAndLeavesTheSlotAsExpected) {
  AppState state;
  const auto& steps = GetParam().steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.op) {
      case Op::Queue:
        state.queue_capture_ready(true, kSelection, kMonitor, 2.0, 7);
        break;
      case Op::QueueOther:
        state.queue_capture_ready(false, {5, 6, 7, 8}, kMonitor, 2.0, 7);
        break;
      case Op::Take:
        EXPECT_EQ(state.take_capture_ready(), step.taken);
        break;
      case Op::Reveal:
        EXPECT_EQ(state.take_capture_reveal(), step.revealed);
        break;
      case Op::Clear:
        state.clear_capture_ready();
        break;
    }
    // Compared after the calls without an answer as well. The guard lives only to the end of this
    // statement, so the next step can lock the slot again.
    EXPECT_EQ(*state.pending_capture.lock(), step.slot_after);
  }
}

// The names tell the delivered flag: queued records have it false, taken ones true.
const PendingCaptureReady kQueued = record(true, false);
const PendingCaptureReady kTaken = record(true, true);
const PendingCaptureReady kOtherQueued = record(false, false, {5, 6, 7, 8});
const PendingCaptureReady kOtherTaken = record(false, true, {5, 6, 7, 8});

// In the replacement sequence the first record is already delivered when the second is queued. The
// new one starts undelivered, so a reveal answers nothing until a take has returned false, its own
// additive flag.
INSTANTIATE_TEST_SUITE_P(
    State, HandOverSequence,
    ::testing::Values(
        Sequence{"queue_take_reveal",
                 {{Op::Queue, {}, {}, kQueued}, {Op::Take, true, {}, kTaken}, {Op::Reveal, {}, kTaken, {}}}},
        Sequence{"second_take_answers_nothing",
                 {{Op::Queue, {}, {}, kQueued}, {Op::Take, true, {}, kTaken}, {Op::Take, {}, {}, kTaken}}},
        Sequence{"reveal_before_take_keeps_the_record_queued",
                 {{Op::Queue, {}, {}, kQueued}, {Op::Reveal, {}, {}, kQueued}, {Op::Take, true, {}, kTaken}}},
        Sequence{"second_reveal_answers_nothing",
                 {{Op::Queue, {}, {}, kQueued},
                  {Op::Take, true, {}, kTaken},
                  {Op::Reveal, {}, kTaken, {}},
                  {Op::Reveal, {}, {}, {}}}},
        Sequence{"new_selection_replaces_a_taken_one",
                 {{Op::Queue, {}, {}, kQueued},
                  {Op::Take, true, {}, kTaken},
                  {Op::QueueOther, {}, {}, kOtherQueued},
                  {Op::Reveal, {}, {}, kOtherQueued},
                  {Op::Take, false, {}, kOtherTaken},
                  {Op::Reveal, {}, kOtherTaken, {}}}},
        Sequence{"clear_between_queue_and_take",
                 {{Op::Queue, {}, {}, kQueued}, {Op::Clear, {}, {}, {}}, {Op::Take, {}, {}, {}}}},
        Sequence{"clear_between_take_and_reveal",
                 {{Op::Queue, {}, {}, kQueued},
                  {Op::Take, true, {}, kTaken},
                  {Op::Clear, {}, {}, {}},
                  {Op::Reveal, {}, {}, {}}}},
        Sequence{"empty_slot_answers_nothing",
                 {{Op::Take, {}, {}, {}}, {Op::Reveal, {}, {}, {}}, {Op::Clear, {}, {}, {}}}}),
    [](const auto& info) { return info.param.name; });

TEST(StateHandOver, QueueStoresEveryGivenValue) {
  AppState state;
  // Negative origins, a fractional scale and unequal sizes make a swapped or truncated value show
  // up in the comparison.
  state.queue_capture_ready(false, {-1920, 40, 640, 480}, {-1920, 0, 1920, 1080}, 1.25, 42);
  auto slot = state.pending_capture.lock();
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ(**slot, (PendingCaptureReady{{-1920, 40, 640, 480}, {-1920, 0, 1920, 1080}, 1.25, 42, false, false}));
}

TEST(StateComposeStarts, CountSaturatesAndTakingStopsAtZero) {
  AppState state;
  // A take at zero answers false and must not count down, since an unsigned counter would wrap to
  // its maximum.
  EXPECT_FALSE(state.take_compose_start());
  EXPECT_EQ(*state.compose_start_count.lock(), 0u);

  state.add_compose_start();
  state.add_compose_start();
  EXPECT_TRUE(state.take_compose_start());
  EXPECT_TRUE(state.take_compose_start());
  EXPECT_FALSE(state.take_compose_start());

  *state.compose_start_count.lock() = std::numeric_limits<std::uint64_t>::max();
  // One more at the maximum has to stay there. Wrapping round would give 0 and lose the starts
  // still waiting.
  state.add_compose_start();
  EXPECT_EQ(*state.compose_start_count.lock(), std::numeric_limits<std::uint64_t>::max());
  state.reset_compose_starts();
  EXPECT_EQ(*state.compose_start_count.lock(), 0u);
}

TEST(StatePreviousApp, TakingEmptiesTheSlot) {
  AppState state;
  EXPECT_EQ(state.take_previous_app_pid(), std::nullopt);
  *state.previous_app_pid.lock() = 4242;
  // The pid is handed out once, so the second take finds the slot empty.
  EXPECT_EQ(state.take_previous_app_pid(), 4242);
  EXPECT_EQ(state.take_previous_app_pid(), std::nullopt);
}

TEST(StateSlot, AHolderThatFailsPoisonsTheSlotButLeavesItUsable) {
  Slot<int> slot(1);
  EXPECT_FALSE(slot.lock().poisoned());
  try {
    // The guard is destroyed by the exception on its way out, which sets the mark. The write of 2
    // is kept, and a later lock can still read it.
    auto guard = slot.lock();
    *guard = 2;
    throw std::runtime_error("crop failed");
  } catch (const std::runtime_error&) {
  }
  auto guard = slot.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 2);
}

TEST(StateSlot, ALockTakenDuringUnwindingIsNotBlamedForIt) {
  Slot<int> slot;
  struct LocksWhileUnwinding {
    Slot<int>& slot;
    // Here the guard is both made and released while an exception is already under way. Checking
    // only at release whether one is in flight would wrongly poison the slot.
    ~LocksWhileUnwinding() { *slot.lock() = 5; }
  };
  try {
    // Has to exist before the throw, so that its destructor runs during the unwinding.
    LocksWhileUnwinding locker{slot};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  auto guard = slot.lock();
  EXPECT_FALSE(guard.poisoned());
  EXPECT_EQ(*guard, 5);
}

}  // namespace
}  // namespace quillory
