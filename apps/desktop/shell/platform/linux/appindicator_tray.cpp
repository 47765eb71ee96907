#include "platform/linux/appindicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <map>

#include "platform/linux/gobject_ptr.hpp"

namespace quillory::platform {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Key names as the hot-key syntax writes them, to GDK key names.
std::string gdk_key_name(std::string key) {
  if (key.starts_with("key") && key.size() == 4) return key.substr(3);
  if (key.starts_with("digit") && key.size() == 6) return key.substr(5);
  static const std::map<std::string, std::string, std::less<>> names = {
      {"space", "space"},       {"enter", "Return"},       {"return", "Return"},     {"tab", "Tab"},
      {"escape", "Escape"},     {"esc", "Escape"},         {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"insert", "Insert"},     {"home", "Home"},          {"end", "End"},           {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"}, {"arrowup", "Up"},        {"arrowdown", "Down"},    {"arrowleft", "Left"},
      {"arrowright", "Right"},  {"up", "Up"},              {"down", "Down"},         {"left", "Left"},
      {"right", "Right"},       {"minus", "minus"},        {"equal", "equal"},       {"comma", "comma"},
      {"period", "period"},     {"slash", "slash"},        {"backslash", "backslash"}, {"semicolon", "semicolon"},
      {"quote", "apostrophe"},  {"backquote", "grave"},    {"bracketleft", "bracketleft"},
      {"bracketright", "bracketright"},
  };
  if (auto it = names.find(key); it != names.end()) return it->second;
  if (key.size() >= 2 && key[0] == 'f' && std::all_of(key.begin() + 1, key.end(), ::isdigit)) return "F" + key.substr(1);
  if (key.size() == 1) return key;
  return {};
}

struct ItemData {
  Tray::SelectHandler* handler;
  std::string id;
};

class AppIndicatorTray final : public Tray {
 public:
  explicit AppIndicatorTray(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~AppIndicatorTray() override {
    for (auto& [id, entry] : entries_) {
      g_object_unref(entry.indicator);
    }
  }

  Status create(std::string_view id, const TrayIcon& icon, std::string_view tooltip, const TrayMenu& menu,
                SelectHandler on_select) override {
    if (entries_.contains(std::string(id))) return fail("tray icon \"" + std::string(id) + "\" already exists");
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return fail("tray icon: bad image size");
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return fail("tray icon: " + ec.message());
    const std::string name = "quillory-tray-" + std::string(id);
    const std::filesystem::path file = dir_ / (name + ".png");
    std::vector<std::uint8_t> pixels(icon.rgba.begin(), icon.rgba.end());
    auto pixbuf = linux_impl::adopt(gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                             static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                             static_cast<int>(icon.width * 4), nullptr, nullptr));
    GError* raw = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &raw, nullptr)) {
      linux_impl::GErrorPtr error(raw);
      return fail("tray icon: " + std::string(error->message));
    }
    Entry entry;
    entry.handler = std::make_unique<SelectHandler>(std::move(on_select));
    entry.indicator = app_indicator_new_with_path(std::string(id).c_str(), name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
    app_indicator_set_title(entry.indicator, std::string(tooltip).c_str());
    app_indicator_set_status(entry.indicator, APP_INDICATOR_STATUS_ACTIVE);
    auto [it, inserted] = entries_.emplace(std::string(id), std::move(entry));
    return set_menu(it->first, menu);
  }

  bool exists(std::string_view id) const override { return entries_.contains(std::string(id)); }

  Status set_menu(std::string_view id, const TrayMenu& menu) override {
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return fail("no tray icon \"" + std::string(id) + "\"");
    GtkWidget* widget = gtk_menu_new();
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
        if (key != 0) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(entry))), key, mods);
      }
      auto* data = new ItemData{it->second.handler.get(), item.id};
      g_signal_connect_data(
          entry, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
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
    AppIndicator* indicator = nullptr;
    std::unique_ptr<SelectHandler> handler;
  };
  std::filesystem::path dir_;
  std::map<std::string, Entry> entries_;
};

}  // namespace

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
    if (m == "ctrl" || m == "control") out += "<Control>";
    else if (m == "alt" || m == "option") out += "<Alt>";
    else if (m == "shift") out += "<Shift>";
    else if (m == "cmd" || m == "command" || m == "super" || m == "meta") out += "<Super>";
    else return {};
  }
  key = gdk_key_name(parts.back());
  if (key.empty()) return {};
  return out + key;
}

std::unique_ptr<Tray> make_appindicator_tray(std::filesystem::path icon_directory) {
  return std::make_unique<AppIndicatorTray>(std::move(icon_directory));
}

}  // namespace quillory::platform
