// What a window answers for its position or size while requests are on their
// way to the window manager: sequences of requests, reports heard back and
// time passing, with the answer expected after each step.

#include "platform/linux/geometry_requests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillory::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using Requests = GeometryRequests<int>;

constexpr auto kSettle = 2000ms;

struct Step {
  enum Kind { Ask, Heard, Wait, WaitHidden, Show } kind;
  int value = 0;  // the value asked or heard; milliseconds for the waits
  // The answer in place of the reported value afterwards; nullopt: the report stands.
  std::optional<int> answer;
};

Step ask(int value, std::optional<int> answer) { return {Step::Ask, value, answer}; }
Step heard(int value, std::optional<int> answer) { return {Step::Heard, value, answer}; }
Step wait(int ms, std::optional<int> answer) { return {Step::Wait, ms, answer}; }

// Requests 1..count from a window at 0.
std::vector<Step> many_requests(int count) {
  std::vector<Step> steps;
  for (int v = 1; v <= count; ++v) steps.push_back(ask(v, v));
  return steps;
}

template <class... Tail>
std::vector<Step> then(std::vector<Step> steps, Tail... tail) {
  (steps.push_back(tail), ...);
  return steps;
}

TEST(GeometryRequests, AnswersTheLastRequestUntilTheWindowHasItOrAnotherValue) {
  constexpr auto none = std::nullopt;
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing asked", {heard(5, none)}},
      {"the request applied", {ask(10, 10), heard(10, none)}},
      {"asked for what it has", {ask(0, none), heard(0, none)}},
      {"asked again for the last request", {ask(10, 10), ask(10, 10), heard(10, none)}},
      {"a report older than the request", {ask(10, 10), heard(0, 10), heard(10, none)}},
      {"an earlier request applied, a later one on its way",
       {ask(10, 10), ask(20, 20), heard(10, 20), heard(20, none)}},
      {"a value never asked for (the user moved it)", {ask(10, 10), ask(20, 20), heard(99, none)}},
      {"the same value asked twice around another",
       {ask(10, 10), ask(20, 20), ask(10, 10), heard(10, 10), heard(20, 10), heard(10, none)}},
      {"back to where it was", {ask(10, 10), ask(0, 0), heard(0, 0), heard(10, 0), heard(0, none)}},
      // The original report stays the base; the oldest requests go.
      {"more requests than are kept, the original heard", then(many_requests(40), heard(0, 40), heard(40, none))},
      {"more requests than are kept, the oldest kept one heard",
       then(many_requests(40), heard(40 - Requests::kMaxRequests + 1, 40), heard(40, none))},
      {"more requests than are kept, a dropped one heard",
       then(many_requests(40), heard(40 - Requests::kMaxRequests, none))},
      {"a shown window that never hears back", {ask(10, 10), wait(1999, 10), wait(1, none)}},
      {"each request starts the wait again",
       {ask(10, 10), wait(1500, 10), ask(20, 20), wait(1500, 20), wait(500, none)}},
      {"a hidden window waits until it is shown",
       {ask(10, 10), {Step::WaitHidden, 60000, 10}, {Step::Show, 0, 10}, wait(1999, 10), wait(1, none)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Requests requests;
    auto now = Requests::Clock::time_point{} + 1h;
    int reported = 0;
    bool shown = true;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.kind) {
        case Step::Ask:
          requests.ask(reported, step.value, now);
          break;
        case Step::Heard:
          reported = step.value;
          requests.heard(step.value);
          break;
        case Step::Wait:
        case Step::WaitHidden:
          shown = step.kind == Step::Wait;
          now += std::chrono::milliseconds(step.value);
          break;
        case Step::Show:
          shown = true;
          requests.restart_clock(now);
          break;
      }
      EXPECT_EQ(requests.answer(shown, now, kSettle), step.answer) << "after step " << i + 1;
    }
  }
}

}  // namespace
}  // namespace quillory::platform::linux_impl
