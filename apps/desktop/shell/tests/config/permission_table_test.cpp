#include "config/permission_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/app_configuration.hpp"

namespace {

using namespace quillory::config;

const PagePermissionTable& table() {
  static const PagePermissionTable t = PagePermissionTable::standard();
  return t;
}

TEST(PermissionTable, GrantsEveryGroupToTheEightWindowsOnly) {
  std::size_t listed = 0;
  for (const auto& group : granted_command_groups()) listed += group.commands.size();
  EXPECT_EQ(listed, 118u);
  EXPECT_EQ(table().grants().size(), listed) << "a command is listed twice";

  const std::vector<std::string> labels(k_window_labels.begin(), k_window_labels.end());
  for (const auto& [command, grant] : table().grants()) {
    SCOPED_TRACE(command);
    auto colon = command.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_GT(colon, 0u);
    EXPECT_LT(colon + 1, command.size());
    EXPECT_TRUE(grant.local_only);
    EXPECT_EQ(grant.window_patterns, labels);
    EXPECT_TRUE(grant.webview_patterns.empty());
    EXPECT_EQ(grant.scope.has_value(), command == k_open_url_command);
  }
  ASSERT_EQ(table().scopes().size(), 1u);
  const auto& scope = table().scopes().begin()->second;
  EXPECT_EQ(scope.allow, std::vector<std::string>{"https://**"});
  EXPECT_TRUE(scope.deny.empty());
}

TEST(PermissionTable, PagesMayCallWhatTheyUseFromEveryWindow) {
  const char* used[] = {
      "app:version",
      "event:emit_to",
      "event:listen",
      "event:unlisten",
      "store:load",
      "store:get",
      "store:set",
      "store:delete",
      "store:save",
      "window:start_dragging",
      "window:set_focus",
      "window:set_title",
      "window:set_theme",
      "autostart:enable",
      "autostart:disable",
      "autostart:is_enabled",
      "clipboard:write_text",
      "log:log",
      "oauth:start",
      "oauth:cancel",
      "opener:open_url",
      "window:scale_factor",
      "menu:create",
      "tray:set_tooltip",
      "webview:list",
  };
  for (const char* command : used)
    for (auto label : k_window_labels) {
      auto ok = table().check(command, label, true);
      EXPECT_TRUE(ok.has_value()) << command << " on " << label << ": " << ok.error();
    }
}

TEST(PermissionTable, RefusesWhatIsNotGrantedNamingTheCommand) {
  const char* refused[] = {
      "clipboard:read_text",
      "clipboard:read_image",
      "clipboard:write_image",
      "clipboard:write_html",
      "opener:reveal_item",
      "opener:open_path",
      "window:show",
      "window:hide",
      "window:set_position",
      "window:set_size",
      "window:close",
      "window:destroy",
      "webview:set_size",
      "updater:check",
      "updater:download_and_install",
      "global_shortcut:register",
      "analytics:track",
      "app:show",
      "app:hide",
      "app:set_theme",
      "app:default_window_icon",
      "app:remove_data_store",
      "store",
      "STORE:GET",
      "store:get ",
      "",
      "get_settings",
  };
  for (const char* command : refused) {
    auto result = table().check(command, "settings", true);
    ASSERT_FALSE(result.has_value()) << command;
    EXPECT_NE(result.error().find(std::string(command) + " not allowed"), std::string::npos) << result.error();
  }
}

TEST(PermissionTable, RefusesUnknownWindowsAndRemotePages) {
  const char* labels[] = {"", "main", "Settings", "settings ", "popup2", "overlay/x", "*"};
  for (const char* label : labels) {
    auto result = table().check("store:get", label, true);
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_NE(result.error().find("store:get"), std::string::npos);
  }
  auto remote = table().check("store:set", "settings", false);
  ASSERT_FALSE(remote.has_value());
  EXPECT_NE(remote.error().find("store:set"), std::string::npos);
}

TEST(PermissionTable, OpenerScopeAllowsHttpsOnly) {
  const char* allowed[] = {
      "https://quillory.app",
      "https://example.com/a/b/c?x=1&y=2#frag",
      "https://user@sub.example.co.uk:8443/path",
      "HTTPS://EXAMPLE.COM/",
      "https://[::1]:8443/x",
      "https://accounts.example.com/o/oauth2/v2/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A51737",
  };
  for (const char* url : allowed) {
    auto ok = table().check_url(url);
    EXPECT_TRUE(ok.has_value()) << url << ": " << ok.error();
  }
  const char* refused[] = {
      "http://example.com",
      "mailto:someone@example.com",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "data:text/html,<script>alert(1)</script>",
      "ftp://example.com/",
      "https:example.com",
      "https://",
      "https:///path",
      "https:// example.com",
      "https://example.com/a b",
      "https://example.com/\n",
      " https://example.com",
      "example.com",
      "//example.com",
      "",
      "httpsx://example.com",
  };
  for (const char* url : refused) {
    auto result = table().check_url(url);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_NE(result.error().find("URL not allowed"), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find('\n'), std::string::npos) << "error text must stay on one line";
  }
}

// Test builds sign in against a stand-in on one loopback http origin; its
// pages open, nothing else on plain http does.
TEST(PermissionTable, OpenerScopeCanAdmitOneLoopbackOrigin) {
  PagePermissionTable t = PagePermissionTable::standard();
  for (const char* origin : {"http://example.com", "https://127.0.0.1:47812", "http://127.0.0.1:",
                             "http://127.0.0.1:47812/", "http://127.0.0.1:4781x", "http://localhost:47812"}) {
    EXPECT_FALSE(t.allow_loopback_origin(origin)) << origin;
  }
  ASSERT_TRUE(t.allow_loopback_origin("http://127.0.0.1:47812"));
  EXPECT_TRUE(t.check_url("http://127.0.0.1:47812/auth/v1/authorize?provider=google"));
  EXPECT_TRUE(t.check_url("https://example.com/"));
  for (const char* url :
       {"http://127.0.0.1:47813/auth/v1/authorize", "http://127.0.0.1:478120/", "http://127.0.0.1:47812.evil.example/",
        "http://127.0.0.1:47812@evil.example/", "http://example.com/"}) {
    EXPECT_FALSE(t.check_url(url)) << url;
  }
}

TEST(GlobMatch, StarsAndSegments) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"settings", "settings", true},
      {"settings", "settings2", false},
      {"report-*", "report-issue", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"**", "a/b", true},
      {"https://**", "https://a/b", true},
      {"https://*", "https://a/b", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"*-*-*", "a-b-c", true},
      {"**x", "a/b/x", true},
      {"a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
