#pragma once

#include <memory>

#include "platform/monitors.hpp"

namespace quillory::platform {

// The monitors of GDK's default display (RandR monitors on X11). Creating it
// touches nothing; every call asks GDK anew, on the main thread.
std::shared_ptr<Monitors> make_x11_monitors();

}  // namespace quillory::platform
