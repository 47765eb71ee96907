#pragma once

// Notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus, see
// desktop_notifications.hpp), by key: showing a key again replaces its
// notice. Calls go out in order from a thread of their own, so no caller
// waits on the bus; the way out gives the last of them a bounded moment.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/notifier.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

class DbusNotifier final : public Notifier {
 public:
  DbusNotifier() = default;
  ~DbusNotifier() override;
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  void show(std::string_view key, std::string_view title, std::string_view body) override;
  void withdraw(std::string_view key) override;
  // Waits until every request made so far has been sent and answered, or
  // `bound` has passed; true when nothing is left.
  bool drain(std::chrono::milliseconds bound);

 private:
  struct Request {
    std::string key;
    bool withdraw = false;
    std::string title, body;
  };
  void run();
  void send(const Request& request);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Request> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  bool unavailable_logged_ = false;
  // The server's id of each key's notification, once it has answered.
  std::map<std::string, std::uint32_t, std::less<>> ids_;
  std::thread worker_;
};

// Registers the notifier as the app's Notifier at start-up; the way out lets
// the last notifications leave before the process ends.
class NotificationFacility final : public Facility {
 public:
  explicit NotificationFacility(std::shared_ptr<Notifier> notifier = nullptr) : notifier_(std::move(notifier)) {}
  std::string_view name() const override { return "notification"; }
  Status start(App& app) override;
  void loop_ended() override;

 private:
  std::shared_ptr<Notifier> notifier_;
};

}  // namespace quillory::platform
