#include "lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "analytics.hpp"
#include "analytics_event.hpp"
#include "commands.hpp"
#include "config/app_configuration.hpp"
#include "config/asset_server.hpp"
#include "config/permission_table.hpp"
#include "platform/app_builder.hpp"
#include "platform/credential_store.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/clipboard.hpp"
#include "platform/linux/url_opener.hpp"
#include "platform/log.hpp"
#include "platform/log_facility.hpp"
#include "platform/oauth_receiver.hpp"
#include "platform/single_instance.hpp"
#include "platform/store.hpp"
#include "state.hpp"
#include "updater.hpp"
#include "windows.hpp"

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

// The application context: configuration, permission table and pages.
Result<platform::AppContext> build_context() {
  auto configuration = config::load_app_configuration();
  if (!configuration) return fail(configuration.error());
  auto shared = std::make_shared<const config::AppConfiguration>(std::move(*configuration));
  auto permissions = std::make_shared<const config::PagePermissionTable>(config::PagePermissionTable::standard());
  const config::AssetTable& assets = config::embedded_assets();

  platform::AppContext context;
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
  return context;
}

// Runs `build_context` on a thread with an 8 MiB stack and waits for it.
Result<platform::AppContext> build_context_on_large_stack() {
  struct Job {
    std::optional<Result<platform::AppContext>> result;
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

void single_instance_callback(App& app, std::vector<std::string>, std::string) {
  // Window requests made from this worker thread are carried out on the main thread.
  app.post_main([&app] {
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

void window_event_handler(App& app, platform::Window& window, platform::WindowEvent& event) {
  const std::string& label = window.label();
  if (event.kind == platform::WindowEventKind::CloseRequested) {
    if (label == "history" || label == "settings" || label == "feedback" || label == "report-issue") {
      event.prevent_close = true;
      (void)window.hide();
    } else if (label == "onboarding") {
      event.prevent_close = true;
      windows::hide_onboarding(app);
    }
  }
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

Status setup(App& app) {
  (void)app.set_activation_policy(platform::ActivationPolicy::Accessory);

  // This build carries no update key or endpoint unless the release sets them.
  if (trim(QUILLORY_UPDATER_PUBLIC_KEY).empty() || trim(QUILLORY_UPDATER_ENDPOINT).empty())
    log::info(kTarget, "automatic updates disabled in this build");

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
  return {};
}

}  // namespace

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
  platform::AppBuilder builder;
  auto permissions = std::make_shared<const config::PagePermissionTable>(config::PagePermissionTable::standard());
  auto configuration = config::load_app_configuration();
  builder.facility(std::make_unique<platform::LogFacility>())
      .facility(std::make_unique<platform::SingleInstanceFacility>(single_instance_callback))
      .facility(std::make_unique<platform::StoreFacility>())
      .facility(std::make_unique<platform::OAuthReceiver>())
      .facility(std::make_unique<platform::UrlOpener>(
          [permissions](std::string_view url) { return permissions->check_url(url); }))
      .facility(std::make_unique<platform::ClipboardFacility>())
      .facility(std::make_unique<platform::AutostartFacility>());
  if (const std::string key = analytics::app_key(); analytics::key_configured(key)) {
    analytics::ClientOptions options;
    options.app_version = configuration ? configuration->identity.version.to_string() : std::string();
    options.is_debug = log::debug_env();
    builder.facility(std::make_unique<analytics::AnalyticsFacility>(key, std::move(options)));
  }
  builder.manage(std::make_shared<AppState>()).manage(std::make_shared<UpdaterCoordinator>());
  builder.manage<platform::CredentialStore>(platform::make_secret_service_store());
  if (configuration) builder.manage(std::make_shared<config::AppConfiguration>(std::move(*configuration)));
  builder.invoke_handler(commands::invoke_handler).setup(setup).on_window_event(window_event_handler);

  auto context = build_context_on_large_stack();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    std::fprintf(stderr, "the generated application context failed during creation\n");
    return 101;
  }
  return builder.run(std::move(*context));
}

}  // namespace quillory
