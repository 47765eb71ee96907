#include "tray.hpp"

#include <algorithm>
#include <cmath>

#include "capture.hpp"
#include "config/app_configuration.hpp"
#include "lib.hpp"
#include "platform/log.hpp"
#include "windows.hpp"

namespace quillory::tray {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::tray";
constexpr std::string_view kTrayId = "main";

std::string app_version(App& app) {
  auto configuration = app.state<config::AppConfiguration>();
  return configuration ? configuration->identity.version.to_string() : std::string();
}

// Coverage of one pixel by a horizontal capsule (semicircular ends) or a disc.
double capsule(double px, double py, double x0, double x1, double y0, double y1) {
  const double r = (y1 - y0) / 2, cy = y0 + r;
  const double cx = std::clamp(px, x0 + r, x1 - r);
  return std::hypot(px - cx, py - cy) <= r ? 1.0 : 0.0;
}

platform::TrayMenuItem plain(std::string id, std::string label) { return {std::move(id), std::move(label), std::nullopt, false}; }
platform::TrayMenuItem separator() { return {{}, {}, std::nullopt, true}; }

}  // namespace

const std::array<std::uint8_t, kIconWidth * kIconHeight * 4>& icon_rgba() {
  static const auto pixels = [] {
    std::array<std::uint8_t, kIconWidth * kIconHeight * 4> out{};
    constexpr int kSamples = 4;  // per axis, for smooth edges
    for (std::uint32_t y = 0; y < kIconHeight; ++y) {
      for (std::uint32_t x = 0; x < kIconWidth; ++x) {
        double covered = 0;
        for (int sy = 0; sy < kSamples; ++sy) {
          for (int sx = 0; sx < kSamples; ++sx) {
            const double px = x + (sx + 0.5) / kSamples, py = y + (sy + 0.5) / kSamples;
            const bool inside = capsule(px, py, 10, 42, 3, 10) > 0 || capsule(px, py, 5, 37, 14, 21) > 0 ||
                                capsule(px, py, 0, 25, 24, 31) > 0 || std::hypot(px - 32, py - 28) <= 5;
            covered += inside ? 1 : 0;
          }
        }
        out[(y * kIconWidth + x) * 4 + 3] = static_cast<std::uint8_t>(std::lround(255 * covered / (kSamples * kSamples)));
      }
    }
    return out;
  }();
  return pixels;
}

std::string whats_new_label(App& app) {
  const std::string version = app_version(app);
  if (auto settings = open_settings(app)) {
    auto seen = (*settings)->get("lastSeenWhatsNewVersion");
    if (seen && seen->is_string() && seen->get<std::string>() == version) return "What\u2019s New\u2026";
  }
  return "What\u2019s New in " + version + "\u2026";
}

void initialize_whats_new_state(App& app) {
  auto settings = open_settings(app);
  if (!settings) return;
  auto seen = (*settings)->get("lastSeenWhatsNewVersion");
  auto completed = (*settings)->get("onboardingCompleted");
  const bool has_version = seen && seen->is_string();
  const bool onboarded = completed && *completed == platform::Json(true);
  if (has_version || onboarded) return;
  (*settings)->set("lastSeenWhatsNewVersion", app_version(app));
  if (auto saved = (*settings)->save(); !saved)
    log::warn(kTarget, "failed to initialize What's New state: {}", saved.error());
}

platform::TrayMenuItem action_item(App& app, std::string id, std::string label, shortcut::HotkeyKind kind,
                                   bool unavailable) {
  if (unavailable) return {std::move(id), std::move(label) + " (shortcut unavailable)", std::nullopt, false};
  // An accelerator the menu layer cannot read simply isn't shown.
  return {std::move(id), std::move(label), shortcut::stored_hotkey(app, kind), false};
}

Result<platform::TrayMenu> build_menu(App& app) {
  const shortcut::HotkeyStatus status = shortcut::hotkey_status(app);
  platform::TrayMenu menu;
  menu.push_back(action_item(app, "capture", "Capture Now", shortcut::HotkeyKind::Capture, status.capture.has_value()));
  menu.push_back(action_item(app, "compose", "Compose Message", shortcut::HotkeyKind::Compose, status.compose.has_value()));
  menu.push_back(separator());
  menu.push_back(plain("history", "History\u2026"));
  menu.push_back(plain("settings", "Settings\u2026"));
  menu.push_back(plain("whats-new", whats_new_label(app)));
  menu.push_back(plain("feedback", "Give Feedback"));
  menu.push_back(plain("report-issue", "Report Issue"));
  menu.push_back(separator());
  menu.push_back(plain("quit", "Quit"));
  return menu;
}

Status create_tray(App& app) {
  auto tray = app.state<platform::Tray>();
  if (!tray) return fail("no tray facility");
  auto menu = build_menu(app);
  if (!menu) return fail(menu.error());
  const auto& pixels = icon_rgba();
  platform::TrayIcon icon{kIconWidth, kIconHeight, pixels, true};
  return tray->create(kTrayId, icon, "Quillory", *menu, [&app](const std::string& id) { tray_menu_handler(app, id); });
}

void refresh_menu(App& app) {
  auto tray = app.state<platform::Tray>();
  if (!tray || !tray->exists(kTrayId)) return;
  auto menu = build_menu(app);
  if (!menu) {
    log::warn(kTarget, "tray menu rebuild failed: {}", menu.error());
    return;
  }
  if (auto set = tray->set_menu(kTrayId, *menu); !set) log::warn(kTarget, "tray menu refresh failed: {}", set.error());
}

void tray_menu_handler(App& app, const std::string& id) {
  if (id == "capture") {
    if (auto started = capture::start_capture(app); !started) log::warn(kTarget, "capture failed: {}", started.error());
  } else if (id == "compose") {
    if (auto started = capture::start_compose(app); !started) log::warn(kTarget, "compose failed: {}", started.error());
  } else if (id == "history") {
    (void)windows::show_history(app);
  } else if (id == "settings") {
    (void)windows::show_settings(app, std::nullopt, std::nullopt, false, false);
  } else if (id == "whats-new") {
    (void)windows::show_settings(app, "about", "whats-new", false, false);
  } else if (id == "feedback") {
    (void)windows::show_feedback(app);
  } else if (id == "report-issue") {
    (void)windows::show_report_issue(app);
  } else if (id == "quit") {
    app.quit(0);
  }
}

}  // namespace quillory::tray
