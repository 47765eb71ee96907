#pragma once

// Notifications for unit tests: what is on screen now, by key, and every
// request in order.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notifier.hpp"

namespace quillory::platform::fake {

struct Notification {
  std::string title;
  std::string body;
};

class FakeNotifier final : public Notifier {
 public:
  void show(std::string_view key, std::string_view title, std::string_view body) override;
  void withdraw(std::string_view key) override;

  std::map<std::string, Notification> shown() const;
  // How many times `key` was shown (a replacement counts).
  int times_shown(std::string_view key) const;
  std::vector<std::string> log() const;  // "show <key>: <title> | <body>" / "withdraw <key>"

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Notification> shown_;
  std::vector<std::string> log_;
};

}  // namespace quillory::platform::fake
