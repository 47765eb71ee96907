#include "platform/linux/dbus_notifier.hpp"

#include "platform/linux/desktop_notifications.hpp"
#include "platform/log.hpp"

namespace quillory::platform {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::notification";
// A server that does not answer in this time is taken to have none.
constexpr std::chrono::milliseconds kCallWait{3000};
// How long the way out waits for the last notifications to leave.
constexpr std::chrono::milliseconds kWayOutBound{2000};

}  // namespace

DbusNotifier::~DbusNotifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void DbusNotifier::show(std::string_view key, std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back({std::string(key), false, std::string(title), std::string(body)});
  if (!worker_.joinable()) worker_ = std::thread(&DbusNotifier::run, this);
  changed_.notify_all();
}

void DbusNotifier::withdraw(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back({std::string(key), true, {}, {}});
  if (!worker_.joinable()) worker_ = std::thread(&DbusNotifier::run, this);
  changed_.notify_all();
}

bool DbusNotifier::drain(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [this] { return queue_.empty() && !busy_; });
}

void DbusNotifier::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Leaving: what the way out did not wait for goes with the process.
    if (stopping_) return;
    Request request = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    send(request);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void DbusNotifier::send(const Request& request) {
  std::optional<std::uint32_t> known;
  {
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(request.key); it != ids_.end()) {
      known = it->second;
      ids_.erase(it);
    }
  }
  // A notice replaced is taken down first; one the server has already
  // closed is no error.
  if (known) (void)close_desktop_notification(*known, kCallWait);
  if (request.withdraw) return;
  auto shown = show_desktop_notification("Quillory", request.title, request.body, kCallWait);
  if (!shown) {
    if (!unavailable_logged_) log::warn(kTarget, "notifications unavailable (log only): {}", shown.error());
    unavailable_logged_ = true;
    return;
  }
  unavailable_logged_ = false;
  std::lock_guard lock(mutex_);
  ids_[request.key] = *shown;
}

Status NotificationFacility::start(App& app) {
  if (!notifier_) notifier_ = std::make_shared<DbusNotifier>();
  app.manage<Notifier>(notifier_);
  return {};
}

void NotificationFacility::loop_ended() {
  if (auto* dbus = dynamic_cast<DbusNotifier*>(notifier_.get())) {
    if (!dbus->drain(kWayOutBound)) log::warn(kTarget, "the last notifications did not leave before the way out");
  }
}

}  // namespace quillory::platform
