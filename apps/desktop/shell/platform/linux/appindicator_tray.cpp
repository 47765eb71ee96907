#include "platform/linux/appindicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>

#include "platform/linux/gobject_ptr.hpp"
#include "platform/log.hpp"

namespace quillory::platform {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::tray";
// The panel side of StatusNotifierItem: items register with whoever owns it.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A panel that has just taken the name may not answer yet: ask again this
// often, this many times, before leaving it to the next appearance.
constexpr guint kRegisterRetryMs = 250;
constexpr int kRegisterAttempts = 40;
// How long the indicator library gets to register an item by itself with a
// watcher that was there from the start.
constexpr guint kLibraryRegisterGraceMs = 2000;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Key names as the hot-key syntax writes them, to GDK key names.
std::string gdk_key_name(std::string key) {
  if (key.starts_with("key") && key.size() == 4) return key.substr(3);
  if (key.starts_with("digit") && key.size() == 6) return key.substr(5);
  static const std::map<std::string, std::string, std::less<>> names = {
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"arrowup", "Up"},
      {"arrowdown", "Down"},
      {"arrowleft", "Left"},
      {"arrowright", "Right"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"minus", "minus"},
      {"equal", "equal"},
      {"comma", "comma"},
      {"period", "period"},
      {"slash", "slash"},
      {"backslash", "backslash"},
      {"semicolon", "semicolon"},
      {"quote", "apostrophe"},
      {"backquote", "grave"},
      {"bracketleft", "bracketleft"},
      {"bracketright", "bracketright"},
      {"plus", "plus"},
  };
  if (auto it = names.find(key); it != names.end()) return it->second;
  if (key.size() >= 2 && key[0] == 'f' && std::all_of(key.begin() + 1, key.end(), ::isdigit))
    return "F" + key.substr(1);
  // A dead key goes by its keysym's name, as the hot key does.
  if (key.starts_with("dead_")) {
    const guint keyval = gdk_keyval_from_name(key.c_str());
    return keyval >= GDK_KEY_dead_grave && keyval <= GDK_KEY_dead_longsolidusoverlay ? key : std::string();
  }
  // Any other single character, as the layout types it ("y", "ü", "<").
  if (key.empty()) return {};
  const gunichar character = g_utf8_get_char_validated(key.c_str(), static_cast<gssize>(key.size()));
  if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) return {};
  if (g_utf8_next_char(key.c_str()) != key.c_str() + key.size()) return {};
  const char* name = gdk_keyval_name(gdk_unicode_to_keyval(character));
  return name ? std::string(name) : std::string();
}

struct ItemData {
  Tray::SelectHandler* handler;
  std::string id;
};

// Where the indicator library exports an item (its id with every character
// but letters and digits made "_"); a watcher is given this path and takes
// our bus name from the call.
std::string item_object_path(std::string_view id) {
  std::string path = "/org/ayatana/NotificationItem/";
  for (unsigned char c : id) path.push_back(std::isalnum(c) ? static_cast<char>(c) : '_');
  return path;
}

bool gtk_theme_prefers_dark() {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  linux_impl::GCharPtr owned(theme);
  // GTK_THEME overrides the configured theme, variant included ("Adwaita:dark").
  const char* forced = g_getenv("GTK_THEME");
  return theme_prefers_dark(prefer_dark, forced && *forced ? forced : (theme ? theme : ""));
}

Status write_file(const std::filesystem::path& file, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("tray icon: " + ec.message());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return fail("tray icon: cannot write " + file.string());
  return {};
}

class AppIndicatorTray final : public Tray {
 public:
  explicit AppIndicatorTray(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~AppIndicatorTray() override {
    if (theme_watched_) g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
    if (watch_) g_bus_unwatch_name(watch_);
    if (unconnected_check_) g_source_remove(unconnected_check_);
    g_cancellable_cancel(cancellable_.get());
    for (guint source : retries_) g_source_remove(source);
    for (auto& [id, entry] : entries_) {
      // The library may keep the indicator a while and still report on it.
      g_signal_handlers_disconnect_by_data(entry.indicator, entry.registered.get());
      g_object_unref(entry.indicator);
    }
  }

  Status create(std::string_view id, const TrayIcon& icon, std::string_view tooltip, const TrayMenu& menu,
                SelectHandler on_select) override {
    if (entries_.contains(std::string(id))) return fail("tray icon \"" + std::string(id) + "\" already exists");
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
      return fail("tray icon: bad image size");
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return fail("tray icon: " + ec.message());
    std::string name = "quillory-tray-" + std::string(id);
    const bool symbolic = icon.template_image && !icon.svg_shapes.empty();
    if (symbolic) {
      // A symbolic icon in the theme path handed to the panel: panels that
      // recolour symbolic icons draw it in their own colour; the others
      // show the variant that suits the theme's light or dark panels.
      for (bool dark_panel : {false, true}) {
        const std::string svg = symbolic_svg(icon.width, icon.height, icon.svg_shapes, dark_panel);
        const std::string file = symbolic_name(id, dark_panel) + ".svg";
        for (const auto& path : {dir_ / file, dir_ / "hicolor" / "scalable" / "status" / file})
          if (auto written = write_file(path, svg); !written) return written;
      }
      name = symbolic_name(id, gtk_theme_prefers_dark());
    } else {
      const std::filesystem::path file = dir_ / (name + ".png");
      std::vector<std::uint8_t> pixels(icon.rgba.begin(), icon.rgba.end());
      auto pixbuf = linux_impl::adopt(
          gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                   static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
      GError* raw = nullptr;
      if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &raw, nullptr)) {
        linux_impl::GErrorPtr error(raw);
        return fail("tray icon: " + std::string(error->message));
      }
    }
    Entry entry;
    entry.handler = std::make_unique<SelectHandler>(std::move(on_select));
    entry.indicator = app_indicator_new_with_path(std::string(id).c_str(), name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
    g_signal_connect(
        entry.indicator, "connection-changed",
        G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer flag) { *static_cast<bool*>(flag) = connected; }),
        entry.registered.get());
    app_indicator_set_title(entry.indicator, std::string(tooltip).c_str());
    app_indicator_set_status(entry.indicator, APP_INDICATOR_STATUS_ACTIVE);
    entry.symbolic = symbolic;
    auto [it, inserted] = entries_.emplace(std::string(id), std::move(entry));
    watch_watcher();
    if (symbolic) watch_theme();
    return set_menu(it->first, menu);
  }

  bool exists(std::string_view id) const override { return entries_.contains(std::string(id)); }

  Status set_menu(std::string_view id, const TrayMenu& menu) override {
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return fail("no tray icon \"" + std::string(id) + "\"");
    GtkWidget* widget = gtk_menu_new();
    // Accelerators reach the panel's menu (dbusmenu's "shortcut") only when
    // they live in an accel group; a label's own accelerator stays local.
    GtkAccelGroup* accel_group = it->second.accel_group.get();
    gtk_menu_set_accel_group(GTK_MENU(widget), accel_group);
    for (const auto& item : menu) {
      if (item.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(widget), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      if (item.accelerator) {
        guint key = 0;
        GdkModifierType mods{};
        const std::string gtk = gtk_accelerator_from(*item.accelerator);
        if (!gtk.empty()) gtk_accelerator_parse(gtk.c_str(), &key, &mods);
        // An accelerator the menu cannot show leaves the plain label.
        if (key != 0) {
          gtk_widget_add_accelerator(entry, "activate", accel_group, key, mods, GTK_ACCEL_VISIBLE);
          // The item's label points at the group without holding it, and the
          // panel's menu copy may keep the item after the tray has gone.
          g_object_set_data_full(G_OBJECT(entry), "quillory-accel-group", g_object_ref(accel_group), g_object_unref);
        }
      }
      auto* data = new ItemData{it->second.handler.get(), item.id};
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
            auto* item_data = static_cast<ItemData*>(d);
            (*item_data->handler)(item_data->id);
          }),
          data, [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
    }
    gtk_widget_show_all(widget);
    app_indicator_set_menu(it->second.indicator, GTK_MENU(widget));
    return {};
  }

 private:
  struct Entry {
    // One group serves every menu of the entry.
    linux_impl::GObjectPtr<GtkAccelGroup> accel_group{gtk_accel_group_new()};
    AppIndicator* indicator = nullptr;
    std::unique_ptr<SelectHandler> handler;
    bool symbolic = false;
    // Whether the library's own registration was answered; its "connected"
    // property only says that a watcher is there.
    std::unique_ptr<bool> registered = std::make_unique<bool>(false);
  };

  static std::string symbolic_name(std::string_view id, bool dark_panel) {
    return "quillory-tray-" + std::string(id) + (dark_panel ? "-light" : "-dark") + "-symbolic";
  }

  // The user may switch between light and dark themes while we run: follow
  // with the other variant (a new name makes the panel load it).
  void watch_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (theme_watched_ || !settings) return;
    theme_watched_ = true;
    const auto changed = +[](GObject*, GParamSpec*, gpointer self) {
      auto* tray = static_cast<AppIndicatorTray*>(self);
      const bool dark = gtk_theme_prefers_dark();
      for (auto& [id, entry] : tray->entries_)
        if (entry.symbolic) app_indicator_set_icon_full(entry.indicator, symbolic_name(id, dark).c_str(), nullptr);
    };
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), this);
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(changed), this);
  }
  struct Attempt {
    AppIndicatorTray* tray;
    std::string id;
    int number;
  };

  // A panel restart takes the watcher away and brings a new one, which knows
  // nothing of our items; the indicator library does not always register
  // again by itself, so every appearance after an absence gets our items.
  void watch_watcher() {
    if (watch_) return;
    watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection* bus, const gchar*, const gchar* owner, gpointer self) {
          auto* tray = static_cast<AppIndicatorTray*>(self);
          tray->bus_ = linux_impl::retain(bus);  // the library registers with the one it finds at start
          if (!tray->watcher_missed_) {
            tray->check_library_registered();
            return;
          }
          tray->watcher_missed_ = false;
          log::info(kTarget, "a status notifier watcher appeared ({}): registering the tray icon", owner);
          for (const auto& [id, entry] : tray->entries_) tray->register_item(id, 1);
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<AppIndicatorTray*>(self)->watcher_missed_ = true;
        },
        this, nullptr);
  }

  // The library watches for the watcher and fetches the bus it talks on in
  // parallel; when the watcher is seen before the bus has come, it asks on a
  // bus it does not have and never registers. Items it has not connected
  // after a while are registered here.
  void check_library_registered() {
    if (unconnected_check_) return;
    unconnected_check_ = g_timeout_add(
        kLibraryRegisterGraceMs,
        +[](gpointer self) -> gboolean {
          auto* tray = static_cast<AppIndicatorTray*>(self);
          tray->unconnected_check_ = 0;
          if (tray->watcher_missed_) return G_SOURCE_REMOVE;
          for (const auto& [id, entry] : tray->entries_) {
            if (*entry.registered) continue;
            log::info(kTarget,
                      "the tray icon \"{}\" is not registered with the status notifier watcher: registering it", id);
            tray->register_item(id, 1);
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void register_item(const std::string& id, int attempt) {
    auto* data = new Attempt{this, id, attempt};
    g_dbus_connection_call(
        bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", item_object_path(id).c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
        +[](GObject* source, GAsyncResult* result, gpointer d) {
          std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(d));
          GError* raw = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
          linux_impl::GErrorPtr error(raw);
          if (reply) {
            g_variant_unref(reply);
            return;
          }
          if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the tray is gone
          attempt->tray->retry(std::move(attempt), error ? error->message : "no reply");
        },
        data);
  }

  void retry(std::unique_ptr<Attempt> attempt, std::string_view error) {
    if (attempt->number >= kRegisterAttempts || watcher_missed_) {
      log::warn(kTarget, "registering the tray icon with the status notifier watcher failed: {}", error);
      return;
    }
    auto* next = attempt.release();
    ++next->number;
    const guint source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kRegisterRetryMs,
        +[](gpointer d) -> gboolean {
          auto* a = static_cast<Attempt*>(d);
          a->tray->retries_.erase(g_source_get_id(g_main_current_source()));
          a->tray->register_item(a->id, a->number);
          return G_SOURCE_REMOVE;
        },
        next, [](gpointer d) { delete static_cast<Attempt*>(d); });
    retries_.insert(source);
  }

  std::filesystem::path dir_;
  std::map<std::string, Entry> entries_;
  guint watch_ = 0;
  bool watcher_missed_ = false;
  bool theme_watched_ = false;
  linux_impl::GObjectPtr<GDBusConnection> bus_;
  guint unconnected_check_ = 0;
  linux_impl::GObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
  std::set<guint> retries_;
};

}  // namespace

bool theme_prefers_dark(bool prefer_dark_setting, std::string_view theme_name) {
  const std::string name = lower(theme_name);
  return prefer_dark_setting || name.ends_with("-dark") || name.ends_with(":dark");
}

std::string symbolic_svg(std::uint32_t width, std::uint32_t height, std::string_view shapes, bool dark_panel) {
  // Light glyph on dark panels, dark glyph on light ones.
  const char* colour = dark_panel ? "#ffffff" : "#000000";
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
         "\"><g fill=\"" + colour + "\">" + std::string(shapes) + "</g></svg>\n";
}

std::string gtk_accelerator_from(std::string_view accelerator) {
  std::string out;
  std::string key;
  std::size_t start = 0;
  std::vector<std::string> parts;
  while (start <= accelerator.size()) {
    auto plus = accelerator.find('+', start);
    if (plus == std::string_view::npos) plus = accelerator.size();
    std::string part = lower(accelerator.substr(start, plus - start));
    part.erase(0, part.find_first_not_of(' '));
    part.erase(part.find_last_not_of(' ') + 1);
    if (!part.empty()) parts.push_back(part);
    start = plus + 1;
  }
  if (parts.empty()) return {};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& m = parts[i];
    if (m == "ctrl" || m == "control")
      out += "<Control>";
    else if (m == "alt" || m == "option")
      out += "<Alt>";
    else if (m == "shift")
      out += "<Shift>";
    else if (m == "cmd" || m == "command" || m == "super" || m == "meta")
      out += "<Super>";
    else
      return {};
  }
  key = gdk_key_name(parts.back());
  if (key.empty()) return {};
  return out + key;
}

std::unique_ptr<Tray> make_appindicator_tray(std::filesystem::path icon_directory) {
  return std::make_unique<AppIndicatorTray>(std::move(icon_directory));
}

}  // namespace quillory::platform
