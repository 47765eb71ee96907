#pragma once

// Whether the pages are loaded again after their web process ended. A
// process that dies at every start (a WebKit upgraded under the running app,
// a memory limit) would otherwise be spawned and lost for ever, and its one
// error line a round would push everything useful out of the logs. After a
// few ends in a short time the pages stay unloaded until the user asks for
// something (a hot key, a tray entry); that request tries once more.

#include <chrono>
#include <cstddef>
#include <deque>

namespace quillory::platform::linux_impl {

class WebProcessRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  // This many ends within kPeriod stop the reloading.
  static constexpr std::size_t kEnds = 3;
  static constexpr Clock::duration kPeriod = std::chrono::minutes(1);

  enum class Decision { Reload, Stop };

  // The web process ended at `now`.
  Decision ended(Clock::time_point now) {
    while (!ends_.empty() && now - ends_.front() >= kPeriod) ends_.pop_front();
    ends_.push_back(now);
    stopped_ = ends_.size() >= kEnds;
    return stopped_ ? Decision::Stop : Decision::Reload;
  }

  // The user asked for something: true when the pages were held back and are
  // to be loaded once more. The ends stay counted, so a process that dies
  // again at once is held back again after this one try.
  bool retry() {
    const bool was = stopped_;
    stopped_ = false;
    return was;
  }

  bool stopped() const { return stopped_; }
  // Ends within the period before the last one, that one included.
  std::size_t recent_ends() const { return ends_.size(); }

 private:
  std::deque<Clock::time_point> ends_;
  bool stopped_ = false;
};

}  // namespace quillory::platform::linux_impl
