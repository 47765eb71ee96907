#pragma once

// Showing and hiding the secondary windows, and the events that tell their
// pages why they were opened.

#include <optional>
#include <string>
#include <string_view>

#include "platform/window_layer.hpp"

namespace quillory::windows {

using platform::App;

struct SettingsShowPayload {
  std::optional<std::string> tab;
  std::optional<std::string> about_view;
  bool resume_popup = false;
  bool start_sign_in = false;
};

nlohmann::json to_json(const SettingsShowPayload& payload);

Status show_settings(App& app, std::optional<std::string> tab, std::optional<std::string> about_view, bool resume_popup,
                     bool start_sign_in);
Status show_feedback(App& app);
Status show_report_issue(App& app);
Status show_history(App& app);
Status show_onboarding(App& app, std::optional<std::string> step);

// A capture took this window off the screen (`focused`: it had the keyboard).
void note_hidden_by_capture(App& app, std::string_view label, bool focused);
// The capture is over: the windows it hid that are still hidden come back,
// without the keyboard unless `give_focus` and one of them had it.
void restore_hidden_by_capture(App& app, bool give_focus);

void hide_settings(App& app);
void hide_feedback(App& app);
void hide_report_issue(App& app);
void hide_history(App& app);
void hide_onboarding(App& app);

}  // namespace quillory::windows
