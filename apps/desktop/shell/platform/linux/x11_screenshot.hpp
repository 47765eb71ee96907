#pragma once

#include <memory>
#include <string>

#include "platform/screenshot.hpp"

namespace quillory::platform {

// Grabs from the display GDK opened ($DISPLAY when GDK has none).
std::shared_ptr<ScreenGrabber> make_x11_screen_grabber();
// Grabs from the named display, e.g. ":91".
std::shared_ptr<ScreenGrabber> make_x11_screen_grabber(std::string display_name);

}  // namespace quillory::platform
