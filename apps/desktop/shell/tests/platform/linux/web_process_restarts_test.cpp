// When the pages are loaded again after their web process ended: sequences
// of ends and user requests on a clock, with the decision expected at each.

#include "platform/linux/web_process_restarts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillory::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using Restarts = WebProcessRestarts;
using Decision = Restarts::Decision;

struct Step {
  enum Kind { End, Retry } kind;
  // Counted from the start of the case. For a Retry it only places the step in the sequence, as
  // retry() takes no time.
  std::chrono::seconds at;
  // End: the decision; Retry: whether the held pages load again (Reload) or nothing was held (Stop).
  Decision expected;
};

Step end(std::chrono::seconds at, Decision expected) { return {Step::End, at, expected}; }
Step retry(std::chrono::seconds at, bool reloads) {
  return {Step::Retry, at, reloads ? Decision::Reload : Decision::Stop};
}

struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST(WebProcessRestarts, StopsAfterThreeEndsWithinAMinuteUntilTheUserAsks) {
  const auto R = Decision::Reload;
  const auto S = Decision::Stop;
  // An end counts for less than 60 s. At 60 s the end at 0 s is dropped, leaving 30 and 60, so the
  // pages reload; at 59 s all of 0, 30 and 59 count and the third stops. A retry does not clear
  // the count: after the one at 10 s, the end at 12 s still meets those at 0, 1 and 2 s. By 301 s
  // they have aged out.
  const std::vector<Case> cases = {
      {"ends spread out always reload", {end(0s, R), end(40s, R), end(100s, R), end(160s, R), end(220s, R)}},
      {"the third end within a minute stops", {end(0s, R), end(1s, R), end(2s, S)}},
      {"a minute is the edge: the first end has aged out", {end(0s, R), end(30s, R), end(60s, R), end(91s, R)}},
      {"just inside the minute", {end(0s, R), end(30s, R), end(59s, S)}},
      {"a retry with nothing held does nothing", {retry(0s, false), end(1s, R), retry(2s, false)}},
      {"a retry loads once; dying again at once stops again",
       {end(0s, R), end(1s, R), end(2s, S), retry(10s, true), retry(11s, false), end(12s, S), retry(20s, true),
        end(21s, S)}},
      {"after a quiet spell a retry earns the full count again",
       {end(0s, R), end(1s, R), end(2s, S), retry(300s, true), end(301s, R), end(302s, R), end(303s, S)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restarts restarts;
    // Starting an hour in keeps every time clear of the clock's zero point.
    const auto start = Restarts::Clock::time_point{} + 1h;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.kind == Step::End) {
        EXPECT_EQ(restarts.ended(start + step.at), step.expected);
        EXPECT_EQ(restarts.stopped(), step.expected == Decision::Stop);
      } else {
        EXPECT_EQ(restarts.retry(), step.expected == Decision::Reload);
        // Nothing is held after a retry, whether or not it reloaded, which is why a second one at
        // 11 s gives false.
        EXPECT_FALSE(restarts.stopped());
      }
    }
  }
}

}  // namespace
}  // namespace quillory::platform::linux_impl
