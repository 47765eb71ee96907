#pragma once

// Moves and resizes reach a window only after the window manager has handled
// them. Until the window reports the requested value, that value is what the
// window answers, so that reading the geometry back and asking for it again
// (as every resize does) cannot undo a request on its way.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace quillory::platform::linux_impl {

template <class T>
class GeometryRequests {
 public:
  using Clock = std::chrono::steady_clock;
  // Requests kept while none is heard back (a window hidden for long, say).
  static constexpr std::size_t kMaxRequests = 32;

  // `reported` is what the window says now, `value` what is asked of it.
  void ask(const T& reported, const T& value, Clock::time_point now) {
    // What the window has, or what was asked last, is nothing more to wait
    // for (reading the geometry back and asking for it again is common).
    if (value == (values_.empty() ? reported : values_.back())) {
      if (!values_.empty()) since_ = now;
      return;
    }
    if (values_.empty()) values_.push_back(reported);
    if (values_.size() > kMaxRequests) values_.erase(values_.begin() + 1);
    values_.push_back(value);
    since_ = now;
  }

  // The window reports `value`: the value it had before the first request
  // (an event older than the requests), a request applied while later ones
  // are still on their way, the last request applied, or a value it was
  // never asked for (the user, the window manager) that overrides them all.
  // The window manager applies requests in order, so a value asked for twice
  // (A, B, A) is the earlier request until the last one is all that remains.
  void heard(const T& value) {
    auto found = std::find(values_.begin(), values_.end(), value);
    if (found == values_.end() || found + 1 == values_.end())
      values_.clear();
    else
      values_.erase(values_.begin(), found);
  }

  // What the window answers in place of what it reports: the last request,
  // while it may still be on its way. A window that is not shown hears
  // nothing, so its request stays; a shown one that has not heard back
  // within `settle` never will (the window manager refused or changed it).
  std::optional<T> answer(bool shown, Clock::time_point now, Clock::duration settle) const {
    if (values_.empty() || (shown && now - since_ >= settle)) return std::nullopt;
    return values_.back();
  }

  // True while a request has not been heard back.
  bool pending() const { return !values_.empty(); }

  // The window is shown: the window manager handles the requests from now.
  void restart_clock(Clock::time_point now) { since_ = now; }
  // The user moves or sizes the window from here on.
  void forget() { values_.clear(); }

 private:
  // What the window reported when the first request went out, then every
  // request in order; empty when none is on its way.
  std::vector<T> values_;
  Clock::time_point since_;
};

}  // namespace quillory::platform::linux_impl
