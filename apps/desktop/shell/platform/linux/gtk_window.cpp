#include "platform/linux/gtk_window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "platform/linux/gtk_app.hpp"
#include "platform/linux/x11.hpp"

namespace quillory::platform {

namespace {

std::int32_t to_device(int logical, int scale) { return static_cast<std::int32_t>(logical) * scale; }

// How long a mapped window's geometry request may go unanswered before the
// window is taken to have been placed or sized otherwise (a window manager
// may move a window back onto the screen or keep it above a minimum size).
constexpr auto kRequestSettle = std::chrono::seconds(2);

}  // namespace

void hold_fixed_size(GtkWindow* window, GtkWidget* view, int width, int height) {
  gtk_widget_set_size_request(view, width, height);
  gtk_window_set_resizable(window, TRUE);
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

GtkWebWindow::GtkWebWindow(GtkApp& app, const WindowSettings& settings, GtkWidget* window, WebKitWebView* view)
    : app_(app),
      label_(settings.label),
      page_(settings.page),
      window_(window),
      view_(view),
      resizable_(settings.resizable),
      above_(settings.always_on_top) {
  g_object_ref_sink(window_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

GtkWebWindow::~GtkWebWindow() {
  if (settle_source_) g_source_remove(settle_source_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void GtkWebWindow::load_page() {
  const std::string uri = std::string(GtkApp::kPageOrigin) + page_;
  load_asked_ = true;
  listening_.clear();
  webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkWebWindow::page_gone() { listening_.clear(); }

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (load_event != WEBKIT_LOAD_STARTED) return;
  // The next document listens for nothing until its own scripts say so.
  // (Cleared when the load starts, well before those scripts can run.)
  w->listening_.clear();
  const bool again = w->page_started_ && !w->load_asked_;
  w->page_started_ = true;
  w->load_asked_ = false;
  // The page loads again by other means than ours (a reload): to the app
  // that is the old page lost, as when its web process ends.
  if (again) {
    WindowEvent event{WindowEventKind::PageLost, {}};
    w->app_.dispatch_window_event(*w, event);
  }
}

Status GtkWebWindow::show() {
  restart_request_clocks();
  reassert_sticky();
  gtk_widget_show(window_);
  return {};
}

void GtkWebWindow::reassert_sticky() {
  // The window manager drops a withdrawn window's workspace, and GTK then
  // forgets the request: ask again before every map.
  if (sticky_ && !gtk_widget_get_mapped(window_)) gtk_window_stick(GTK_WINDOW(window_));
}

Status GtkWebWindow::hide() {
  gtk_widget_hide(window_);
  return {};
}

Status GtkWebWindow::set_focus() {
  if (!gtk_widget_get_mapped(window_)) restart_request_clocks();
  reassert_sticky();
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
  const int scale = gtk_widget_get_scale_factor(window_);
  const PhysicalSize size = *inner_size();
  const int w = static_cast<int>(size.width) / scale, h = static_cast<int>(size.height) / scale;
  return set_position(
      {to_device(area.x + (area.width - w) / 2, scale), to_device(area.y + (area.height - h) / 2, scale)});
}

void GtkWebWindow::restart_request_clocks() {
  const auto now = std::chrono::steady_clock::now();
  position_requests_.restart_clock(now);
  size_requests_.restart_clock(now);
  watch_position_settle();
}

void GtkWebWindow::watch_position_settle() {
  if (!position_requests_.pending()) return;
  if (settle_source_) g_source_remove(settle_source_);
  const auto delay =
      std::chrono::duration_cast<std::chrono::milliseconds>(kRequestSettle) + std::chrono::milliseconds(50);
  settle_source_ = g_timeout_add(static_cast<guint>(delay.count()), position_settled, this);
}

gboolean GtkWebWindow::position_settled(gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  w->settle_source_ = 0;
  if (!gtk_widget_get_mapped(w->window_) || !w->position_requests_.pending()) return G_SOURCE_REMOVE;
  // Still unanswered: from now on the window answers where it is.
  if (w->position_requests_.answer(true, std::chrono::steady_clock::now(), kRequestSettle)) {
    w->watch_position_settle();
    return G_SOURCE_REMOVE;
  }
  w->position_requests_.forget();
  const PhysicalPosition position = w->reported_position();
  w->last_position_ = position;
  WindowEvent event{WindowEventKind::Moved, position};
  w->app_.dispatch_window_event(*w, event);
  return G_SOURCE_REMOVE;
}

PhysicalPosition GtkWebWindow::reported_position() const {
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

PhysicalSize GtkWebWindow::reported_inner_size() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  int scale = gtk_widget_get_scale_factor(window_);
  return PhysicalSize{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
}

Result<PhysicalPosition> GtkWebWindow::outer_position() const {
  if (auto asked =
          position_requests_.answer(gtk_widget_get_mapped(window_), std::chrono::steady_clock::now(), kRequestSettle))
    return *asked;
  return reported_position();
}

Status GtkWebWindow::set_position(PhysicalPosition position) {
  int scale = gtk_widget_get_scale_factor(window_);
  const PhysicalPosition reported = reported_position();
  gtk_window_move(GTK_WINDOW(window_), position.x / scale, position.y / scale);
  position_requests_.ask(reported, {to_device(position.x / scale, scale), to_device(position.y / scale, scale)},
                         std::chrono::steady_clock::now());
  if (gtk_widget_get_mapped(window_)) watch_position_settle();
  return {};
}

Result<PhysicalSize> GtkWebWindow::inner_size() const {
  if (auto asked =
          size_requests_.answer(gtk_widget_get_mapped(window_), std::chrono::steady_clock::now(), kRequestSettle))
    return *asked;
  return reported_inner_size();
}

Result<PhysicalSize> GtkWebWindow::outer_size() const {
  const PhysicalSize inner = *inner_size();
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk || !gtk_widget_get_realized(window_)) return inner;
  // The frame around the window as last reported, around the size it has or is getting.
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int scale = gtk_widget_get_scale_factor(window_);
  const PhysicalSize reported = reported_inner_size();
  const auto border = [](std::uint32_t outer, std::uint32_t inner_now) {
    return outer > inner_now ? outer - inner_now : 0u;
  };
  return PhysicalSize{inner.width + border(static_cast<std::uint32_t>(frame.width * scale), reported.width),
                      inner.height + border(static_cast<std::uint32_t>(frame.height * scale), reported.height)};
}

Status GtkWebWindow::set_size(PhysicalSize size) {
  int scale = gtk_widget_get_scale_factor(window_);
  int w = static_cast<int>(size.width) / scale;
  int h = static_cast<int>(size.height) / scale;
  if (w <= 0 || h <= 0) return fail("window size must be positive");
  if (!resizable_) hold_fixed_size(GTK_WINDOW(window_), GTK_WIDGET(view_), w, h);
  const PhysicalSize reported = reported_inner_size();
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  size_requests_.ask(reported, {static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)},
                     std::chrono::steady_clock::now());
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
  position_requests_.forget();  // the user places it from here on
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

Status GtkWebWindow::set_always_on_top(bool on) {
  gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  above_ = on;
  return {};
}

void GtkWebWindow::dispatch_to_page(const Json& message) {
  // ASCII-only JSON is a valid JavaScript expression whatever the payload holds.
  std::string script = "window.__QUILLORY_DISPATCH__ && window.__QUILLORY_DISPATCH__(" +
                       message.dump(-1, ' ', true, Json::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

Status GtkWebWindow::emit(std::string_view event, const Json& payload) {
  dispatch_to_page({{"event", event}, {"payload", payload}});
  return {};
}

Status GtkWebWindow::emit_kept(std::string_view event, const Json& payload) {
  const std::uint64_t seq = ++kept_seq_;
  // Kept until the page says it listens; sent at once all the same, since
  // the page may already listen while its word is still on the way (the
  // number lets it drop the second copy).
  if (!listening_.contains(event)) kept_.insert_or_assign(std::string(event), KeptEvent{payload, seq});
  dispatch_to_page({{"event", event}, {"payload", payload}, {"seq", seq}});
  return {};
}

Json GtkWebWindow::start_listening(std::string_view event) {
  listening_.emplace(event);
  auto it = kept_.find(event);
  if (it == kept_.end()) return nullptr;
  Json taken = {{"payload", std::move(it->second.payload)}, {"seq", it->second.seq}};
  kept_.erase(it);
  return taken;
}

Status GtkWebWindow::make_panel() {
  // The window manager reads the type and the focus hint when it maps the
  // window; changing them on a mapped window is not reliably honoured.
  if (gtk_widget_get_mapped(window_)) return fail("a panel is made from a hidden window");
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  // Appearing never takes focus from the application the user works in;
  // set_focus still does.
  gtk_window_set_focus_on_map(w, FALSE);
  panel_ = true;
  return {};
}

Status GtkWebWindow::set_sticky(bool on) {
  // GTK remembers the request for a window that is not mapped yet.
  if (on)
    gtk_window_stick(GTK_WINDOW(window_));
  else
    gtk_window_unstick(GTK_WINDOW(window_));
  sticky_ = on;
  return {};
}

Status GtkWebWindow::set_level(int level) {
  // X11 has no numbered levels: the window manager's above and below layers
  // are what a level can map to.
  gtk_window_set_keep_above(GTK_WINDOW(window_), level > 0);
  gtk_window_set_keep_below(GTK_WINDOW(window_), level < 0);
  above_ = level > 0;
  level_ = level;
  return {};
}

Status GtkWebWindow::show_inactive() {
  if (gtk_widget_get_visible(window_)) {
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
    return {};
  }
  GtkWindow* w = GTK_WINDOW(window_);
  const gboolean focus_on_map = gtk_window_get_focus_on_map(w);
  gtk_window_set_focus_on_map(w, FALSE);
  reassert_sticky();
  gtk_widget_show(window_);  // maps synchronously, so the hint is read now
  gtk_window_set_focus_on_map(w, focus_on_map);
  return {};
}

Result<bool> GtkWebWindow::is_focused() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk || !gtk_widget_get_realized(window_) || !GDK_IS_X11_WINDOW(gdk)) return false;
  // Ask the server rather than GTK: a focus change that the main loop has not
  // read yet (focus moving to our other panel, say) is already true there.
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const ::Window self = GDK_WINDOW_XID(gdk);
  gdk_x11_display_error_trap_push(display);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(xdisplay, &focus, &revert);
  bool inside = false;
  // The focus may sit on a child (GDK's focus window); walk up to the root.
  for (int depth = 0; focus > PointerRoot && depth < 16; ++depth) {
    if (focus == self) {
      inside = true;
      break;
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(xdisplay, focus, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  if (const gint code = gdk_x11_display_error_trap_pop(display); code != 0)
    return fail("reading the input focus failed (X error " + std::to_string(code) + ")");
  return inside;
}

bool GtkWebWindow::prefers_dark() const {
  if (theme_) return *theme_ == "dark";
  gboolean prefer_dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  return prefer_dark;
}

Status GtkWebWindow::set_vibrancy(double corner_radius) {
  // Without blending, a transparent page would show black: fall back to the
  // same material, opaque.
  auto flat = [this](std::string reason) -> Status {
    const GdkRGBA opaque = prefers_dark() ? GdkRGBA{0.16, 0.16, 0.17, 1} : GdkRGBA{0.965, 0.965, 0.965, 1};
    webkit_web_view_set_background_color(view_, &opaque);
    return fail(std::move(reason));
  };
  GdkScreen* screen = gtk_widget_get_screen(window_);
  if (!gdk_screen_is_composited(screen)) return flat("no compositing manager is running");
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (!rgba) return flat("the screen has no visual with an alpha channel");
  if (gtk_widget_get_visual(window_) != rgba) {
    if (gtk_widget_get_realized(window_)) return flat("the window already has a visual without an alpha channel");
    gtk_widget_set_visual(window_, rgba);
  }
  gtk_widget_set_app_paintable(window_, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  // After the page has drawn: the material goes underneath it.
  if (!vibrancy_radius_) g_signal_connect_after(window_, "draw", G_CALLBACK(on_draw_vibrancy), this);
  vibrancy_radius_ = corner_radius;
  gtk_widget_queue_draw(window_);
  return {};
}

Status GtkWebWindow::set_transient_for(Window* parent) {
  auto* gtk_parent = dynamic_cast<GtkWebWindow*>(parent);
  if (parent && !gtk_parent) return fail("the parent is not a window of this window layer");
  if (gtk_parent == this) return fail("a window cannot be its own parent");
  gtk_window_set_transient_for(GTK_WINDOW(window_), gtk_parent ? GTK_WINDOW(gtk_parent->window_) : nullptr);
  parent_ = parent;
  return {};
}

Result<SpaceState> GtkWebWindow::space_state() const {
  GtkWindow* w = GTK_WINDOW(window_);
  SpaceState state;
  state.panel = panel_;
  state.level = level_;
  state.skip_taskbar = gtk_window_get_skip_taskbar_hint(w);
  state.skip_pager = gtk_window_get_skip_pager_hint(w);
  state.visible = gtk_widget_get_mapped(window_);
  state.focused = gtk_window_is_active(w) || gtk_window_has_toplevel_focus(w);
  state.sticky = sticky_;
  state.above = above_;
  state.below = level_ < 0;

  GdkWindow* gdk = gtk_widget_get_window(window_);
  state.realized = gdk && gtk_widget_get_realized(window_) && GDK_IS_X11_WINDOW(gdk);
  if (!state.realized || !state.visible) {
    state.on_current_workspace = false;
    return state;
  }
  // While mapped, report what the window manager actually applied.
  const GdkWindowState applied = gdk_window_get_state(gdk);
  state.sticky = applied & GDK_WINDOW_STATE_STICKY;
  state.above = applied & GDK_WINDOW_STATE_ABOVE;
  state.below = applied & GDK_WINDOW_STATE_BELOW;

  GdkScreen* screen = gdk_window_get_screen(gdk);
  GdkDisplay* display = gdk_window_get_display(gdk);
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_DESKTOP"))) {
    state.on_current_workspace = true;  // no workspaces without a window manager that has them
    return state;
  }
  gdk_x11_display_error_trap_push(display);
  const guint32 desktop = gdk_x11_window_get_desktop(gdk);
  const guint32 current = gdk_x11_screen_get_current_desktop(screen);
  if (const gint code = gdk_x11_display_error_trap_pop(display); code != 0)
    return fail("reading the workspace failed (X error " + std::to_string(code) + ")");
  state.workspace = desktop;
  state.on_current_workspace = state.sticky || desktop == 0xFFFFFFFFu || desktop == current;
  return state;
}

gboolean GtkWebWindow::on_draw_vibrancy(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (!w->vibrancy_radius_) return FALSE;
  const double width = gtk_widget_get_allocated_width(widget);
  const double height = gtk_widget_get_allocated_height(widget);
  const double r = std::max(0.0, std::min({*w->vibrancy_radius_, width / 2, height / 2}));
  const bool dark = w->prefers_dark();
  cairo_save(cr);
  // The web view paints its transparent background over whatever lies below
  // it, so the material is laid under the finished page instead.
  cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, width - r, height - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, height - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  // A popover-like translucent material; without blur it stays readable
  // over whatever lies behind.
  if (dark)
    cairo_set_source_rgba(cr, 0.16, 0.16, 0.17, 0.92);
  else
    cairo_set_source_rgba(cr, 0.965, 0.965, 0.965, 0.92);
  cairo_fill(cr);
  cairo_restore(cr);
  return FALSE;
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
  const PhysicalPosition position = w->reported_position();
  w->position_requests_.heard(position);
  w->size_requests_.heard(w->reported_inner_size());
  if (position != w->last_position_) {
    w->last_position_ = position;
    WindowEvent event{WindowEventKind::Moved, position};
    w->app_.dispatch_window_event(*w, event);
  }
  return FALSE;
}

gboolean GtkWebWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  WindowEvent event{WindowEventKind::Shown, w->reported_position()};
  w->app_.dispatch_window_event(*w, event);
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
