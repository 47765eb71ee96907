#pragma once

// Notifications on the desktop's notification server
// (org.freedesktop.Notifications on the session bus): for what the user must
// hear of when no window of this program is there to say it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quillory::platform {

// Shows a notification and answers the server's id for it. Waits at most
// `wait` for the server, so that a hung one never holds up the caller.
Result<std::uint32_t> show_desktop_notification(std::string_view app_name, std::string_view summary,
                                                std::string_view body,
                                                std::chrono::milliseconds wait = std::chrono::seconds(1));
// Takes a notification shown before off the desktop; one already gone is no
// error.
Status close_desktop_notification(std::uint32_t id, std::chrono::milliseconds wait = std::chrono::seconds(1));

}  // namespace quillory::platform
