// Notifications as the desktop's notification server sees them: a stand-in
// server on the session bus takes the calls, answers them, or never does (a
// hung server). Needs a session bus (scripts/session gives one).

#include "platform/linux/desktop_notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/support/main_loop_support.hpp"

namespace quillory::platform {
namespace {

using namespace std::chrono_literals;
using quillory::testing::spin_until;

// The argument types must match the unpacking in the method handler: GDBus checks incoming calls
// against this description before the handler runs.
constexpr const char* kServerXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// The notification server, on a bus connection of its own, answering from
// the test's main loop.
class FakeServer {
 public:
  struct Call {
    std::string method, app_name, summary, body;
    std::uint32_t id = 0;
  };

  // Connects, registers the object and only then claims the name, so a client that finds the name
  // also finds the object behind it. A failed step records a test failure and returns early,
  // leaving the remaining members null or zero for the destructor to skip.
  explicit FakeServer(bool answers) : answers_(answers) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    node_ = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
    // The handlers are plain function pointers and cannot capture, so the server comes in through
    // the user data given at registration.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer self) {
          auto* server = static_cast<FakeServer*>(self);
          Call call{method, {}, {}, {}, 0};
          if (call.method == "Notify") {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            gint32 expire = 0;
            // The &s strings point into parameters and are copied into the Call below. The hints
            // and actions are skipped by passing null, and the icon, replaced id and timeout are
            // read but not recorded.
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                          nullptr, &expire);
            call.app_name = app;
            call.summary = summary;
            call.body = body;
          } else {
            g_variant_get(parameters, "(u)", &call.id);
          }
          // Recorded before the answer is decided, so a hung server still shows which calls
          // reached it.
          server->calls.push_back(call);
          if (!server->answers_) {
            server->unanswered_.push_back(invocation);  // a hung server: no reply, ever
            g_object_ref(invocation);
            return;
          }
          // Notify returns the fixed id; CloseNotification has no out arguments, so a null value
          // sends an empty reply.
          g_dbus_method_invocation_return_value(invocation,
                                                call.method == "Notify" ? g_variant_new("(u)", kId) : nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // GDBus runs the handler in the main context of the thread that registers the object, so calls
    // are served only while that thread's loop is iterated.
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node_->interfaces[0], &vtable,
                                                this, nullptr, &error);
    if (!object_) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // The bus replies 1 when this connection becomes the primary owner. With queueing refused, a
    // name already taken gives another number, and a failed call leaves answer at 0, so both fail
    // the check below.
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 answer = 0;
    if (owned) {
      g_variant_get(owned, "(u)", &answer);
      g_variant_unref(owned);
    } else {
      g_error_free(error);
    }
    EXPECT_EQ(answer, 1u) << "another notification server runs on this bus";
  }
  // Closing the private connection also makes the bus release the name, which lets a later
  // FakeServer claim it.
  ~FakeServer() {
    for (auto* invocation : unanswered_) g_object_unref(invocation);
    if (bus_) {
      if (object_) g_dbus_connection_unregister_object(bus_, object_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node_) g_dbus_node_info_unref(node_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Handed out for each answered Notify, so a test can tell that the id it gets back came from the
  // server's reply.
  static constexpr std::uint32_t kId = 17;
  // Filled by the handler and read by the tests on the same thread, so it needs no lock.
  std::vector<Call> calls;

 private:
  bool answers_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  // Zero means not registered, which is also what GLib returns when registration fails.
  guint object_ = 0;
  std::vector<GDBusMethodInvocation*> unanswered_;
};

// Runs `work` on a thread of its own while this thread's main loop serves
// the stand-in server, as a launch waiting before any loop runs would call.
template <class F>
auto served(F work) {
  auto result = std::async(std::launch::async, work);
  EXPECT_TRUE(spin_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s));
  return result.get();
}

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no server is built without an
    // address.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  }
};

TEST_F(DesktopNotificationsTest, ShowsAndClosesOnTheServer) {
  FakeServer server(true);
  auto shown = served([] { return show_desktop_notification("Quillory", "Quillory is still closing", "Body text."); });
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, FakeServer::kId);
  EXPECT_TRUE(served([] { return close_desktop_notification(FakeServer::kId); }));
  ASSERT_EQ(server.calls.size(), 2u);
  EXPECT_EQ(server.calls[0].method, "Notify");
  EXPECT_EQ(server.calls[0].app_name, "Quillory");
  EXPECT_EQ(server.calls[0].summary, "Quillory is still closing");
  EXPECT_EQ(server.calls[0].body, "Body text.");
  EXPECT_EQ(server.calls[1].method, "CloseNotification");
  EXPECT_EQ(server.calls[1].id, FakeServer::kId);
}

// No server, or one that never answers: an error the caller can log, and
// the caller goes on instead of waiting for it.
TEST_F(DesktopNotificationsTest, NoServerOrAHungOneIsAnErrorNotAWait) {
  {
    // No FakeServer exists yet, so the call finds nobody to take the notice.
    auto shown = served([] { return show_desktop_notification("Quillory", "summary", "body"); });
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().find("the notification server did not take it"), std::string::npos) << shown.error();
  }
  FakeServer hung(false);
  // The short limit ends the wait long before the 30 seconds that served allows, so a call that
  // ignored its timeout would fail there.
  auto shown = served([] { return show_desktop_notification("Quillory", "summary", "body", 300ms); });
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().find("the notification server did not take it"), std::string::npos) << shown.error();
  EXPECT_FALSE(served([] { return close_desktop_notification(3, 300ms); }));
  // Both calls reached the server, so the errors above come from the missing replies and not from
  // a failure to send.
  EXPECT_EQ(hung.calls.size(), 2u);
}

}  // namespace
}  // namespace quillory::platform
