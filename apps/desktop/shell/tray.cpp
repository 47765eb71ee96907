/*
 * Draws the tray icon, builds its menu and carries out the menu's choices. Creating the tray joins
 * the three: it builds the menu, hands over the icon as pixels and as SVG, and registers the
 * handler that receives the id of a chosen item. A later refresh rebuilds the whole menu from the
 * current hot keys and settings and swaps it in under the same tray id. The item ids are the only
 * link between menu and handler, so both must change together.
 */
#include "tray.hpp"

#include <fmt/format.h>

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

// Empty when no configuration is registered with the app.
std::string app_version(App& app) {
  auto configuration = app.state<config::AppConfiguration>();
  return configuration ? configuration->identity.version.to_string() : std::string();
}

// The glyph: three bars with semicircular ends, stepped like lines of text,
// and a dot beside the last one.
struct Bar {
  // Left, right, top and bottom edges in icon pixels, with y growing downwards. Each bar must be
  // at least as wide as it is high, or the clamp in inside_capsule gets its bounds the wrong way
  // round.
  double x0, x1, y0, y1;
};
constexpr Bar kBars[] = {{10, 42, 3, 10}, {5, 37, 14, 21}, {0, 25, 24, 31}};
constexpr double kDotX = 32, kDotY = 28, kDotRadius = 5;

bool inside_capsule(double px, double py, const Bar& bar) {
  const double r = (bar.y1 - bar.y0) / 2, cy = bar.y0 + r;
  const double cx = std::clamp(px, bar.x0 + r, bar.x1 - r);
  return std::hypot(px - cx, py - cy) <= r;
}

bool inside_glyph(double px, double py) {
  return std::any_of(std::begin(kBars), std::end(kBars), [&](const Bar& bar) { return inside_capsule(px, py, bar); }) ||
         std::hypot(px - kDotX, py - kDotY) <= kDotRadius;
}

platform::TrayMenuItem plain(std::string id, std::string label) {
  return {std::move(id), std::move(label), std::nullopt, false};
}
platform::TrayMenuItem separator() { return {{}, {}, std::nullopt, true}; }

}  // namespace

const std::array<std::uint8_t, kIconWidth * kIconHeight * 4>& icon_rgba() {
  // Computed on the first call and kept for the life of the process, so the returned reference
  // stays valid.
  static const auto pixels = [] {
    std::array<std::uint8_t, kIconWidth * kIconHeight * 4> out{};
    constexpr int kSamples = 4;  // per axis, for smooth edges
    for (std::uint32_t y = 0; y < kIconHeight; ++y) {
      for (std::uint32_t x = 0; x < kIconWidth; ++x) {
        double covered = 0;
        for (int sy = 0; sy < kSamples; ++sy) {
          for (int sx = 0; sx < kSamples; ++sx) {
            // Samples sit at the centres of a 4 x 4 grid, at offsets 0.125, 0.375, 0.625 and
            // 0.875.
            const double px = x + (sx + 0.5) / kSamples, py = y + (sy + 0.5) / kSamples;
            covered += inside_glyph(px, py) ? 1 : 0;
          }
        }
        // Only the alpha byte is written; the colour bytes stay 0, which is black. With 8 of 16
        // samples covered, 127.5 rounds to 128.
        out[(y * kIconWidth + x) * 4 + 3] =
            static_cast<std::uint8_t>(std::lround(255 * covered / (kSamples * kSamples)));
      }
    }
    return out;
  }();
  return pixels;
}

std::string icon_svg_shapes() {
  std::string shapes;
  for (const Bar& bar : kBars) {
    const double r = (bar.y1 - bar.y0) / 2;
    shapes += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" rx="{}"/>)", bar.x0, bar.y0, bar.x1 - bar.x0,
                          bar.y1 - bar.y0, r);
  }
  shapes += fmt::format(R"(<circle cx="{}" cy="{}" r="{}"/>)", kDotX, kDotY, kDotRadius);
  return shapes;
}

// The version is left out only if the stored one equals the running one exactly. Settings that
// cannot be opened, or a missing or non-string value, give the label with the version.
std::string whats_new_label(App& app) {
  const std::string version = app_version(app);
  if (auto settings = open_settings(app)) {
    auto seen = (*settings)->get("lastSeenWhatsNewVersion");
    if (seen && seen->is_string() && seen->get<std::string>() == version) return "What\u2019s New\u2026";
  }
  return "What\u2019s New in " + version + "\u2026";
}

// A profile with neither a seen version nor finished onboarding gets the running version marked as
// seen, and so the plain label. One that finished onboarding without a stored version is left
// alone, and its label names the version. This must therefore run before onboarding is marked
// complete.
void initialize_whats_new_state(App& app) {
  auto settings = open_settings(app);
  if (!settings) return;
  auto seen = (*settings)->get("lastSeenWhatsNewVersion");
  auto completed = (*settings)->get("onboardingCompleted");
  const bool has_version = seen && seen->is_string();
  // Only the JSON boolean true counts; a missing value or the string "true" does not.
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
  // A value in the status marks that hot key as unavailable, so has_value() is passed as the
  // unavailable flag.
  menu.push_back(action_item(app, "capture", "Capture Now", shortcut::HotkeyKind::Capture, status.capture.has_value()));
  menu.push_back(
      action_item(app, "compose", "Compose Message", shortcut::HotkeyKind::Compose, status.compose.has_value()));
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
  platform::TrayIcon icon{kIconWidth, kIconHeight, pixels, true, icon_svg_shapes()};
  // The callback keeps a reference to the app, which must outlive the tray icon.
  return tray->create(kTrayId, icon, "Quillory", *menu, [&app](const std::string& id) { tray_menu_handler(app, id); });
}

void refresh_menu(App& app) {
  auto tray = app.state<platform::Tray>();
  // Without a tray there is nothing to refresh, so calling this before create_tray does no harm.
  if (!tray || !tray->exists(kTrayId)) return;
  auto menu = build_menu(app);
  if (!menu) {
    log::warn(kTarget, "tray menu rebuild failed: {}", menu.error());
    // Returning here leaves the menu that is already shown in place.
    return;
  }
  if (auto set = tray->set_menu(kTrayId, *menu); !set) log::warn(kTarget, "tray menu refresh failed: {}", set.error());
}

// An id that matches no branch, such as the empty one of a separator, does nothing.
void tray_menu_handler(App& app, const std::string& id) {
  // Pages held back after their web process kept ending get one more try,
  // so that the window asked for can show its page (Quit needs none).
  const bool wants_pages = id == "capture" || id == "compose" || id == "history" || id == "settings" ||
                           id == "whats-new" || id == "feedback" || id == "report-issue";
  // Comes before the branches so that the pages are revived before a window is asked to show one.
  if (wants_pages) app.revive_pages();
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
