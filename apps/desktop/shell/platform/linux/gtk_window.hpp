#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/linux/geometry_requests.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

class GtkApp;

// Holds a window that the user may not resize at `width` x `height` logical
// pixels. GTK would size a non-resizable window to its content's natural
// size, and a web view's natural size is its page's contents size: for a
// page laid out while hidden, in a viewport of no size, text wraps a word to
// a line and the page is far taller than its window. So GTK keeps such a
// window resizable and the size hints (minimum = maximum) hold it; the
// window manager offers no resize all the same (its functions, set at
// realize, leave it out).
void hold_fixed_size(GtkWindow* window, GtkWidget* view, int width, int height);

// A toplevel GTK window holding one web view that shows one page.
class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(GtkApp& app, const WindowSettings& settings, GtkWidget* window, WebKitWebView* view);
  ~GtkWebWindow() override;

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Result<bool> is_visible() const override;
  Status center() override;
  Result<PhysicalPosition> outer_position() const override;
  Status set_position(PhysicalPosition position) override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalSize> outer_size() const override;
  Status set_size(PhysicalSize size) override;
  double scale_factor() const override;
  Status set_title(std::string_view title) override;
  Status set_theme(std::optional<std::string> theme) override;
  Status start_dragging() override;
  Status set_always_on_top(bool on) override;
  Status emit(std::string_view event, const Json& payload) override;
  Status emit_kept(std::string_view event, const Json& payload) override;
  Status make_panel() override;
  bool is_panel() const override { return panel_; }
  Status set_sticky(bool on) override;
  Status set_level(int level) override;
  Status show_inactive() override;
  Result<bool> is_focused() const override;
  Status set_vibrancy(double corner_radius) override;
  Status set_transient_for(Window* parent) override;
  Window* transient_for() const override { return parent_; }
  Result<SpaceState> space_state() const override;

  GtkWidget* widget() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // Loads the window's own page from the start.
  void load_page();
  // The page listens for `event` from now on: answers {"payload", "seq"} of
  // the event kept for it, which is then dropped, or null.
  Json start_listening(std::string_view event);
  // The page went with its web process: it listens for nothing any more.
  void page_gone();
  const std::optional<std::string>& theme() const { return theme_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_draw_vibrancy(GtkWidget*, cairo_t*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer self);
  void dispatch_to_page(const Json& message);
  void reassert_sticky();
  bool prefers_dark() const;
  // What the window system last reported, leaving out requests on their way.
  PhysicalPosition reported_position() const;
  PhysicalSize reported_inner_size() const;
  void restart_request_clocks();

  GtkApp& app_;
  std::string label_;
  std::string page_;
  GtkWidget* window_;
  WebKitWebView* view_;
  bool resizable_;
  std::optional<std::string> theme_;
  PhysicalPosition last_position_{INT32_MIN, INT32_MIN};
  // Requests on their way to the window manager, answered in the meantime.
  linux_impl::GeometryRequests<PhysicalPosition> position_requests_;
  // A position request the window manager never answers is taken as
  // refused once it has settled: the window then answers where it is, which
  // to the app is a move (the sidebar follows it).
  void watch_position_settle();
  static gboolean position_settled(gpointer self);
  guint settle_source_ = 0;
  linux_impl::GeometryRequests<PhysicalSize> size_requests_;
  bool panel_ = false;
  bool sticky_ = false;
  bool above_ = false;
  int level_ = 0;
  std::optional<double> vibrancy_radius_;
  Window* parent_ = nullptr;
  // Events the current page has said it listens for.
  std::set<std::string, std::less<>> listening_;
  // The last kept event of each name that the page has not taken yet. The
  // number tells the page a hand-over from a delivery it already had.
  struct KeptEvent {
    Json payload;
    std::uint64_t seq = 0;
  };
  std::map<std::string, KeptEvent, std::less<>> kept_;
  std::uint64_t kept_seq_ = 0;
  bool page_started_ = false;  // a page has started loading in this view
  bool load_asked_ = false;    // the next load is the app's own (load_page)
};

}  // namespace quillory::platform
