#include <X11/keysym.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "platform/linux/gtk_window.hpp"
#include "platform/linux/x11.hpp"
#include "platform/overlay_surface.hpp"

namespace quillory::platform {

namespace {

constexpr const char* kEscapeCatcher = "quillory-escape-catcher";

// A passive grab of Escape on the root window: the server hands the key to
// us instead of to the focused window, whatever has the focus.
class EscapeCatcher {
 public:
  EscapeCatcher(GdkDisplay* display, std::function<void()> pressed)
      : display_(display),
        root_(gdk_screen_get_root_window(gdk_display_get_default_screen(display))),
        pressed_(std::move(pressed)) {}
  EscapeCatcher(const EscapeCatcher&) = delete;
  EscapeCatcher& operator=(const EscapeCatcher&) = delete;
  ~EscapeCatcher() {
    if (linger_source_ != 0) g_source_remove(linger_source_);
    gdk_window_remove_filter(root_, &EscapeCatcher::filter, this);
    if (keycode_ == 0) return;
    gdk_x11_display_error_trap_push(display_);
    XUngrabKey(GDK_DISPLAY_XDISPLAY(display_), keycode_, AnyModifier, GDK_WINDOW_XID(root_));
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  Status grab() {
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display_);
    keycode_ = XKeysymToKeycode(xdisplay, XK_Escape);
    if (keycode_ == 0) return fail("the keyboard has no Escape key");
    gdk_window_add_filter(root_, &EscapeCatcher::filter, this);
    // Each modifier combination on its own: a combination another program
    // holds (Alt+Escape by a window manager, say) fails alone.
    gdk_x11_display_error_trap_push(display_);
    for (unsigned int modifiers = 0; modifiers < 256; ++modifiers)
      XGrabKey(xdisplay, keycode_, modifiers, GDK_WINDOW_XID(root_), 0, GrabModeAsync, GrabModeAsync);
    gdk_x11_display_error_trap_pop_ignored(display_);
    return {};
  }

  bool lingering() const { return !pressed_; }

  // From now on a press only keeps the catcher a while longer; `owner` is
  // the object whose data holds it.
  void linger(GObject* owner, std::chrono::milliseconds linger) {
    pressed_ = nullptr;
    owner_ = owner;
    linger_ms_ = static_cast<guint>(linger.count());
    restart_linger();
  }

 private:
  void restart_linger() {
    if (linger_source_ != 0) g_source_remove(linger_source_);
    linger_source_ = g_timeout_add(linger_ms_, &EscapeCatcher::linger_ended, this);
  }

  static gboolean linger_ended(gpointer data) {
    auto* self = static_cast<EscapeCatcher*>(data);
    self->linger_source_ = 0;
    g_object_set_data(self->owner_, kEscapeCatcher, nullptr);
    return G_SOURCE_REMOVE;
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<EscapeCatcher*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if ((event->type != KeyPress && event->type != KeyRelease) || event->xkey.keycode != self->keycode_)
      return GDK_FILTER_CONTINUE;
    if (event->type == KeyPress && !self->pressed_) {
      self->restart_linger();
    } else if (event->type == KeyPress) {
      // After this event is done with: the callback may release the catcher.
      auto pending = std::make_unique<std::function<void()>>(self->pressed_);
      g_idle_add_full(
          G_PRIORITY_HIGH,
          [](gpointer fn) -> gboolean {
            (*static_cast<std::function<void()>*>(fn))();
            return G_SOURCE_REMOVE;
          },
          pending.release(),
          [](gpointer fn) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(fn)); });
    }
    return GDK_FILTER_REMOVE;
  }

  GdkDisplay* display_;
  GdkWindow* root_;
  std::function<void()> pressed_;
  KeyCode keycode_ = 0;
  GObject* owner_ = nullptr;
  guint linger_ms_ = 0;
  guint linger_source_ = 0;
};

}  // namespace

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

Status catch_escape(Window& overlay, std::function<void()> pressed) {
  auto* native = dynamic_cast<GtkWebWindow*>(&overlay);
  if (!native) return {};
  GObject* widget = G_OBJECT(native->widget());
  g_object_set_data(widget, kEscapeCatcher, nullptr);
  auto catcher = std::make_unique<EscapeCatcher>(gtk_widget_get_display(native->widget()), std::move(pressed));
  if (auto grabbed = catcher->grab(); !grabbed) return grabbed;
  g_object_set_data_full(widget, kEscapeCatcher, catcher.release(),
                         [](gpointer data) { std::unique_ptr<EscapeCatcher>(static_cast<EscapeCatcher*>(data)); });
  return {};
}

Status linger_escape(Window& overlay, std::chrono::milliseconds linger) {
  auto* native = dynamic_cast<GtkWebWindow*>(&overlay);
  if (!native) return {};
  GObject* widget = G_OBJECT(native->widget());
  auto* catcher = static_cast<EscapeCatcher*>(g_object_get_data(widget, kEscapeCatcher));
  if (!catcher) {
    auto fresh = std::make_unique<EscapeCatcher>(gtk_widget_get_display(native->widget()), nullptr);
    if (auto grabbed = fresh->grab(); !grabbed) return grabbed;
    catcher = fresh.get();
    g_object_set_data_full(widget, kEscapeCatcher, fresh.release(),
                           [](gpointer data) { std::unique_ptr<EscapeCatcher>(static_cast<EscapeCatcher*>(data)); });
  }
  catcher->linger(widget, linger);
  return {};
}

void release_escape(Window& overlay) {
  auto* native = dynamic_cast<GtkWebWindow*>(&overlay);
  if (!native) return;
  GObject* widget = G_OBJECT(native->widget());
  // A linger outlives the capture it followed: the overlay page's own late
  // cancel of that capture must not cut it short.
  auto* catcher = static_cast<EscapeCatcher*>(g_object_get_data(widget, kEscapeCatcher));
  if (catcher && catcher->lingering()) return;
  g_object_set_data(widget, kEscapeCatcher, nullptr);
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
