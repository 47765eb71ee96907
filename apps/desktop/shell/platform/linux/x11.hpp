#pragma once

// Xlib through GDK, with Xlib's short macro names removed so they cannot
// collide with ours (Xlib defines Status, Bool, None, True and False).

#include <gdk/gdkx.h>

#undef Status
#undef Bool
#undef None
#undef True
#undef False
#undef Success
#undef Always
