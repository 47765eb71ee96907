/*
 * Talks to the notification server over the session bus with blocking D-Bus calls. Both public
 * functions pack their arguments into a GVariant and go through call(), which obtains the bus,
 * limits the method call to the caller's wait and turns a GError into a failed Result. No state is
 * kept here between calls: the id returned by showing a notification is what the caller passes
 * back to close it.
 */
#include "platform/linux/desktop_notifications.hpp"

#include <gio/gio.h>

#include <string>

#include "platform/linux/gobject_ptr.hpp"

namespace quillory::platform {

namespace {

using linux_impl::adopt;
using linux_impl::GErrorPtr;
using linux_impl::GObjectPtr;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// GLib hands out a new reference to one shared connection, so adopting it here drops only that
// reference when the caller is done.
Result<GObjectPtr<GDBusConnection>> session_bus() {
  GError* raw = nullptr;
  auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return fail(std::string("no session bus: ") + (error ? error->message : "unknown error"));
  return bus;
}

Result<VariantPtr> call(const char* method, GVariant* parameters, const GVariantType* reply,
                        std::chrono::milliseconds wait) {
  // Floating until the call takes it: sink it so that every path frees it.
  VariantPtr owned(g_variant_ref_sink(parameters));
  auto bus = session_bus();
  if (!bus) return fail(bus.error());
  GError* raw = nullptr;
  // With a reply type given, an answer of another shape becomes an error here, so the caller can
  // unpack it unchecked; a null type accepts whatever comes back.
  VariantPtr answer(g_dbus_connection_call_sync(bus->get(), kName, kPath, kInterface, method, owned.get(), reply,
                                                G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(wait.count()), nullptr,
                                                &raw));
  GErrorPtr error(raw);
  if (!answer) {
    return fail(std::string("the notification server did not take it: ") + (error ? error->message : "no answer"));
  }
  return answer;
}

}  // namespace

Result<std::uint32_t> show_desktop_notification(std::string_view app_name, std::string_view summary,
                                                std::string_view body, std::chrono::milliseconds wait) {
  // A string_view need not end in a zero byte, and g_variant_new reads C strings, so each text is
  // copied first.
  const std::string name(app_name), title(summary), text(body);
  GVariantBuilder hints;
  // The builder stays empty; g_variant_new consumes it through the a{sv} part of the format, so it
  // is not cleared afterwards.
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // (app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout: the server's own)
  auto answer = call("Notify",
                     g_variant_new("(susss@asa{sv}i)", name.c_str(), 0u, "", title.c_str(), text.c_str(),
                                   g_variant_new_strv(nullptr, 0), &hints, -1),
                     G_VARIANT_TYPE("(u)"), wait);
  if (!answer) return fail(answer.error());
  guint32 id = 0;
  g_variant_get(answer->get(), "(u)", &id);
  return static_cast<std::uint32_t>(id);
}

Status close_desktop_notification(std::uint32_t id, std::chrono::milliseconds wait) {
  auto answer = call("CloseNotification", g_variant_new("(u)", static_cast<guint32>(id)), nullptr, wait);
  if (!answer) return fail(answer.error());
  return {};
}

}  // namespace quillory::platform
