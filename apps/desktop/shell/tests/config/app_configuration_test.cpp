/*
 * Checks the desktop shell's built-in configuration: its identity, windows, content security
 * policies and icons. Build settings go into make_app_configuration, which either refuses them or
 * returns the whole configuration; load_app_configuration gives the one for the running build.
 * Tests of fixed parts use the loaded configuration, while tests of values that vary by build
 * start from a valid sample and change single fields. Much of the checking concerns the origins in
 * the settings, because they end up in the policy that decides what the pages may connect to.
 */
#include "config/app_configuration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace quillory::config;

// On a failure this records the error and returns an empty configuration, so the calling test goes
// on to fail its own checks instead of reading a value that isn't there.
AppConfiguration loaded() {
  auto config = load_app_configuration();
  EXPECT_TRUE(config.has_value()) << config.error();
  return config ? *config : AppConfiguration{};
}

// A complete set that passes every check, returned by value. Each test changes its own copy, so a
// refusal can be put down to the field it changed.
BuildSettings sample_settings() {
  // Designated initialisers have to follow the order in which the struct declares its members.
  return BuildSettings{
      .version = "0.1.4",
      .api_origin = "https://api.example.test",
      .auth_origin = "https://auth.example.test",
      .dev_auth_origin = "https://auth-dev.example.test",
      .development = false,
      .updater_pubkey = "",
  };
}

TEST(AppConfiguration, Identity) {
  auto c = loaded();
  EXPECT_EQ(c.identity.product_name, "Quillory");
  // The version is the running build's own, so this text and the numbers below have to move along
  // with each version change.
  EXPECT_EQ(c.identity.version.to_string(), "0.1.4");
  EXPECT_EQ(c.identity.version, (Version{0, 1, 4, "", ""}));
  EXPECT_EQ(c.identity.identifier, "com.quillory.app");
  EXPECT_EQ(c.identity.description, "AI writing assistant");
  EXPECT_EQ(c.identity.authors, "");
  EXPECT_EQ(c.identity.package_name, "quillory-desktop");
}

TEST(AppConfiguration, ConfiguredWindowsInLaunchOrder) {
  // Holds only what differs between the windows. The page isn't listed because it always follows
  // from the label, as in "history" and "history.html".
  struct Row {
    const char* label;
    const char* title;
    Size size;
    std::optional<Size> min;
    bool resizable;
  };
  const Row rows[] = {
      {"settings", "Quillory Settings", {560, 528}, Size{520, 420}, true},
      {"onboarding", "Welcome to Quillory", {520, 480}, std::nullopt, false},
      {"history", "History", {760, 500}, Size{640, 400}, true},
      {"feedback", "Give Feedback", {440, 432}, std::nullopt, false},
      {"report-issue", "Report Issue", {440, 440}, std::nullopt, false},
  };
  auto c = loaded();
  // Stops the test if the counts differ, since the loop uses one index for both lists.
  ASSERT_EQ(c.windows.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& w = c.windows[i];
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(w.label, rows[i].label);
    EXPECT_EQ(w.page, std::string(rows[i].label) + ".html");
    EXPECT_EQ(w.title, rows[i].title);
    EXPECT_EQ(w.size, rows[i].size);
    EXPECT_EQ(w.min_size, rows[i].min);
    EXPECT_EQ(w.resizable, rows[i].resizable);
    // Shared by all five: hidden, centred, decorated, closable, never maximized or minimized.
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.center);
    EXPECT_TRUE(w.focused);
    EXPECT_TRUE(w.decorations);
    EXPECT_TRUE(w.closable);
    EXPECT_FALSE(w.maximizable);
    EXPECT_FALSE(w.minimizable);
    EXPECT_FALSE(w.transparent);
    EXPECT_FALSE(w.always_on_top);
    EXPECT_TRUE(w.shadow);
    // Compares addresses: the lookup returns a pointer to the entry inside the configuration, not
    // a copy, so it is good only as long as that configuration lives.
    EXPECT_EQ(c.window(w.label), &w);
  }
  // The popup exists but is described outside the list, so the lookup gives null for it.
  EXPECT_EQ(c.window("popup"), nullptr);
}

TEST(AppConfiguration, CodeBuiltWindowsAndOverlayBuilder) {
  auto c = loaded();
  EXPECT_EQ(c.popup.label, "popup");
  EXPECT_EQ(c.popup.page, "popup.html");
  EXPECT_EQ(c.popup.title, "Quillory");
  EXPECT_EQ(c.popup.size, (Size{440, 560}));
  EXPECT_EQ(c.compose_history.label, "compose-history");
  EXPECT_EQ(c.compose_history.page, "compose-history.html");
  EXPECT_EQ(c.compose_history.title, "Recent drafts");
  EXPECT_EQ(c.compose_history.size, (Size{260, 320}));
  EXPECT_EQ(c.overlay.label, "overlay");
  EXPECT_EQ(c.overlay.page, "overlay.html");
  EXPECT_EQ(c.overlay.title, "Select region");

  EXPECT_FALSE(c.overlay_builder.resizable);
  EXPECT_FALSE(c.overlay_builder.decorations);
  EXPECT_FALSE(c.overlay_builder.visible);
  EXPECT_TRUE(c.overlay_builder.always_on_top);
  EXPECT_EQ(c.overlay_builder.window_background, (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(c.overlay_builder.webview_background, (Rgba{0, 0, 0, 255}));

  // Eight labels in all, each window exactly once.
  std::vector<std::string> labels;
  for (const auto& w : c.windows) labels.push_back(w.label);
  labels.insert(labels.end(), {c.popup.label, c.compose_history.label, c.overlay.label});
  // Both lists are sorted because only their content matters here. Sorting keeps duplicates, so a
  // label used twice would still show, which a set would hide.
  std::sort(labels.begin(), labels.end());
  std::vector<std::string> expected(k_window_labels.begin(), k_window_labels.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(labels, expected);
}

TEST(AppConfiguration, PoliciesNameExactlyTheReachableOrigins) {
  auto c = make_app_configuration(sample_settings());
  ASSERT_TRUE(c.has_value()) << c.error();
  // The complete text is compared, so an extra origin, a lost directive or a changed order all
  // fail. Only the command channel, the API and the sign-in origin may be connected to.
  EXPECT_EQ(c->production_csp.header_value(),
            "default-src 'self'; connect-src ipc://localhost https://api.example.test https://auth.example.test; "
            "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; "
            "frame-ancestors 'none'");
  // Development adds the local servers and its own sign-in origin, and still keeps the two origins
  // of the production policy.
  EXPECT_EQ(*c->development_csp.sources("connect-src"),
            (std::vector<std::string>{"ipc://localhost", "http://localhost:8787", "http://localhost:5173",
                                      "ws://localhost:5173", "https://auth-dev.example.test",
                                      "https://api.example.test", "https://auth.example.test"}));
  // Without a script-src directive browsers apply default-src to scripts, which is 'self' here.
  // Adding the directive would replace that rule, not extend it.
  for (const auto* policy : {&c->production_csp, &c->development_csp}) EXPECT_FALSE(policy->has("script-src"));
  EXPECT_EQ(&c->csp(), &c->production_csp);

  // Every configuration holds both policies. The development setting only decides which of the two
  // csp() refers to, hence the comparison of addresses.
  auto dev_settings = sample_settings();
  dev_settings.development = true;
  auto dev = make_app_configuration(dev_settings);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(&dev->csp(), &dev->development_csp);
  EXPECT_EQ(dev->build.dev_url, "http://localhost:5173/");
}

// What each kind of build embeds: release and development builds the pages of
// `npm run build` (or, in development, of `vite build --mode development`,
// which calls the local service), test builds the pages of .env.e2e. Each
// page's service and sign-in calls must pass the policy it is served under.
TEST(AppConfiguration, EveryBuildKindAdmitsTheOriginsItsPagesCall) {
  // The api and auth fields go into the settings, while called lists what the pages of that build
  // contact, which can be more than those two.
  struct Kind {
    const char* name;
    bool development;
    bool loopback;
    const char* api;
    const char* auth;
    std::vector<std::string> called;
  };
  const Kind kinds[] = {
      {"release",
       false,
       false,
       "https://api.quillory.app",
       "https://auth.quillory.app",
       {"https://api.quillory.app", "https://auth.quillory.app"}},
      {"development",
       true,
       false,
       "https://api.quillory.app",
       "https://auth.quillory.app",
       {"https://api.quillory.app", "https://auth.quillory.app", "http://localhost:8787"}},
      {"test",
       false,
       true,
       "http://127.0.0.1:47811",
       "http://127.0.0.1:47812",
       {"http://127.0.0.1:47811", "http://127.0.0.1:47812"}},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto settings = sample_settings();
    settings.development = kind.development;
    settings.loopback_http_origins = kind.loopback;
    settings.api_origin = kind.api;
    settings.auth_origin = kind.auth;
    auto c = make_app_configuration(settings);
    ASSERT_TRUE(c.has_value()) << c.error();
    const auto& connect = *c->csp().sources("connect-src");
    for (const auto& origin : kind.called)
      EXPECT_TRUE(std::find(connect.begin(), connect.end(), origin) != connect.end())
          << origin << " is not in connect-src of " << c->csp().header_value();
  }
}

TEST(AppConfiguration, ThisBuildUsesItsCompiledOrigins) {
  auto c = loaded();
  // The expected list is built from the compiled settings and not from literals, so the check
  // holds for whatever origins this build was given.
  auto settings = BuildSettings::compiled();
  const auto& connect = *c.production_csp.sources("connect-src");
  EXPECT_EQ(connect, (std::vector<std::string>{std::string(k_command_channel_origin), settings.api_origin,
                                               settings.auth_origin}));
  EXPECT_EQ(c.build.api_origin, settings.api_origin);
  EXPECT_EQ(c.build.frontend_dist, "../dist");
}

TEST(AppConfiguration, RefusesBuildValuesThatWouldBreakThePolicy) {
  struct Case {
    const char* why;
    void (*change)(BuildSettings&);
  };
  const Case cases[] = {
      {"http API", [](BuildSettings& s) { s.api_origin = "http://api.example.test"; }},
      {"API with path", [](BuildSettings& s) { s.api_origin = "https://api.example.test/v1"; }},
      {"blank in origin", [](BuildSettings& s) { s.auth_origin = "https://a.test https://evil.test"; }},
      {"directive injection", [](BuildSettings& s) { s.auth_origin = "https://a.test;script-src *"; }},
      {"empty dev auth", [](BuildSettings& s) { s.dev_auth_origin = ""; }},
      {"empty host", [](BuildSettings& s) { s.api_origin = "https://"; }},
      {"bad port", [](BuildSettings& s) { s.api_origin = "https://a.test:http"; }},
      {"version with v", [](BuildSettings& s) { s.version = "v0.1.4"; }},
      {"two-part version", [](BuildSettings& s) { s.version = "0.1"; }},
  };
  for (const auto& c : cases) {
    auto settings = sample_settings();
    c.change(settings);
    EXPECT_FALSE(make_app_configuration(settings).has_value()) << c.why;
  }
  auto ok = sample_settings();
  // An https origin may use a loopback address and a port without any special setting; only plain
  // http needs one.
  ok.api_origin = "https://127.0.0.1:8443";
  EXPECT_TRUE(make_app_configuration(ok).has_value());
}

TEST(AppConfiguration, LoopbackHttpOriginsOnlyWhenTheBuildAllowsThem) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:47811", true},     {"http://127.0.0.1", false},        {"http://localhost:47811", false},
      {"http://127.0.0.1:47811/v1", false}, {"http://127.0.0.1:4781 1", false}, {"http://127.0.0.1:123456", false},
  };
  for (const auto& c : cases) {
    for (bool loopback : {false, true}) {
      auto settings = sample_settings();
      settings.loopback_http_origins = loopback;
      settings.api_origin = c.origin;
      settings.auth_origin = c.origin;
      auto config = make_app_configuration(settings);
      // Of the twelve combinations just one succeeds, the first row with the setting on.
      EXPECT_EQ(config.has_value(), loopback && c.allowed) << c.origin << " loopback=" << loopback;
      if (config) {
        const auto& connect = *config->production_csp.sources("connect-src");
        // The API and sign-in origins are the same here, and the policy must list the shared
        // origin once, not twice.
        EXPECT_EQ(std::count(connect.begin(), connect.end(), std::string(c.origin)), 1) << c.origin;
      }
    }
  }
  auto dev = sample_settings();
  dev.loopback_http_origins = true;
  // The other two origins remain valid https ones, so only this value can cause the refusal.
  dev.dev_auth_origin = "http://127.0.0.1:47812";
  EXPECT_FALSE(make_app_configuration(dev).has_value()) << "the development auth origin stays https";
}

TEST(AppConfiguration, BundleIconsAndDefaultWindowIcon) {
  auto c = loaded();
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  const auto& icon = c.default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 * 32 pixels of four bytes each make 4096. The assertion also keeps the pixel reads below
  // inside the buffer.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto pixel = [&](int x, int y) {
    // Pixels are stored row by row from the top, so (16, 3) starts at byte (3 * 32 + 16) * 4 =
    // 448. Swapped coordinates would read another place without any error.
    const auto* p = &icon.rgba[static_cast<std::size_t>(y * 32 + x) * 4];
    return Rgba{p[0], p[1], p[2], p[3]};
  };
  // The artwork, read back: transparent corner, white tile, blue first bar and dot.
  EXPECT_EQ(pixel(0, 0).alpha, 0);
  EXPECT_EQ(pixel(16, 3), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(pixel(10, 10), (Rgba{37, 99, 235, 255}));
  EXPECT_EQ(pixel(24, 22), (Rgba{37, 99, 235, 255}));
  EXPECT_EQ(pixel(24, 10), (Rgba{37, 99, 235, 255}));
  // White between the blue at rows 10 and 22 of the same column, so the two shapes are still apart
  // at this small size.
  EXPECT_EQ(pixel(24, 16), (Rgba{255, 255, 255, 255}));
}

}  // namespace
