// The tray as a panel sees it over D-Bus: a fake StatusNotifierWatcher on the
// session bus takes the item's registration, reads the item's properties and
// its exported menu, and goes away and comes back as a restarting panel does.
// Needs an X display and a session bus (scripts/session gives both).

#include "platform/linux/appindicator_tray.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_configuration.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/store.hpp"
#include "state.hpp"
#include "tests/support/main_loop_support.hpp"
#include "tests/support/test_support.hpp"
#include "tray.hpp"

namespace quillory {
namespace {

using namespace std::chrono_literals;

// Tray items look for this well-known bus name to find a panel, so only one owner can serve it on
// a session bus at a time.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus needs this description to export the object and routes calls by it: the method and
// property handlers are reached only for members declared here.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

using testing::spin_until;

// Lets a unique_ptr own one reference to a GVariant. It may only wrap values whose reference
// belongs to the caller, such as a finished call's reply or a child value, not borrowed ones.
struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A method call answered while the main loop keeps running (the tray answers
// from this very thread).
VariantPtr call(GDBusConnection* bus, const std::string& destination, const std::string& path, const char* interface,
                const char* method, GVariant* parameters) {
  // Lives on the stack of the waiting function; the callback writes into it while the loop below
  // is spinning.
  struct Pending {
    bool done = false;
    VariantPtr reply;
    std::string error;
  } pending;
  // A synchronous call would block this thread and with it the main loop on which the tray
  // answers, so the call could only run into its 5000 ms time-out.
  g_dbus_connection_call(
      bus, destination.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        // On failure this returns null and sets the error. The done flag is set in both cases, so
        // a failed call also ends the wait.
        p->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        if (error) {
          p->error = error->message;
          g_error_free(error);
        }
        p->done = true;
      },
      &pending);
  EXPECT_TRUE(spin_until([&] { return pending.done; }));
  EXPECT_TRUE(pending.reply) << method << ": " << pending.error;
  // This is null after a failed call, which is already recorded as a test failure. Callers still
  // have to check before they unpack it.
  return std::move(pending.reply);
}

// A panel's watcher on a bus connection of its own. It may take the name
// before its object is ready, as a panel that is still starting does.
class FakeWatcher {
 public:
  // The sender is the caller's unique bus name as the bus reports it, while the service is
  // whatever the item passed: a bus name or an object path.
  struct Registration {
    std::string sender, service;
  };

  explicit FakeWatcher(std::chrono::milliseconds export_delay = 0ms) {
    GError* error = nullptr;
    // A private connection is opened because g_bus_get would hand out the one shared within the
    // process, which the tray may be using. Closing that to play a vanished panel would cut off
    // the tray as well.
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
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Without a delay the object is exported before the name is requested, so whoever sees the
    // name appear can call it straight away. With a delay the name comes first, and calls fail
    // until the timer has exported the object.
    if (export_delay == 0ms) export_object();
    auto owned = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      g_variant_new("(su)", kWatcherName, 0u));
    guint32 answer = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &answer);
    // The bus answers 1 when the caller has become the primary owner. Any other answer means that
    // another watcher, perhaps a real panel on this bus, holds the name.
    EXPECT_EQ(answer, 1u) << "the watcher's name is taken";
    if (export_delay > 0ms) {
      delayed_ = g_timeout_add(
          static_cast<guint>(export_delay.count()),
          +[](gpointer self) -> gboolean {
            auto* watcher = static_cast<FakeWatcher*>(self);
            // The source is destroyed when the callback returns G_SOURCE_REMOVE. Clearing the id
            // first keeps the destructor from removing a source that no longer exists.
            watcher->delayed_ = 0;
            watcher->export_object();
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }
  // The timer goes first because its callback uses this object. The object is unregistered while
  // the connection is still open, and closing the connection makes the bus release the name, which
  // the tray sees as the panel leaving.
  ~FakeWatcher() {
    if (delayed_) g_source_remove(delayed_);
    if (bus_) {
      if (object_) g_dbus_connection_unregister_object(bus_, object_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node_) g_dbus_node_info_unref(node_);
  }
  // GDBus and the timer hold a pointer to this object, and it owns its handles, so a copy would
  // release them twice.
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  GDBusConnection* bus() const { return bus_; }
  const std::vector<Registration>& registrations() const { return registrations_; }

 private:
  void export_object() {
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          auto* watcher = static_cast<FakeWatcher*>(self);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            // The format "&s" borrows the string from the parameters, which stay valid during this
            // call only. The registration stores a copy.
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            watcher->registrations_.push_back({sender, service});
          }
          // Every method is answered, including the host registration that is not recorded,
          // because a caller without an answer would wait for its time-out. A null value stands
          // for an empty reply.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
            gpointer) -> GVariant* {
          const std::string_view name(property);
          // Reporting a registered host tells the item that some panel will display it. A watcher
          // without a host would suggest that the icon stays invisible.
          if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (name == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    GError* error = nullptr;
    // The watcher itself is passed as user data to both handlers, so the registration must not
    // outlive it. A failed registration returns 0, which the destructor reads as nothing to undo.
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                                nullptr, &error);
    if (!object_) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0;
  guint delayed_ = 0;
  std::vector<Registration> registrations_;
};

// The registered item's object path: the service when it is a path (the
// sender then names the connection), else the StatusNotifierItem protocol's default path.
std::string item_path(const FakeWatcher::Registration& r) {
  // A service such as "/some/item" is used as the path itself, while a bus name such as ":1.42"
  // leads to "/StatusNotifierItem". In both cases calls go to the sender.
  return r.service.starts_with("/") ? r.service : "/StatusNotifierItem";
}

// Properties.Get wraps its value in a variant inside a tuple. The unpacking yields a new
// reference, which the returned pointer takes over, so the value survives the reply. A failed call
// gives null.
VariantPtr item_property(GDBusConnection* bus, const FakeWatcher::Registration& r, const char* name) {
  auto reply = call(bus, r.sender, item_path(r), "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return VariantPtr(value);
}

// Null and values of any other type, object paths included, become an empty string, so a missing
// property shows up as a failed comparison and not as a crash.
std::string text_of(GVariant* v) {
  return v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
}

// Provides a fake application with the state that the tray code needs, and a directory of its own
// for stores and icons. Without a session bus or a display the tests are skipped, not failed.
class TrayIndicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    dir = testing::fresh_test_dir("qy-tray-indicator");
    app.manage(std::make_shared<platform::StoreCollection>(dir / "data"));
    app.manage(std::make_shared<AppState>());
    auto configuration = config::make_app_configuration(config::BuildSettings::compiled());
    ASSERT_TRUE(configuration) << configuration.error();
    app.manage(std::make_shared<config::AppConfiguration>(std::move(*configuration)));
    icons = dir / "tray";
  }
  void TearDown() override {
    tray.reset();
    std::filesystem::remove_all(dir);
  }

  // Two owners hold the tray afterwards, the fixture and the application. A test that wants it
  // destroyed must therefore clear both, as some tests do at their end.
  void create_tray() {
    tray = std::shared_ptr<platform::Tray>(platform::make_appindicator_tray(icons));
    app.manage<platform::Tray>(tray);
    // A failed ASSERT leaves only this helper and not the calling test, so the tests go on to
    // check for the registration themselves.
    ASSERT_TRUE(tray::create_tray(app));
  }

  // Registration arrives over the bus, so the main loop has to run until it does. The newest entry
  // is returned, since an item may register more than once; null means that none came.
  const FakeWatcher::Registration* registered(const FakeWatcher& watcher) {
    EXPECT_TRUE(spin_until([&] { return !watcher.registrations().empty(); })) << "the item never registered";
    return watcher.registrations().empty() ? nullptr : &watcher.registrations().back();
  }

  std::filesystem::path dir, icons;
  platform::fake::FakeApp app;
  std::shared_ptr<platform::Tray> tray;
};

// The menu items by label, with their "shortcut" property as printed by GVariant.
std::map<std::string, std::string> shortcuts_by_label(GVariant* layout) {
  // A dbusmenu layout node is a tuple of id, properties and children, hence the child indices 1
  // and 2. The function calls itself for submenus and merges their items into one flat map.
  std::map<std::string, std::string> found;
  GVariant* properties = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  VariantPtr label(g_variant_lookup_value(properties, "label", G_VARIANT_TYPE_STRING));
  if (label) {
    // The type is left open because the shortcut is a nested list of strings, not a plain string.
    // An item without a shortcut is entered with empty text, so it can be told from a missing
    // item.
    VariantPtr shortcut(g_variant_lookup_value(properties, "shortcut", nullptr));
    gchar* printed = shortcut ? g_variant_print(shortcut.get(), FALSE) : nullptr;
    found[text_of(label.get())] = printed ? printed : "";
    g_free(printed);
  }
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is boxed in a variant of its own, which has to be opened before it can be read as
    // a node.
    VariantPtr boxed(g_variant_get_child_value(children, i));
    VariantPtr child(g_variant_get_variant(boxed.get()));
    // The merge does not overwrite: if two items share a label, the one already in the map stays.
    found.merge(shortcuts_by_label(child.get()));
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return found;
}

// Counts GObject and GTK criticals (a signal handler on a freed object,
// say) for as long as it lives.
class CriticalCounter {
 public:
  // Warnings are collected as well as criticals. While the handlers are installed, matching
  // messages land in the list instead of going to GLib's default output.
  CriticalCounter() {
    for (const char* domain : kDomains)
      ids_.push_back(g_log_set_handler(
          domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
          +[](const gchar* domain, GLogLevelFlags, const gchar* message, gpointer self) {
            static_cast<CriticalCounter*>(self)->messages.push_back(std::string(domain) + ": " + message);
          },
          this));
  }
  ~CriticalCounter() {
    // A handler can be removed only with the domain it was installed for, so the ids must stay in
    // the order of kDomains.
    for (std::size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(kDomains[i], ids_[i]);
  }
  std::vector<std::string> messages;

 private:
  static constexpr const char* kDomains[] = {"GLib-GObject", "Gtk"};
  std::vector<guint> ids_;
};

// The watcher must exist before the tray, so that the item finds a panel at its start. The counter
// also comes first, so that it covers the building, the rebuilding and the release of the menus.
TEST_F(TrayIndicatorTest, APanelSeesTheHotKeysInTheMenuAfterEveryRebuild) {
  FakeWatcher watcher;
  CriticalCounter criticals;
  create_tray();
  const auto* item = registered(watcher);
  ASSERT_TRUE(item);

  // The path is read once and used for both rounds, so the rebuilt menu has to be reachable under
  // the same object path as the first.
  auto menu_path = item_property(watcher.bus(), *item, "Menu");
  ASSERT_TRUE(menu_path);
  for (int rebuild = 0; rebuild < 2; ++rebuild) {
    SCOPED_TRACE(rebuild == 0 ? "first menu" : "rebuilt menu");
    if (rebuild > 0) tray::refresh_menu(app);
    // The arguments ask for the root item 0, for all levels below it (-1) and, through the empty
    // name list, for every property. The reply holds a revision number and then the layout, which
    // is child 1. The path is read directly from the variant because text_of accepts plain strings
    // only.
    auto reply =
        call(watcher.bus(), item->sender, g_variant_get_string(menu_path.get(), nullptr), "com.canonical.dbusmenu",
             "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_TRUE(reply);
    VariantPtr layout(g_variant_get_child_value(reply.get(), 1));
    const auto items = shortcuts_by_label(layout.get());
    ASSERT_TRUE(items.contains("Capture Now")) << "no Capture Now item";
    // A shortcut is a list of key combinations, each a list of modifiers followed by the key.
    // There is one combination here, Control+Alt+R.
    EXPECT_EQ(items.at("Capture Now"), R"([['Control', 'Alt', 'r']])");
    EXPECT_EQ(items.at("Compose Message"), R"([['Control', 'Alt', 'e']])");
    EXPECT_EQ(items.at("Quit"), "");
  }
  // Replaced and closed menus let go of their accelerators cleanly.
  app.manage<platform::Tray>(nullptr);
  tray.reset();
  // The condition is never true, so this simply runs the main loop for 200 ms. Deferred releases
  // and late signal handlers get their turn before the messages are counted.
  spin_until([] { return false; }, 200ms);
  EXPECT_EQ(criticals.messages, std::vector<std::string>{});
}

// The menus shown in this process now: each sits in a popup window of its own.
std::set<GtkWidget*> live_menus() {
  // GTK returns a list whose container belongs to the caller while the windows in it do not, so
  // only the list is freed and no references are dropped.
  std::set<GtkWidget*> menus;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data)); child && GTK_IS_MENU(child)) menus.insert(child);
  g_list_free(toplevels);
  return menus;
}

TEST_F(TrayIndicatorTest, EveryReplacedMenuIsFreed) {
  FakeWatcher watcher;
  // Menus that are already there, for instance from another test in the same process, are left out
  // of the count.
  const auto before = live_menus();
  create_tray();
  ASSERT_TRUE(registered(watcher));
  // Each menu the tray builds, watched until it is freed (a freed menu's
  // address may come back for the next one, so menus carry a mark).
  int built = 0, freed = 0;
  const auto watch_new_menus = [&] {
    for (GtkWidget* menu : live_menus())
      if (!before.contains(menu) && !g_object_get_data(G_OBJECT(menu), "test-watched")) {
        ++built;
        g_object_set_data(G_OBJECT(menu), "test-watched", GINT_TO_POINTER(1));
        // The weak reference does not keep the menu alive. Its callback counts the menu at the
        // moment GTK lets go of it.
        g_object_weak_ref(
            G_OBJECT(menu), +[](gpointer count, GObject*) { ++*static_cast<int*>(count); }, &freed);
      }
  };
  watch_new_menus();
  for (int refresh = 0; refresh < 5; ++refresh) {
    tray::refresh_menu(app);
    // New menus must be looked for after each single refresh. A menu that was built and replaced
    // between two looks would never be marked, and both counts would be too low.
    watch_new_menus();
  }
  spin_until([] { return false; }, 100ms);
  // One menu from creating the tray and one from each of the five refreshes make six. The sixth is
  // still in use, so only five may have been freed at this point.
  EXPECT_EQ(built, 6);
  EXPECT_EQ(freed, 5) << "replaced menus are kept";
  app.manage<platform::Tray>(nullptr);
  tray.reset();
  spin_until([] { return false; }, 100ms);
  // With the tray gone the last menu must go too, which leaves exactly the menus seen at the
  // start.
  EXPECT_EQ(live_menus(), before);
}

TEST_F(TrayIndicatorTest, TheGlyphIsASymbolicIconInTheThemePathInTheThemesColour) {
  // The preference is set before the tray is created, so that the very first glyph is already the
  // one for a dark theme. GTK's settings are shared by the whole process; the test ends with the
  // preference off.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  FakeWatcher watcher;
  create_tray();
  const auto* item = registered(watcher);
  ASSERT_TRUE(item);

  auto name = item_property(watcher.bus(), *item, "IconName");
  auto theme_path = item_property(watcher.bus(), *item, "IconThemePath");
  ASSERT_TRUE(name && theme_path);
  const std::string icon = text_of(name.get());
  EXPECT_TRUE(icon.ends_with("-symbolic")) << icon;
  // The icon is published as a name and a directory, not as pixels, so the panel can find the file
  // only if this is the directory the tray writes to.
  EXPECT_EQ(std::filesystem::path(text_of(theme_path.get())), icons);
  // Reads the file that the panel would load for this icon name. A missing file is reported and
  // gives an empty string, so the checks on the content then fail as well.
  const auto svg_of = [&](const std::string& name) {
    std::ifstream file(icons / (name + ".svg"));
    EXPECT_TRUE(file) << "no " << name << ".svg in the theme path";
    std::stringstream svg;
    svg << file.rdbuf();
    return svg.str();
  };
  // Dark theme, dark panel: a light glyph where the panel does not recolour it.
  const std::string light = svg_of(icon);
  EXPECT_NE(light.find(R"(fill="#ffffff")"), std::string::npos) << light;
  EXPECT_NE(light.find("<circle"), std::string::npos) << light;

  // Back to a light theme while running: the panel is given the dark glyph.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  // The change of theme reaches the tray through the main loop, so the property is asked for
  // repeatedly. It is the icon name that has to change, and the last name read is kept to open the
  // matching file afterwards.
  std::string now = icon;
  EXPECT_TRUE(spin_until([&] {
    now = text_of(item_property(watcher.bus(), *item, "IconName").get());
    return now != icon;
  }));
  EXPECT_TRUE(now.ends_with("-symbolic")) << now;
  const std::string dark = svg_of(now);
  EXPECT_NE(dark.find(R"(fill="#000000")"), std::string::npos) << dark;
}

TEST_F(TrayIndicatorTest, AnItemTheLibraryCouldNotRegisterAtStartIsRegistered) {
  // A panel still starting: its watcher has the name but cannot answer yet,
  // so the library's own registration fails and it does not try again.
  FakeWatcher watcher(600ms);
  create_tray();
  // The wait inside registered() also runs the watcher's timer. The object appears only after 600
  // ms, so a registration can arrive only if the tray tries again after the first failure.
  const auto* item = registered(watcher);
  ASSERT_TRUE(item);
  auto title = item_property(watcher.bus(), *item, "Title");
  // Reading a property shows that the item really answers at the sender and path it registered,
  // and not merely that a registration came in.
  EXPECT_EQ(text_of(title.get()), "Quillory");
}

// The watcher is held by pointer because it has to be destroyed and replaced in the middle of the
// test.
TEST_F(TrayIndicatorTest, TheItemRegistersAgainWhenThePanelComesBack) {
  auto watcher = std::make_unique<FakeWatcher>();
  create_tray();
  ASSERT_TRUE(registered(*watcher));

  // The panel restarts: its watcher leaves, and the new one takes the name a
  // moment before it can answer.
  watcher.reset();
  // Gives the tray time to notice that the name has lost its owner before a new owner appears.
  spin_until([] { return false; }, 300ms);
  watcher = std::make_unique<FakeWatcher>(600ms);
  // The new watcher starts with an empty list, so whatever it holds is a fresh registration and
  // not one from before the restart.
  const auto* again = registered(*watcher);
  ASSERT_TRUE(again);
  auto title = item_property(watcher->bus(), *again, "Title");
  EXPECT_EQ(text_of(title.get()), "Quillory");
}

struct ThemeCase {
  bool prefer_dark;
  const char* theme;
  bool dark;
};

// Either source is enough: the setting alone makes "Adwaita" dark, and the name alone makes
// "Adwaita-dark" dark. In the name, "dark" counts after a dash or a colon and in either case, as
// in "Arc-Dark", while "Darkish" merely begins with it and is not dark.
TEST(TrayTheme, DarkPreferenceComesFromTheSettingOrTheThemeName) {
  for (const auto& c :
       {ThemeCase{false, "Adwaita", false}, ThemeCase{true, "Adwaita", true}, ThemeCase{false, "Adwaita-dark", true},
        ThemeCase{false, "Adwaita:dark", true}, ThemeCase{false, "Arc-Dark", true}, ThemeCase{false, "Darkish", false},
        ThemeCase{false, "", false}})
    EXPECT_EQ(platform::theme_prefers_dark(c.prefer_dark, c.theme), c.dark) << c.theme << " " << c.prefer_dark;
}

// The panel shows the key GTK names: the one the hot key's name types on
// the layout, whatever character that is.
TEST(TrayAccelerators, NameTheKeyAsTheHotKeyDoes) {
  // Characters turn into GTK's key names, so "<" becomes "less", which also keeps it apart from
  // the brackets around modifiers. The plus key is spelled out because "+" separates the parts. An
  // unknown key such as "dead_nothing", or two characters such as "üü", gives an empty string for
  // the whole accelerator, not the modifiers alone.
  for (const auto& [accelerator, gtk] :
       {std::pair{"ctrl+alt+r", "<Control><Alt>r"}, std::pair{"cmd+shift+f5", "<Super><Shift>F5"},
        std::pair{"ctrl+alt+y", "<Control><Alt>y"}, std::pair{"ctrl+alt+ü", "<Control><Alt>udiaeresis"},
        std::pair{"ctrl+alt+<", "<Control><Alt>less"}, std::pair{"ctrl+alt+plus", "<Control><Alt>plus"},
        std::pair{"ctrl+alt+к", "<Control><Alt>Cyrillic_ka"}, std::pair{"ctrl+alt+arrowup", "<Control><Alt>Up"},
        std::pair{"ctrl+alt+dead_acute", "<Control><Alt>dead_acute"}, std::pair{"ctrl+alt+dead_nothing", ""},
        std::pair{"ctrl+alt+üü", ""}, std::pair{"", ""}})
    EXPECT_EQ(platform::gtk_accelerator_from(accelerator), gtk) << accelerator;
}

}  // namespace
}  // namespace quillory
