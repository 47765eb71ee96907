/*
 * Keeps two records under one mutex: a map of what is showing, where a new show replaces the entry
 * of the same key, and a log that only grows. times_shown counts from the log, so withdrawing a
 * notification does not lower it.
 */
#include "platform/fake/fake_notifier.hpp"

#include <algorithm>

namespace quillory::platform::fake {

void FakeNotifier::show(std::string_view key, std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  shown_[std::string(key)] = {std::string(title), std::string(body)};
  log_.push_back("show " + std::string(key) + ": " + std::string(title) + " | " + std::string(body));
}

void FakeNotifier::withdraw(std::string_view key) {
  std::lock_guard lock(mutex_);
  // An unknown key erases nothing, yet the request is still logged.
  shown_.erase(std::string(key));
  log_.push_back("withdraw " + std::string(key));
}

std::map<std::string, Notification> FakeNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

int FakeNotifier::times_shown(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // The colon ends the key, so that "a" does not also count the lines of "ab".
  const std::string prefix = "show " + std::string(key) + ":";
  return static_cast<int>(
      std::count_if(log_.begin(), log_.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

std::vector<std::string> FakeNotifier::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace quillory::platform::fake
