#include "platform/linux/gtk_window.hpp"

#include "platform/linux/x11.hpp"

#include <cmath>

#include "platform/linux/gtk_app.hpp"

namespace quillory::platform {

namespace {

std::int32_t to_device(int logical, int scale) { return static_cast<std::int32_t>(logical) * scale; }

}  // namespace

GtkWebWindow::GtkWebWindow(GtkApp& app, const WindowSettings& settings, GtkWidget* window,
                           WebKitWebView* view)
    : app_(app), label_(settings.label), window_(window), view_(view), resizable_(settings.resizable) {
  g_object_ref_sink(window_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
}

GtkWebWindow::~GtkWebWindow() {
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

Status GtkWebWindow::show() {
  gtk_widget_show(window_);
  return {};
}

Status GtkWebWindow::hide() {
  gtk_widget_hide(window_);
  return {};
}

Status GtkWebWindow::set_focus() {
  if (!gtk_widget_get_visible(window_)) gtk_widget_show(window_);
  // The server timestamp keeps focus-stealing prevention from ignoring us.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Result<bool> GtkWebWindow::is_visible() const { return static_cast<bool>(gtk_widget_get_visible(window_)); }

Status GtkWebWindow::center() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return fail("no monitor to centre on");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  return {};
}

Result<PhysicalPosition> GtkWebWindow::outer_position() const {
  int x = 0, y = 0;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk && gtk_widget_get_realized(window_)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    x = frame.x;
    y = frame.y;
  } else {
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  }
  int scale = gtk_widget_get_scale_factor(window_);
  return PhysicalPosition{to_device(x, scale), to_device(y, scale)};
}

Status GtkWebWindow::set_position(PhysicalPosition position) {
  int scale = gtk_widget_get_scale_factor(window_);
  gtk_window_move(GTK_WINDOW(window_), position.x / scale, position.y / scale);
  return {};
}

Result<PhysicalSize> GtkWebWindow::inner_size() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  int scale = gtk_widget_get_scale_factor(window_);
  return PhysicalSize{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
}

Result<PhysicalSize> GtkWebWindow::outer_size() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk || !gtk_widget_get_realized(window_)) return inner_size();
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int scale = gtk_widget_get_scale_factor(window_);
  return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale),
                      static_cast<std::uint32_t>(frame.height * scale)};
}

Status GtkWebWindow::set_size(PhysicalSize size) {
  int scale = gtk_widget_get_scale_factor(window_);
  int w = static_cast<int>(size.width) / scale;
  int h = static_cast<int>(size.height) / scale;
  if (w <= 0 || h <= 0) return fail("window size must be positive");
  if (!resizable_) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  return {};
}

double GtkWebWindow::scale_factor() const { return gtk_widget_get_scale_factor(window_); }

Status GtkWebWindow::set_title(std::string_view title) {
  gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
  return {};
}

Status GtkWebWindow::set_theme(std::optional<std::string> theme) {
  if (theme && *theme != "light" && *theme != "dark") return fail("unknown theme \"" + *theme + "\"");
  // GTK 3 has no per-window appearance; remembered so a window can report it.
  theme_ = std::move(theme);
  return {};
}

Status GtkWebWindow::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

Status GtkWebWindow::set_always_on_top(bool on) {
  gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  return {};
}

Status GtkWebWindow::emit(std::string_view event, const Json& payload) {
  Json message = {{"event", event}, {"payload", payload}};
  // ASCII-only JSON is a valid JavaScript expression whatever the payload holds.
  std::string script = "window.__QUILLORY_DISPATCH__ && window.__QUILLORY_DISPATCH__(" +
                       message.dump(-1, ' ', true, Json::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  WindowEvent event{WindowEventKind::CloseRequested, {}};
  w->app_.dispatch_window_event(*w, event);
  if (event.prevent_close) return TRUE;
  // Windows are never destroyed behind the app's back: a close hides.
  gtk_widget_hide(w->window_);
  return TRUE;
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  auto position = w->outer_position();
  if (position && (position->x != w->last_position_.x || position->y != w->last_position_.y)) {
    w->last_position_ = *position;
    WindowEvent event{WindowEventKind::Moved, *position};
    w->app_.dispatch_window_event(*w, event);
  }
  return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  WindowEvent event{WindowEventKind::FocusLost, {}};
  w->app_.dispatch_window_event(*w, event);
  return FALSE;
}

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  WindowEvent event{WindowEventKind::FocusGained, {}};
  w->app_.dispatch_window_event(*w, event);
  return FALSE;
}

}  // namespace quillory::platform
