#include <fmt/format.h>

#include "platform/linux/gtk_window.hpp"
#include "platform/linux/x11.hpp"
#include "platform/overlay_surface.hpp"

namespace quillory::platform {

// An override-redirect window: the X server maps, places and stacks it as
// asked, whichever window manager runs (or none).
Status make_unmanaged(Window& window) {
  auto* native = dynamic_cast<GtkWebWindow*>(&window);
  if (!native) return {};
  GtkWidget* widget = native->widget();
  if (gtk_widget_get_mapped(widget)) return fail("the window is already on screen");
  gtk_widget_realize(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk) return fail("the window has no native surface");
  gdk_window_set_override_redirect(gdk, TRUE);
  return {};
}

Status raise_and_focus(Window& window) {
  auto* native = dynamic_cast<GtkWebWindow*>(&window);
  if (!native) return {};
  GdkWindow* gdk = gtk_widget_get_window(native->widget());
  if (!gdk || !gdk_window_is_viewable(gdk)) return fail("the window is not on screen");
  GdkDisplay* display = gdk_window_get_display(gdk);
  gdk_x11_display_error_trap_push(display);
  gdk_window_raise(gdk);
  // RevertToParent: when the overlay goes, the focus falls back to the root
  // rather than to nothing.
  XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk), RevertToParent, CurrentTime);
  if (const int code = gdk_x11_display_error_trap_pop(display); code != 0)
    return fail(fmt::format("could not focus the window: X error {}", code));
  gtk_widget_grab_focus(gtk_bin_get_child(GTK_BIN(native->widget())));
  return {};
}

Status release_hidden_surface(Window& window) {
  auto* native = dynamic_cast<GtkWebWindow*>(&window);
  if (!native) return {};
  GtkWidget* widget = native->widget();
  if (gtk_widget_get_visible(widget)) return fail("the window is on screen");
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_resize(gdk, 1, 1);
  // Laid out by hand: the page then learns its new size (and lets its
  // monitor-sized canvas go) while the window waits. Showing the window
  // again lays it out at whatever size it is given by then.
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(widget));
  if (!view) return {};
  gtk_widget_get_preferred_size(view, nullptr, nullptr);
  GtkAllocation one{0, 0, 1, 1};
  gtk_widget_size_allocate(view, &one);
  return {};
}

}  // namespace quillory::platform
