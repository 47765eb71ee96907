#pragma once

// What the region-select overlay needs from the window system beyond the
// window layer: to stand above every other window, panels and full-screen
// windows included, exactly where it is put, and to take the keyboard
// without grabbing it (the global hot keys must keep working while it is up).

#include <chrono>
#include <functional>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

// Takes a window that has not been shown yet out of the window manager's
// hands: no frame, never moved, resized or restacked by the manager, on
// every workspace. A window that is not a native one is left as it is.
Status make_unmanaged(Window& window);

// Raises the shown window above all others and gives it the keyboard focus
// directly, without asking the window manager.
Status raise_and_focus(Window& window);

// Shrinks a hidden window's native surface and its web view to one pixel now.
// A hidden window is not laid out again until it is shown, so a size asked
// for while it is hidden would leave the monitor-sized surface, view and
// page (its canvases among them) in place the whole time it waits. A shown
// window, or one that is not a native one, is left as it is.
Status release_hidden_surface(Window& window);

// From the capture hot key until the overlay is gone, an Escape would go to
// whichever window has the keyboard and be lost: the overlay takes it only
// once it is revealed and focused, and may lose the focus again to a window
// manager that hands it back late. Until release_escape, Escape pressed
// anywhere, with any modifiers held, is taken for the overlay's own program
// and `pressed` runs on the main thread for each press. Catching again
// replaces the callback. A window that is not a native one catches nothing.
Status catch_escape(Window& overlay, std::function<void()> pressed);
void release_escape(Window& overlay);

// A capture just ended by Escape: the presses that follow at once belong to
// the same gesture and must not reach the windows that come back (Settings
// closes on Escape). Escape goes on being taken, and does nothing, until
// none was pressed for `linger`; catch_escape meanwhile takes over, while
// release_escape leaves it to run out.
Status linger_escape(Window& overlay, std::chrono::milliseconds linger);

}  // namespace quillory::platform
