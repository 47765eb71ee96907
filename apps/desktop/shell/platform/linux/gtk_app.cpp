/*
 * Runs the application on GTK and WebKit, from start-up through the main loop to an orderly exit
 * or restart. AppBuilder::run prepares X and GTK and builds a GtkApp, whose run() starts the
 * facilities, sets up the web context and then creates the windows from inside the loop. Page
 * calls arrive through the WebKit callbacks and end in dispatch_command, which picks a built-in, a
 * facility or the invoke handler. Window state belongs to the main thread: emits, quits and
 * restarts asked for elsewhere are posted to it, while creating a window there is refused.
 */
#include "platform/linux/gtk_app.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "platform/http_client.hpp"
#include "platform/linux/automation.hpp"
#include "platform/linux/gobject_ptr.hpp"
#include "platform/linux/gtk_window.hpp"
#include "platform/linux/ipc_response.hpp"
#include "platform/linux/url_opener.hpp"
#include "platform/linux/x11.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace quillory::platform {

using linux_impl::adopt;
using linux_impl::GCharPtr;
using linux_impl::GErrorPtr;

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::window";
// How long the way out waits for the jobs still running on the workers.
constexpr std::chrono::milliseconds kWorkersOnTheWayOut{1000};

// Makes the launch's key of 32 random bytes, written as 64 hex digits. getrandom may deliver fewer
// bytes than asked or be interrupted by a signal, so the loop continues from what it has until the
// buffer is full.
std::string random_key() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) continue;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  // The high half of the byte comes first: 0xAF gives 10 and 15, hence "af".
  for (unsigned char b : bytes) {
    key.push_back(hex[b >> 4]);
    key.push_back(hex[b & 15]);
  }
  return key;
}

// A null URI is not a page. The comparison is a plain prefix match on kPageOrigin.
bool is_page_uri(const char* uri) { return uri && std::string_view(uri).starts_with(GtkApp::kPageOrigin); }

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was terminated";
  }
  // Reached for a reason this switch does not list, as a newer WebKit may report.
  return "ended";
}

// Boxed callable for GLib sources.
struct Task {
  // Running and freeing are separate callbacks, so the closure is freed by GLib when the source
  // goes away, whether or not it ever ran.
  std::function<void()> fn;
  static gboolean run(gpointer data) {
    static_cast<Task*>(data)->fn();
    return G_SOURCE_REMOVE;
  }
  static void destroy(gpointer data) { delete static_cast<Task*>(data); }
};

// Writes text as a quoted JavaScript literal. The last argument escapes everything outside ASCII,
// so quotes, line breaks and U+2028 cannot end the literal early inside the script it is pasted
// into.
std::string js_string(std::string_view text) { return Json(text).dump(-1, ' ', true); }

// The pages keep their website data (local storage, IndexedDB, cookies) like
// any browser profile, in the app's data directory; only when that directory
// cannot be made does a launch fall back to keeping nothing.
WebKitWebContext* new_web_context() {
  auto data = paths::ensure_app_data_dir();
  if (!data) {
    log::warn(kTarget, "website data not kept (private browsing fallback): {}", data.error());
    return webkit_web_context_new_ephemeral();
  }
  const std::filesystem::path base = *data / "webkit";
  WebKitWebsiteDataManager* manager =
      WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(),
                                               "base-cache-directory", (base / "cache").c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager, so the one from g_object_new is dropped
  // here.
  g_object_unref(manager);
  return context;
}

}  // namespace

// The order matters: XInitThreads must precede any other Xlib call, and the backend choice must
// precede GTK's initialisation, which opens the display. gtk_init_check reports a missing display
// instead of ending the process, which leaves room for the message and exit status 1.
int AppBuilder::run(AppContext context) {
  // Capture, paste and the web process all talk to X from several threads.
  XInitThreads();
  // Under a Wayland session this makes GTK connect through the X server offered there, since the
  // shell's X11 calls need an X display.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Quillory needs an X11 display: DISPLAY is not set or cannot be opened\n");
    return 1;
  }
  GtkApp app(*this, std::move(context));
  return app.run();
}

// Moves the builder's parts in, so the builder is spent afterwards. The constructing thread is
// recorded as the main thread, and must therefore be the one that later calls run().
GtkApp::GtkApp(AppBuilder& builder, AppContext context)
    : context_(std::move(context)),
      facilities_(std::move(builder.facilities_)),
      invoke_handler_(std::move(builder.invoke_handler_)),
      setup_(std::move(builder.setup_)),
      window_event_(std::move(builder.window_event_)),
      main_thread_(std::this_thread::get_id()),
      invoke_key_(random_key()) {
  // Runs in the body, once the members are initialised, because each function registers its state
  // on this object.
  for (auto& register_state : builder.state_) register_state(*this);
}

// The signal sources go first, since their callbacks hold this pointer. Automation refers to the
// app and the windows use the web context, so each is torn down before what it depends on. The
// null checks cover a run() that returned early because a facility failed to start.
GtkApp::~GtkApp() {
  for (guint source : signal_sources_) g_source_remove(source);
  automation_.reset();
  windows_.clear();
  if (quit_accel_) g_object_unref(quit_accel_);
  if (web_context_) g_object_unref(web_context_);
  if (loop_) g_main_loop_unref(loop_);
}

// Returns the process's exit status: 101 when a facility or the setup fails, otherwise the status
// last given to quit(). A facility failure returns before the web context and the loop exist,
// without calling the hooks of the way out.
int GtkApp::run() {
  // Facilities start in registration order; the log starts recording here.
  for (auto& facility : facilities_) {
    if (auto started = facility->start(*this); !started) {
      std::fprintf(stderr, "error while running application: %.*s facility failed to start: %s\n",
                   static_cast<int>(facility->name().size()), facility->name().data(), started.error().c_str());
      return 101;
    }
  }

  web_context_ = new_web_context();
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_, "quillory", on_asset_request, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "ipc", on_ipc_request, this, nullptr);
  // Pages come from one scheme and send requests to the other. Marking both secure keeps WebKit
  // from treating them as insecure content, and marking them CORS-enabled lets a page make
  // cross-origin requests between them.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  for (const char* scheme : {"quillory", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

#ifdef QUILLORY_TEST_AUTOMATION
  if (const char* socket_path = std::getenv("QY_AUTOMATION_SOCKET"); socket_path && *socket_path) {
    automation_ = std::make_unique<Automation>(*this, socket_path);
  }
#endif

  quit_accel_ = gtk_accel_group_new();
  // The swapped closure passes its user data as the first argument, so the lambda receives the app
  // rather than the accelerator group. TRUE ends the handling of the key press.
  gtk_accel_group_connect(quit_accel_, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                          g_cclosure_new_swap(G_CALLBACK(+[](gpointer self) -> gboolean {
                                                static_cast<GtkApp*>(self)->quit(0);
                                                return TRUE;
                                              }),
                                              this, nullptr));

  loop_ = g_main_loop_new(nullptr, FALSE);
  // Logging out sends SIGTERM: end the loop the normal way, so every store is
  // written and the exit status is 0, instead of dying with unsaved changes.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib runs this callback from the main loop, not inside the signal handler, so it may call
    // quit() like ordinary code. The source stays installed, so a second signal during shutdown
    // does not kill the process, and its id remains valid for the destructor to remove.
    signal_sources_.push_back(g_unix_signal_add(
        signal,
        +[](gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->quit(0);
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  // Queued now but run by the loop, so that a failure's quit(101) has a running loop to end; a
  // quit before g_main_loop_run would be lost. Windows come first, so setup and app_ready find
  // them, and automation starts only once everything else is ready. Any failure skips the
  // remaining steps.
  post_main([this] {
    for (const auto& settings : context_.configured_windows) {
      if (auto created = create_window(settings); !created) {
        std::fprintf(stderr, "Failed to setup app: %s\n", created.error().c_str());
        quit(101);
        return;
      }
    }
    if (setup_) {
      if (auto done = setup_(*this); !done) {
        std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
        quit(101);
        return;
      }
    }
    for (auto& facility : facilities_) facility->app_ready(*this);
    if (automation_) automation_->start();
  });
  g_main_loop_run(loop_);
  for (auto& facility : facilities_) facility->way_out_began();

  // Nothing on the way out waits for the network or starts new work: jobs
  // waiting for a worker (an update check queued behind another, an
  // install) are dropped unrun, a request in flight ends now rather than at
  // its time-out, a name lookup included, and any later one fails before it
  // starts. So Quit and a restart take moments whatever the network does.
  workers_.stop();
  requests_ended_.emplace();
  automation_.reset();
  // Stores and the queued usage events are written before the
  // single-instance guard lets the next launch in, and before the restart.
  for (auto it = facilities_.rbegin(); it != facilities_.rend(); ++it) (*it)->loop_ended();
  if (restart_requested_) {
    for (auto& facility : facilities_) facility->before_restart();
    std::error_code ec;
    // Without a path from restart_into, the link names the executable now running. With one, ec
    // stays clear and the link is not read.
    auto self = restart_executable_ ? *restart_executable_ : std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      // Only the program path is passed, so the new instance does not receive this launch's
      // arguments.
      gchar* argv[] = {const_cast<gchar*>(self.c_str()), nullptr};
      GError* raw = nullptr;
      if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &raw)) {
        GErrorPtr error(raw);
        log::error(kTarget, "restart failed: {}", error->message);
      }
    } else {
      log::error(kTarget, "restart failed: {}", ec.message());
    }
  }
  // The jobs still running have nothing left to do that could matter: the
  // stores are written (their writes were waited for, however long they
  // took, and none starts any more) and the next instance may already run.
  // One that does not end soon (one waiting for this loop, say) is not
  // waited for.
  if (!workers_.finish_within(kWorkersOnTheWayOut)) {
    log::warn(kTarget, "background work still running on the way out; ending without it");
    // _Exit runs no destructors and flushes nothing, so the log is written out first. Skipping
    // destructors is the point: a job still running could otherwise use the app while it is being
    // destroyed.
    log::flush();
    std::_Exit(exit_status_);
  }
  log::flush();
  return exit_status_;
}

// The pointer is borrowed from windows_, and null means no window has this label.
Window* GtkApp::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<Window*> GtkApp::windows() {
  std::vector<Window*> all;
  for (auto& [label, w] : windows_) all.push_back(w.get());
  return all;
}

// Compares addresses without touching the view, so a pointer kept from earlier may be passed in.
// Null means that no current window shows it, and callers skip it then.
GtkWebWindow* GtkApp::window_for_view(WebKitWebView* view) {
  for (auto& [label, w] : windows_)
    if (w->web_view() == view) return w.get();
  return nullptr;
}

// Builds the GTK window, its script bridge and its web view, then registers the result under its
// label. Fails off the main thread or when the label is taken, before anything is created. The
// returned pointer is borrowed: windows_ owns the window.
Result<Window*> GtkApp::create_window(const WindowSettings& s) {
  if (!on_main_thread()) return fail("windows are created on the main thread");
  if (windows_.contains(s.label)) return fail("a window with label \"" + s.label + "\" already exists");

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, s.title.c_str());
  gtk_window_set_decorated(w, s.decorations);
  gtk_window_set_deletable(w, s.closable);
  gtk_window_set_keep_above(w, s.always_on_top);
  // An accessory app shows no taskbar entries, so the policy overrides a window that asks for one.
  const bool skip_taskbar = s.skip_taskbar || policy_ == ActivationPolicy::Accessory;
  gtk_window_set_skip_taskbar_hint(w, skip_taskbar);
  gtk_window_set_skip_pager_hint(w, skip_taskbar);
  // The group exists only once run() has created it, so a window made while facilities start goes
  // without it here.
  if (policy_ == ActivationPolicy::Regular && quit_accel_) gtk_window_add_accel_group(w, quit_accel_);
  gtk_window_set_focus_on_map(w, s.focused);
  gtk_window_set_accept_focus(w, TRUE);
  gtk_window_set_role(w, s.label.c_str());
  if (s.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  // Adding a half before the cast rounds to the nearest pixel: 799.6 becomes 800, where the cast
  // alone would give 799.
  const int width = static_cast<int>(s.inner_size.width + 0.5);
  const int height = static_cast<int>(s.inner_size.height + 0.5);
  gtk_window_set_default_size(w, width, height);
  if (s.min_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(s.min_size->width + 0.5);
    hints.min_height = static_cast<int>(s.min_size->height + 0.5);
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (s.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    // Per-pixel transparency needs both a visual with alpha and a compositor. The visual has to be
    // chosen before the window is realized; lacking either, the window keeps its normal opaque
    // visual.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(win, rgba);
      gtk_widget_set_app_paintable(win, TRUE);
    }
  }
  // The icon must be exactly 32 by 32 pixels of four bytes, 4096 in total, or it is left out. The
  // pixbuf points at the bytes in context_ instead of copying them, hence the null free function.
  if (!context_.default_icon_rgba.empty() && context_.default_icon_rgba.size() == 32 * 32 * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.default_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                               32 * 4, nullptr, nullptr);
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  // Maximize and minimize are offered only where the settings allow them.
  const bool maximizable = s.maximizable && s.resizable;
  const bool minimizable = s.minimizable;
  const bool closable = s.closable;
  // The GDK window that takes these flags exists only from realize on. The flags travel inside the
  // user-data pointer itself, so nothing has to be allocated or freed. With resizable off, for
  // example, both the resize and the maximize flag are missing even if the settings ask for
  // maximizable.
  g_signal_connect(
      win, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer flags) {
        auto f = GPOINTER_TO_UINT(flags);
        gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(f));
      }),
      GUINT_TO_POINTER(GDK_FUNC_MOVE | (s.resizable ? GDK_FUNC_RESIZE : 0) | (maximizable ? GDK_FUNC_MAXIMIZE : 0) |
                       (minimizable ? GDK_FUNC_MINIMIZE : 0) | (closable ? GDK_FUNC_CLOSE : 0)));

  // Each page learns its own label and this launch's key before any of its scripts run, and
  // the desktop's double-click time, so that a click answering a question the first click of
  // a double click opened is not taken as the answer.
  gint double_click_ms = 0;
  if (GtkSettings* gtk_settings = gtk_settings_get_for_screen(gtk_widget_get_screen(win)))
    g_object_get(gtk_settings, "gtk-double-click-time", &double_click_ms, nullptr);
  auto content = adopt(webkit_user_content_manager_new());
  // Defined as a frozen, read-only value, so scripts in the page cannot replace the label or the
  // key that later calls rely on. Both strings go through js_string, since a quote in a label
  // would otherwise break the script.
  std::string bootstrap =
      "Object.defineProperty(window, '__QUILLORY_IPC__', {value: Object.freeze({label: " + js_string(s.label) +
      ", key: " + js_string(invoke_key_) + ", doubleClickMs: " + std::to_string(double_click_ms) +
      "}), writable: false, configurable: false});";
  // Together with top-frame injection, this keeps the key to the app's own pages; a frame or a
  // page of another scheme does not receive it.
  const gchar* allow[] = {"quillory://*/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "quillory", nullptr);
  // The part after the double colon must equal the handler name registered above, or the signal is
  // never delivered here.
  g_signal_connect(content.get(), "script-message-with-reply-received::quillory", G_CALLBACK(on_script_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, log::debug_env());
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // Views related to the first share its web process: one process for every window.
  GObject* object =
      first_view_
          ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_,
                                               "user-content-manager", content.get(), "settings", settings, nullptr))
          : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                               "user-content-manager", content.get(), "settings", settings, nullptr));
  g_object_unref(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(object);
  if (!first_view_) first_view_ = view;

  // Starts fully transparent. A configured colour wins, scaled from 0..255 to 0..1, so 51 becomes
  // 0.2; without one, a window that is not transparent gets opaque white.
  GdkRGBA background{0, 0, 0, 0};
  if (s.background) {
    background = {s.background->r / 255.0, s.background->g / 255.0, s.background->b / 255.0, s.background->a / 255.0};
  } else if (!s.transparent) {
    background = {1, 1, 1, 1};
  }
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  if (!s.resizable) hold_fixed_size(w, GTK_WIDGET(view), width, height);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  auto window = std::make_unique<GtkWebWindow>(*this, s, win, view);
  GtkWebWindow* raw = window.get();
  // Registered before the page loads, because the page's calls look their window up by label and
  // would find nothing. Showing comes last, when the window has its content.
  windows_.emplace(s.label, std::move(window));
  raw->load_page();
  if (s.visible) gtk_widget_show(win);
  return raw;
}

// Off the main thread the work is posted and success returned at once, so a missing window is
// reported only to callers on the main thread. The label and event are copied because the views
// may not outlive the call.
Status GtkApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!on_main_thread()) {
    post_main([this, label = std::string(label), event = std::string(event), payload] {
      (void)emit_to(label, event, payload);
    });
    return {};
  }
  Window* w = window(label);
  if (!w) return fail("window \"" + std::string(label) + "\" not found");
  return w->emit(event, payload);
}

void GtkApp::emit_all(std::string_view event, const Json& payload) {
  if (!on_main_thread()) {
    post_main([this, event = std::string(event), payload] { emit_all(event, payload); });
    return;
  }
  // One window's failed emit does not stop the others from getting the event.
  for (auto& [label, w] : windows_) (void)w->emit(event, payload);
}

// May be called from any thread. The function runs on a later turn of the main loop, not inside
// this call, even when the caller is already on the main thread. Tasks posted here share one
// priority and so run in the order they were posted.
void GtkApp::post_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, Task::run, new Task{std::move(fn)}, Task::destroy);
}

// Runs once on the main loop, no sooner than the delay; a busy loop makes it later.
void GtkApp::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), Task::run, new Task{std::move(fn)},
                     Task::destroy);
}

// For work that may block: the function runs on a worker, so it must come back through post_main
// to touch windows.
void GtkApp::spawn(std::function<void()> fn) { workers_.spawn(std::move(fn)); }

Status GtkApp::set_activation_policy(ActivationPolicy policy) {
  if (!on_main_thread()) return fail("the activation policy is changed on the main thread");
  // Kept for create_window, so windows made later follow the policy as well as those changed
  // below.
  policy_ = policy;
  const bool accessory = policy == ActivationPolicy::Accessory;
  for (auto& [label, w] : windows_) {
    GtkWindow* gw = GTK_WINDOW(w->widget());
    // Panels stay out of the taskbar whatever the policy.
    gtk_window_set_skip_taskbar_hint(gw, accessory || w->is_panel());
    gtk_window_set_skip_pager_hint(gw, accessory || w->is_panel());
    // The standard Quit shortcut exists only while the app is a regular one.
    const bool attached = g_slist_find(gtk_accel_groups_from_object(G_OBJECT(gw)), quit_accel_) != nullptr;
    // Comparing with what is attached means that setting the same policy twice neither adds the
    // group again nor removes one that is not there.
    if (accessory && attached)
      gtk_window_remove_accel_group(gw, quit_accel_);
    else if (!accessory && !attached)
      gtk_window_add_accel_group(gw, quit_accel_);
  }
  return {};
}

void GtkApp::quit(int status) {
  if (!on_main_thread()) {
    post_main([this, status] { quit(status); });
    return;
  }
  // The last call decides the status. Ending the loop only lets run() continue; the stores are
  // written there, not here.
  exit_status_ = status;
  if (loop_) g_main_loop_quit(loop_);
}

void GtkApp::restart() {
  if (!on_main_thread()) {
    post_main([this] { restart(); });
    return;
  }
  // Only a mark: run() starts the new process after the loop has ended and the facilities have
  // finished.
  restart_requested_ = true;
  quit(0);
}

void GtkApp::restart_into(const std::filesystem::path& executable) {
  if (!on_main_thread()) {
    post_main([this, executable] { restart_into(executable); });
    return;
  }
  // Set before restart(), so the path is in place when run() reads it.
  restart_executable_ = executable;
  restart();
}

void GtkApp::dispatch_window_event(GtkWebWindow& window, WindowEvent& event) {
  if (window_event_) window_event_(*this, window, event);
}

// Answers one call from a page. A name with a colon is split at the first one, so
// "window:set_title" asks facility "window" for "set_title", after the permission check if one is
// configured. A name without a colon goes to the invoke handler.
void GtkApp::dispatch_command(CommandCall& call) {
  const auto colon = call.name.find(':');
  if (colon != std::string::npos) {
    if (context_.check_permission) {
      if (auto allowed = context_.check_permission(call.name, call.window); !allowed) {
        call.responder->respond(std::unexpected(allowed.error()));
        return;
      }
    }
    const std::string_view facility = std::string_view(call.name).substr(0, colon);
    const std::string_view op = std::string_view(call.name).substr(colon + 1);
    // The built-ins get the first turn. An empty optional means the operation is not known there,
    // so the facilities of that name are tried in registration order until one answers; an error
    // is an answer too and ends the search.
    std::optional<Result<Json>> answer = builtin_facility(facility, op, call.args, call.window);
    for (auto it = facilities_.begin(); !answer && it != facilities_.end(); ++it) {
      if ((*it)->name() == facility) answer = (*it)->handle(*this, op, call.args, call.window);
    }
    if (!answer) {
      call.responder->respond(fail("command " + call.name + " not found"));
      return;
    }
    // Two layers are unpacked here: the optional said that someone answered, and the Result inside
    // says whether it worked.
    if (*answer)
      call.responder->respond(Answer(std::move(**answer)));
    else
      call.responder->respond(std::unexpected(answer->error()));
    return;
  }
  // A handler that returns true has taken the call over and responds to it itself; false leaves
  // the "not found" answer to be sent here.
  if (!invoke_handler_ || !invoke_handler_(*this, call))
    call.responder->respond(fail("command " + call.name + " not found"));
}

// Handles the operations that need the app itself. Returns an empty optional for an unknown
// facility or operation, so that the search goes on, and an error for a known one that failed or
// got bad arguments.
std::optional<Result<Json>> GtkApp::builtin_facility(std::string_view facility, std::string_view op, const Json& args,
                                                     const std::string& label) {
  auto text_arg = [&](const char* key) -> Result<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return fail(std::string("missing or invalid argument \"") + key + "\"");
    return it->get<std::string>();
  };
  if (facility == "event") {
    if (op == "listen") {
      // What the page was asked before it listened is handed over now.
      auto event = text_arg("event");
      if (!event) return std::unexpected(event.error());
      auto it = windows_.find(label);
      if (it == windows_.end()) return Result<Json>(fail("window \"" + label + "\" not found"));
      return it->second->start_listening(*event);
    }
    // Nothing changes on this side; the page merely gets its confirmation.
    if (op == "unlisten") return Json(nullptr);
    if (op == "emit_to" || op == "emit") {
      auto event = text_arg("event");
      if (!event) return std::unexpected(event.error());
      // A missing payload is delivered as null rather than refused.
      Json payload = args.contains("payload") ? args.at("payload") : Json(nullptr);
      if (op == "emit") {
        emit_all(*event, payload);
        return Json(nullptr);
      }
      auto target = text_arg("target");
      if (!target) return std::unexpected(target.error());
      if (auto sent = emit_to(*target, *event, payload); !sent) return std::unexpected(sent.error());
      return Json(nullptr);
    }
    return std::nullopt;
  }
  if (facility == "app") {
    if (op == "version") return Json(context_.version);
    if (op == "name") return Json(context_.product_name);
    if (op == "identifier") return Json(context_.identifier);
    return std::nullopt;
  }
  if (facility == "window") {
    // The label is the calling window's own, so these operations act on the window whose page
    // asked and take no target.
    Window* w = window(label);
    if (!w) return Result<Json>(fail("window \"" + label + "\" not found"));
    Status done;
    if (op == "set_focus") {
      done = w->set_focus();
    } else if (op == "start_dragging") {
      done = w->start_dragging();
    } else if (op == "set_title") {
      auto title = text_arg("title");
      if (!title) return std::unexpected(title.error());
      done = w->set_title(*title);
    } else if (op == "set_theme") {
      auto it = args.find("theme");
      // A theme that is absent or null clears the override, while a value of another type is an
      // error, so a mistake is not taken for a reset.
      if (it == args.end() || it->is_null()) {
        done = w->set_theme(std::nullopt);
      } else if (it->is_string()) {
        done = w->set_theme(it->get<std::string>());
      } else {
        return Result<Json>(fail("missing or invalid argument \"theme\""));
      }
    } else {
      return std::nullopt;
    }
    if (!done) return Result<Json>(std::unexpected(done.error()));
    return Json(nullptr);
  }
  return std::nullopt;
}

void GtkApp::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as "/". Without a configured asset source, every request
  // fails as not found.
  auto served = app->context_.serve_asset ? app->context_.serve_asset(path ? path : "/")
                                          : Result<AssetResponse>(fail("no assets"));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    // WebKit copies the error while finishing the request, so it is still ours to free.
    g_error_free(error);
    return;
  }
  ipc::Headers headers;
  if (served->content_security_policy)
    headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
  ipc::finish(request, 200, served->content_type, served->body, headers);
}

void GtkApp::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  ipc::handle_request(*app, request);
}

gboolean GtkApp::on_script_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  return ipc::handle_script_message(*app, manager, value, reply);
}

gboolean GtkApp::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // Other decisions, such as those about a response, are left to WebKit's default by returning
  // FALSE; TRUE below means the decision was made here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Only navigation inside a view may load a page. A new-window request is ignored even for a page
  // URI, since windows come from create_window alone.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Pages never leave the app's scheme; a clicked web link goes to the default browser.
  webkit_policy_decision_ignore(decision);
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                       type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // Requiring a user gesture keeps a script from opening the browser by itself. A null URI has
  // nothing to open.
  if (clicked && webkit_navigation_action_is_user_gesture(action) && uri) {
    // The prefixes only choose what is handed on; open_external may still turn a link down through
    // check_url.
    const std::string_view u(uri);
    if (u.starts_with("http:") || u.starts_with("https:") || u.starts_with("mailto:") || u.starts_with("tel:"))
      app->open_external(uri);
  }
  (void)view;
  return TRUE;
}

// Null tells WebKit that no view is made for the request.
GtkWidget* GtkApp::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkApp::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // Done for each view as its signal arrives, unlike the restart decision below, which is made
  // once for them all.
  if (GtkWebWindow* window = app->window_for_view(view)) window->page_gone();
  // Every view shares one web process, so they all report the same end one
  // after the other: decide and log once, and act once they all have.
  const bool first = app->lost_views_.empty();
  // A view is listed once even if it reports again before the list is settled.
  if (std::find(app->lost_views_.begin(), app->lost_views_.end(), view) == app->lost_views_.end())
    app->lost_views_.push_back(view);
  // With three windows, three signals arrive but only the first passes this point, so one crash
  // counts as one end and not three.
  if (!first) return;
  if (app->restarts_.ended(std::chrono::steady_clock::now()) == linux_impl::WebProcessRestarts::Decision::Reload) {
    log::error(kTarget, "the web process {}; loading every page again", termination_reason(reason));
  } else {
    log::error(kTarget,
               "the web process {} {} times within a minute; its pages stay unloaded until the next hot key or "
               "tray action",
               termination_reason(reason), app->restarts_.recent_ends());
  }
  // Posted rather than called, so the remaining views can add themselves to the list before it is
  // worked through.
  app->post_main([app] { app->settle_lost_pages(); });
}

// Handles every view whose process ended: tells the app, then reloads the page or holds it back.
// The list is emptied first, so a new end during this work starts a fresh round, and a posted call
// that comes after revive_pages did the work finds nothing left.
void GtkApp::settle_lost_pages() {
  std::vector<WebKitWebView*> lost = std::exchange(lost_views_, {});
  for (WebKitWebView* view : lost) {
    GtkWebWindow* window = window_for_view(view);
    // The window may have closed between the signal and now.
    if (!window) continue;
    // The app first lets go of whatever the old page was in the middle of
    // (a capture waiting for its selection, a recording that switched the
    // hot keys off), then the page starts over, or waits for the user.
    WindowEvent event{WindowEventKind::PageLost, {}};
    dispatch_window_event(*window, event);
    // Once restarts are stopped, the view is kept in held_views_ for revive_pages instead of being
    // loaded into another crash.
    if (restarts_.stopped())
      held_views_.push_back(view);
    else
      window->load_page();
  }
}

// Brings back pages held after repeated crashes, when the user asks for something. Does nothing
// unless retry() agrees, so it can be called on every such action.
void GtkApp::revive_pages() {
  if (!on_main_thread()) {
    post_main([this] { revive_pages(); });
    return;
  }
  if (!restarts_.retry()) return;
  log::info(kTarget, "loading every page again for the user's request");
  settle_lost_pages();  // those whose end was not handled yet
  // The list is taken out before loading, so each held view is loaded once per request and those
  // whose window has closed are dropped.
  for (WebKitWebView* view : std::exchange(held_views_, {}))
    if (GtkWebWindow* window = window_for_view(view)) window->load_page();
}

// Failures are only logged, because a link click has no caller waiting for an answer.
void GtkApp::open_external(const char* uri) {
  // The opener's scope applies to link clicks as to page calls: https only.
  if (context_.check_url) {
    if (auto allowed = context_.check_url(uri); !allowed) {
      log::warn(kTarget, "link not opened: {}", allowed.error());
      return;
    }
  }
  if (auto opened = open_url(uri); !opened) log::warn(kTarget, "failed to open link: {}", opened.error());
}

}  // namespace quillory::platform
