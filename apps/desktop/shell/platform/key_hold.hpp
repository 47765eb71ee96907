#pragma once

// Between the end of a selection and the popup taking the keyboard, the
// overlay is gone and the popup is not up yet: the window system hands the
// focus back to the window behind, and whatever the user types at once would
// land there. A key hold takes the keyboard for the program over that gap,
// keeps the keys, and gives them to the popup once it has the keyboard.

#include <chrono>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

// Takes the keyboard now, while `overlay` still has it: from here every key
// press and release is kept, in order, and reaches no window. A hold already
// running goes on with the keys it kept. The keyboard comes back by itself
// after `bound` even if nothing hands the keys over, and the keys kept are
// then dropped. A window that is not a native one holds nothing.
Status hold_keys(Window& overlay, std::chrono::milliseconds bound);

// The keys kept go to `target`, in the order they were typed, once it has
// the keyboard (at once when it already has it), and the keyboard is let go
// in the same step, so that keys typed later follow them. Without a hold,
// nothing happens.
void hand_held_keys_to(Window& target);

// Lets the keyboard go and forgets the keys kept.
void drop_held_keys(Window& any);

// True while keys are being held.
bool holding_keys(Window& any);

}  // namespace quillory::platform
