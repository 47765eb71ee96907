#include "lib.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "analytics.hpp"
#include "analytics/event.hpp"
#include "capture.hpp"
#include "capture/commands.hpp"
#include "commands.hpp"
#include "config/app_configuration.hpp"
#include "config/asset_server.hpp"
#include "config/permission_table.hpp"
#include "foreground.hpp"
#include "platform/app_builder.hpp"
#include "platform/credential_store.hpp"
#include "platform/foreground.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/linux/appindicator_tray.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/clipboard.hpp"
#include "platform/linux/dbus_notifier.hpp"
#include "platform/linux/desktop_notifications.hpp"
#include "platform/linux/url_opener.hpp"
#include "platform/linux/x11_monitors.hpp"
#include "platform/linux/x11_screenshot.hpp"
#include "platform/log.hpp"
#include "platform/log_facility.hpp"
#include "platform/oauth_receiver.hpp"
#include "platform/paths.hpp"
#include "platform/single_instance.hpp"
#include "platform/store.hpp"
#include "shortcut.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "updater.hpp"
#include "windows.hpp"
#include "windows/compose.hpp"
#include "windows/overlay.hpp"
#include "windows/panels.hpp"

namespace quillory {

namespace {

using platform::App;
using platform::Json;

constexpr std::string_view kTarget = "quillory_desktop_lib";
constexpr std::size_t kContextStack = 8u * 1024 * 1024;

platform::WindowSettings window_settings(const config::WindowConfig& w) {
  platform::WindowSettings s;
  s.label = w.label;
  s.page = w.page;
  s.title = w.title;
  s.inner_size = {static_cast<double>(w.size.width), static_cast<double>(w.size.height)};
  if (w.min_size)
    s.min_size = platform::LogicalSize{static_cast<double>(w.min_size->width), static_cast<double>(w.min_size->height)};
  s.resizable = w.resizable;
  s.closable = w.closable;
  s.maximizable = w.maximizable;
  s.minimizable = w.minimizable;
  s.decorations = w.decorations;
  s.transparent = w.transparent;
  s.always_on_top = w.always_on_top;
  s.shadow = w.shadow;
  s.visible = w.visible;
  s.center = w.center;
  s.focused = w.focused;
  return s;
}

// What start-up builds from the embedded configuration, once: the window
// layer's context and the configuration and permission table that the
// facilities and app modules share with it.
struct BuiltContext {
  platform::AppContext context;
  std::shared_ptr<config::AppConfiguration> configuration;
  std::shared_ptr<const config::PagePermissionTable> permissions;
};

Result<BuiltContext> build_context() {
  auto loaded = config::load_app_configuration();
  if (!loaded) return fail(loaded.error());
  BuiltContext built;
  built.configuration = std::make_shared<config::AppConfiguration>(std::move(*loaded));
  config::PagePermissionTable table = config::PagePermissionTable::standard();
  // Test builds sign in against a local stand-in of the sign-in backend on
  // plain http (a release build's configuration refuses such an origin): the
  // browser must be able to open its sign-in page as it opens the hosted one.
  if (const std::string& auth = built.configuration->build.auth_origin; auth.starts_with("http://")) {
    if (auto allowed = table.allow_loopback_origin(auth); !allowed) return fail(allowed.error());
  }
  built.permissions = std::make_shared<const config::PagePermissionTable>(std::move(table));
  std::shared_ptr<const config::AppConfiguration> shared = built.configuration;
  auto permissions = built.permissions;
  const config::AssetTable& assets = config::embedded_assets();

  platform::AppContext& context = built.context;
  context.product_name = shared->identity.product_name;
  context.version = shared->identity.version.to_string();
  context.identifier = shared->identity.identifier;
  for (const auto& w : shared->windows) context.configured_windows.push_back(window_settings(w));
  const auto icon = shared->default_window_icon;
  context.default_icon_rgba.assign(icon.rgba.begin(), icon.rgba.end());
  context.serve_asset = [shared, &assets](std::string_view path) -> Result<platform::AssetResponse> {
    auto served = config::serve(assets, shared->csp(), path, {.csp_hashes = shared->csp_hashes});
    if (!served) return fail(served.error());
    return platform::AssetResponse{std::move(served->body), std::move(served->content_type), std::move(served->csp)};
  };
  // Every page the shell serves is local; nothing remote ever reaches a web view.
  context.check_permission = [permissions](std::string_view command, std::string_view label) {
    return permissions->check(command, label, true);
  };
  context.check_url = [permissions](std::string_view url) { return permissions->check_url(url); };
  return built;
}

// Runs `build_context` on a thread with an 8 MiB stack and waits for it.
Result<BuiltContext> build_context_on_large_stack() {
  struct Job {
    std::optional<Result<BuiltContext>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        static_cast<Job*>(data)->result = build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

// A launch that waits for the instance on its way out (its last changes on a
// slow disk) has no window to say so: the desktop's notifications do.
platform::SingleInstanceOptions single_instance_options(std::string product_name) {
  platform::SingleInstanceOptions options;
  auto shown = std::make_shared<std::optional<std::uint32_t>>();
  options.waiting_notice.show = [product_name = std::move(product_name), shown](bool waiting) {
    if (!waiting) {
      if (*shown) (void)platform::close_desktop_notification(**shown);
      shown->reset();
      return;
    }
    auto id = platform::show_desktop_notification(
        product_name, fmt::format("{} is still closing", product_name),
        fmt::format("It is saving your last changes. {} opens as soon as that is done.", product_name));
    if (!id) {
      log::warn(kTarget, "could not say that this launch waits (waiting without a notice): {}", id.error());
      return;
    }
    *shown = *id;
  };
  return options;
}

void single_instance_callback(App& app, std::vector<std::string>, std::string) {
  // Window requests made from this worker thread are carried out on the main thread.
  app.post_main([&app] {
    // Launching again is the user asking for a window, like a tray entry:
    // pages held back after their web process kept ending get another try.
    app.revive_pages();
    if (!has_accepted_current_terms(app)) {
      (void)windows::show_onboarding(app, "terms");
      return;
    }
    auto settings = open_settings(app);
    if (!settings) {
      (void)windows::show_onboarding(app, std::nullopt);
      return;
    }
    auto completed = (*settings)->get("onboardingCompleted");
    if (completed && *completed == Json(true))
      (void)windows::show_settings(app, std::nullopt, std::nullopt, false, false);
    else
      (void)windows::show_onboarding(app, std::nullopt);
  });
}

}  // namespace

void window_event_handler(App& app, platform::Window& window, platform::WindowEvent& event) {
  const std::string& label = window.label();
  const bool placed = event.kind == platform::WindowEventKind::Moved || event.kind == platform::WindowEventKind::Shown;
  if (placed && (label == "popup" || label == "compose-history")) {
    // Whichever of the two the window manager placed, and in whatever order
    // the show, a move and a resize reached it, the sidebar ends beside the
    // popup: a request made while either was still on its way to the screen
    // may have been placed over.
    windows::sync_compose_history_to_popup(app);
  } else if (event.kind == platform::WindowEventKind::FocusLost && (label == "popup" || label == "compose-history")) {
    windows::schedule_compose_group_blur_hide(app);
  } else if (event.kind == platform::WindowEventKind::PageLost) {
    if (label == windows::kOverlayLabel) commands::abandon_selection(app);
    shortcut::page_lost(app, label);
  } else if (event.kind == platform::WindowEventKind::CloseRequested) {
    if (label == "history" || label == "settings" || label == "feedback" || label == "report-issue") {
      event.prevent_close = true;
      (void)window.hide();
    } else if (label == "onboarding") {
      event.prevent_close = true;
      windows::hide_onboarding(app);
    }
  }
}

namespace {

// The popup and the recent-drafts sidebar: undecorated, transparent panels.
platform::WindowSettings panel_settings(std::string label, std::string title, double width, double height) {
  platform::WindowSettings s;
  s.label = label;
  s.page = label + ".html";
  s.title = std::move(title);
  s.inner_size = {width, height};
  s.visible = false;
  s.resizable = false;
  s.closable = false;
  s.decorations = false;
  s.transparent = true;
  s.always_on_top = true;
  s.shadow = true;
  return s;
}

// Creates a panel window and floats it above full-screen windows; a failed
// panel conversion leaves a plain floating window.
Status create_panel(App& app, const platform::WindowSettings& settings, Status (*convert)(App&, platform::Window&),
                    std::string_view fallback_warning) {
  auto window = app.create_window(settings);
  if (!window) return fail(window.error());
  if (auto floated = windows::float_above_fullscreen(**window, std::nullopt); !floated) return floated;
  if (auto converted = convert(app, **window); !converted)
    log::warn(kTarget, "{}{}", fallback_warning, converted.error());
  return {};
}

}  // namespace

Status setup(App& app) {
  (void)app.set_activation_policy(platform::ActivationPolicy::Accessory);

  if (auto popup = create_panel(app, panel_settings("popup", "Quillory", 440, 560), windows::init_popup_panel,
                                "popup panel conversion failed (regular window fallback): ");
      !popup)
    return popup;
  if (auto sidebar = create_panel(app, panel_settings("compose-history", "Recent drafts", 260, 320),
                                  windows::init_compose_history_panel,
                                  "compose history panel conversion failed (regular window fallback): ");
      !sidebar)
    return sidebar;

  tray::initialize_whats_new_state(app);

  auto record = std::make_shared<FinishSetup>();
  record->app = &app;
  if (auto overlay = windows::init_overlay(app, [record](App&) { finish_setup(record); }); !overlay) {
    log::warn(kTarget, "overlay pre-creation failed (will create per capture): {}", overlay.error());
    finish_setup(record);
  }

  // A build keeps itself current only when it was given an update key and
  // endpoint; development builds carry neither.
  if (const auto updates = updater::build_constants(); updates.enabled()) {
    auto client = updater::make_update_client(updates.public_key);
    if (!client) return fail(client.error());
    updater::clear_interrupted_installs(client->executable);
    app.manage(std::make_shared<updater::UpdateClient>(std::move(*client)));
    updater::start(app);
  } else {
    log::info(kTarget, "automatic updates disabled in this build");
  }

  auto settings = open_settings(app);
  if (!settings) {
    log::warn(kTarget, "settings store unavailable (skipping startup window): {}", settings.error());
  } else {
    auto completed = (*settings)->get("onboardingCompleted");
    if (!has_accepted_current_terms(app))
      (void)windows::show_onboarding(app, "terms");
    else if (!(completed && *completed == Json(true)))
      (void)windows::show_onboarding(app, std::nullopt);
  }

  analytics::track(app, analytics::AppStarted{});
  log::debug(kTarget, "[startup] setup done");
  return {};
}

void finish_setup(const std::shared_ptr<FinishSetup>& record) {
  if (record->done.exchange(true)) return;
  App& app = *record->app;
  for (auto kind : {shortcut::HotkeyKind::Capture, shortcut::HotkeyKind::Compose}) {
    if (auto registered = shortcut::register_hotkey(app, shortcut::stored_hotkey(app, kind), kind); !registered)
      log::warn(kTarget, "global hotkey registration failed: {}", registered.error());
  }
  if (auto tray = tray::create_tray(app); !tray)
    log::error(kTarget, "tray icon failed (app still usable via hotkey): {}", tray.error());
}

Result<std::shared_ptr<platform::Store>> open_settings(App& app) {
  auto stores = app.state<platform::StoreCollection>();
  if (!stores) return fail("the key-value store is not available");
  return stores->open("settings.json");
}

bool has_accepted_current_terms(App& app) {
  auto settings = open_settings(app);
  if (!settings) return false;
  auto version = (*settings)->get("acceptedTermsVersion");
  return version && version->is_string() && version->get<std::string>() == TermsVersion;
}

int run() {
  auto built = build_context_on_large_stack();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    std::fprintf(stderr, "the generated application context failed during creation\n");
    return 101;
  }
  auto permissions = built->permissions;

  platform::AppBuilder builder;
  // Notifications come early: what fails in the facilities after it (a
  // store that cannot save) may need to be told.
  builder.facility(std::make_unique<platform::LogFacility>())
      .facility(std::make_unique<platform::NotificationFacility>())
      .facility(std::make_unique<platform::SingleInstanceFacility>(
          single_instance_callback, single_instance_options(built->context.product_name)))
      .facility(std::make_unique<platform::StoreFacility>())
      .facility(std::make_unique<platform::OAuthReceiver>())
      .facility(std::make_unique<platform::UrlOpener>(
          [permissions](std::string_view url) { return permissions->check_url(url); }))
      .facility(std::make_unique<platform::ClipboardFacility>())
      .facility(std::make_unique<platform::AutostartFacility>())
      .facility(platform::make_global_shortcut_facility());
  if (const std::string key = analytics::app_key(); analytics::key_configured(key)) {
    analytics::ClientOptions options;
    options.app_version = built->configuration->identity.version.to_string();
    options.is_debug = log::debug_env();
    if (auto data = platform::paths::app_data_dir()) options.saved_events = *data / "analytics-queue.jsonl";
    builder.facility(std::make_unique<analytics::AnalyticsFacility>(key, std::move(options)));
  }
  builder.manage(std::make_shared<AppState>()).manage(std::make_shared<UpdaterCoordinator>());
  builder.manage<platform::CredentialStore>(platform::make_secret_service_store());
  builder.manage<platform::Foreground>(platform::make_x11_foreground())
      .manage(std::make_shared<foreground::PreviousWindow>())
      .manage<platform::Monitors>(platform::make_x11_monitors())
      .manage<platform::ScreenGrabber>(platform::make_x11_screen_grabber())
      .manage(std::make_shared<capture::CaptureBuffers>());
  // The panel loads the tray icon by file name, from the app's own data
  // directory; without one there is no tray and start-up says so.
  if (auto data = platform::paths::app_data_dir())
    builder.manage<platform::Tray>(platform::make_appindicator_tray(*data / "tray"));
  builder.manage(built->configuration);
  builder.invoke_handler(commands::invoke_handler).setup(setup).on_window_event(window_event_handler);
  return builder.run(std::move(built->context));
}

}  // namespace quillory
