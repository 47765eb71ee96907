#include "platform/linux/dbus_notifier.hpp"

#include <gio/gio.h>

#include "platform/linux/gobject_ptr.hpp"
#include "platform/log.hpp"

namespace quillory::platform {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::notification";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A server that does not answer in this time is taken to have none.
constexpr int kCallTimeoutMs = 3000;
// How long the way out waits for the last notifications to leave.
constexpr std::chrono::milliseconds kWayOutBound{2000};

std::string error_text(GError* error) { return error && error->message ? error->message : "unknown error"; }

}  // namespace

struct DbusNotifier::Connection {
  linux_impl::GObjectPtr<GDBusConnection> bus;
};

DbusNotifier::DbusNotifier(std::string bus_address) : bus_address_(std::move(bus_address)) {}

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
  if (!connection_) connection_ = std::make_unique<Connection>();
  if (!connection_->bus) {
    GError* raw = nullptr;
    GDBusConnection* bus = bus_address_.empty()
                               ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw)
                               : g_dbus_connection_new_for_address_sync(
                                     bus_address_.c_str(),
                                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                     nullptr, nullptr, &raw);
    linux_impl::GErrorPtr error(raw);
    if (!bus) {
      if (!unavailable_logged_) log::warn(kTarget, "notifications unavailable (log only): {}", error_text(error.get()));
      unavailable_logged_ = true;
      return;
    }
    connection_->bus = linux_impl::adopt(bus);
  }
  GDBusConnection* bus = connection_->bus.get();

  std::uint32_t known = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(request.key); it != ids_.end()) known = it->second;
  }
  GError* raw = nullptr;
  if (request.withdraw) {
    if (known == 0) return;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "CloseNotification", g_variant_new("(u)", known),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
    linux_impl::GErrorPtr error(raw);
    if (reply) g_variant_unref(reply);
    // Gone either way: a server that has already closed it says so.
    std::lock_guard lock(mutex_);
    ids_.erase(request.key);
    return;
  }

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Kept until the user has seen it: it says that something was lost.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.quillory.app"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Quillory", known, "dialog-warning", request.title.c_str(),
                                 request.body.c_str(), nullptr, &hints, -1);
  GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
  linux_impl::GErrorPtr error(raw);
  if (!reply) {
    if (!unavailable_logged_) log::warn(kTarget, "notifications unavailable (log only): {}", error_text(error.get()));
    unavailable_logged_ = true;
    return;
  }
  std::uint32_t id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  unavailable_logged_ = false;
  std::lock_guard lock(mutex_);
  ids_[request.key] = id;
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
