#pragma once

// Showing and hiding the secondary windows, and the events that tell their
// pages why they were opened.

#include <optional>
#include <string>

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

Status show_settings(App& app, std::optional<std::string> tab, std::optional<std::string> about_view,
                     bool resume_popup, bool start_sign_in);
Status show_feedback(App& app);
Status show_report_issue(App& app);
Status show_history(App& app);
Status show_onboarding(App& app, std::optional<std::string> step);

void hide_settings(App& app);
void hide_feedback(App& app);
void hide_report_issue(App& app);
void hide_history(App& app);
void hide_onboarding(App& app);

}  // namespace quillory::windows
