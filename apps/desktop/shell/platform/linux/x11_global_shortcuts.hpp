#pragma once

// The X11 global-shortcut facility with its event thread's wait for X events
// given by the caller, so that tests can make that wait fail the way poll(2)
// can and see what the rest of the program gets then.

#include <poll.h>

#include <functional>
#include <memory>

#include "platform/window_layer.hpp"

namespace quillory::platform {

// poll(2)'s shape: the descriptors, their count and the time-out.
using EventWait = std::function<int(pollfd*, nfds_t, int)>;

std::unique_ptr<Facility> make_x11_global_shortcut_facility(EventWait wait);

}  // namespace quillory::platform
