/*
 * Shows and hides the secondary windows and keeps a record, shared through AppState, of those a
 * capture took off the screen. Each show function goes through show_and_focus, which first drops
 * the window from that record; an event for the page follows only once the window is shown and
 * focused. note_hidden_by_capture fills the record while a capture runs, and
 * restore_hidden_by_capture empties it and brings the windows back.
 */
#include "windows.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/log.hpp"
#include "state.hpp"

namespace quillory::windows {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::windows";

// The configured windows exist from launch; one missing is a programming error.
platform::Window& configured(App& app, std::string_view label) {
  platform::Window* window = app.window(label);
  if (!window) {
    // The precision argument bounds the print, since a string_view need not end in a null byte.
    std::fprintf(stderr, "window \"%.*s\" is missing: it is defined in the application configuration\n",
                 static_cast<int>(label.size()), label.data());
    std::abort();
  }
  return *window;
}

// A window shown again while a capture had it hidden is the user's again:
// the end of the capture leaves it as the user leaves it.
void forget_hidden_by_capture(App& app, std::string_view label) {
  auto state = app.state<AppState>();
  if (!state) return;
  auto hidden = state->hidden_by_capture.lock();
  std::erase(hidden->labels, label);
  if (hidden->focused == label) hidden->focused.reset();
}

Status show_and_focus(App& app, platform::Window& window) {
  // Comes before the show, so the window leaves the record even when showing it then fails.
  forget_hidden_by_capture(app, window.label());
  if (auto shown = window.show(); !shown) return shown;
  return window.set_focus();
}

// Unlike configured(), a missing window is simply skipped, and a failed hide is dropped.
void hide(App& app, std::string_view label) {
  if (platform::Window* window = app.window(label)) (void)window->hide();
}

}  // namespace

// Absent optionals become null instead of missing keys, so the page finds all four keys in every
// payload.
nlohmann::json to_json(const SettingsShowPayload& p) {
  nlohmann::json j = nlohmann::json::object();
  j["tab"] = p.tab ? nlohmann::json(*p.tab) : nlohmann::json(nullptr);
  j["aboutView"] = p.about_view ? nlohmann::json(*p.about_view) : nlohmann::json(nullptr);
  j["resumePopup"] = p.resume_popup;
  j["startSignIn"] = p.start_sign_in;
  return j;
}

Status show_settings(App& app, std::optional<std::string> tab, std::optional<std::string> about_view, bool resume_popup,
                     bool start_sign_in) {
  platform::Window& window = configured(app, "settings");
  if (auto shown = show_and_focus(app, window); !shown) return shown;
  return window.emit_kept("settings-show",
                          to_json({std::move(tab), std::move(about_view), resume_popup, start_sign_in}));
}

Status show_feedback(App& app) {
  hide_report_issue(app);
  // Hiding alone is not enough: if a capture had hidden the report window, its end would bring it
  // back beside the feedback window.
  forget_hidden_by_capture(app, "report-issue");
  platform::Window& window = configured(app, "feedback");
  if (auto shown = show_and_focus(app, window); !shown) return shown;
  return window.emit_kept("feedback-show", nullptr);
}

Status show_report_issue(App& app) {
  hide_feedback(app);
  forget_hidden_by_capture(app, "feedback");
  platform::Window& window = configured(app, "report-issue");
  if (auto shown = show_and_focus(app, window); !shown) return shown;
  return window.emit_kept("report-issue-show", nullptr);
}

Status show_history(App& app) { return show_and_focus(app, configured(app, "history")); }

Status show_onboarding(App& app, std::optional<std::string> step) {
  // A refused policy is only logged; the onboarding window still opens.
  if (auto regular = app.set_activation_policy(platform::ActivationPolicy::Regular); !regular)
    log::warn(kTarget, "failed to show taskbar entry for onboarding: {}", regular.error());
  platform::Window& window = configured(app, "onboarding");
  if (auto shown = show_and_focus(app, window); !shown) return shown;
  if (step) return window.emit_kept("onboarding-show", *step);
  return {};
}

void note_hidden_by_capture(App& app, std::string_view label, bool focused) {
  auto state = app.state<AppState>();
  if (!state) return;
  auto hidden = state->hidden_by_capture.lock();
  // Keeps labels unique, so one erase per label is enough and noting a window twice is harmless.
  if (std::find(hidden->labels.begin(), hidden->labels.end(), label) == hidden->labels.end())
    hidden->labels.emplace_back(label);
  // The first focused window wins: settings noted with focus, then history with focus, leaves
  // settings.
  if (focused && !hidden->focused) hidden->focused = std::string(label);
}

void restore_hidden_by_capture(App& app, bool give_focus) {
  auto state = app.state<AppState>();
  if (!state) return;
  // Takes the record and leaves it empty in one step. The lock ends with this statement, so the
  // window calls below run without it, and a second restore finds nothing to do.
  WindowsHiddenByCapture hidden = std::exchange(*state->hidden_by_capture.lock(), {});
  for (const std::string& label : hidden.labels) {
    platform::Window* window = app.window(label);
    if (!window) continue;
    auto visible = window->is_visible();
    // A failed visibility query counts as hidden, so the window is shown anyway.
    if (visible && *visible) continue;
    // Without the keyboard: after a popup the application pasted into keeps it.
    if (auto shown = window->show_inactive(); !shown)
      log::warn(kTarget, "showing {} again after the capture failed: {}", label, shown.error());
  }
  // Runs after the loop, once the windows are back on screen.
  if (give_focus && hidden.focused) {
    if (platform::Window* window = app.window(*hidden.focused)) (void)window->set_focus();
  }
}

void hide_settings(App& app) { hide(app, "settings"); }
void hide_feedback(App& app) { hide(app, "feedback"); }
void hide_report_issue(App& app) { hide(app, "report-issue"); }
void hide_history(App& app) { hide(app, "history"); }

void hide_onboarding(App& app) {
  hide(app, "onboarding");
  if (auto accessory = app.set_activation_policy(platform::ActivationPolicy::Accessory); !accessory)
    log::warn(kTarget, "failed to restore tray-only policy after onboarding: {}", accessory.error());
}

}  // namespace quillory::windows
