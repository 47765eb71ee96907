#pragma once

#include <memory>

#include "platform/monitors.hpp"

namespace quillory::platform {

// The monitors of GDK's default display: the X server's RandR monitors, those
// defined without an output included (GDK's own list where the server has
// no RandR 1.5). Creating it touches nothing; every call asks the server
// anew, on the main thread.
std::shared_ptr<Monitors> make_x11_monitors();

}  // namespace quillory::platform
