#pragma once

// Which platform-facility commands the pages may call, and from which windows.
// The shell's own commands are not listed here: every page may call them.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quillory::config {

struct Grant {
  bool local_only = true;                     // only pages served by the shell may call
  std::vector<std::string> window_patterns;   // globs matched against the calling window's label
  std::vector<std::string> webview_patterns;  // none in this build
  std::optional<std::string> scope;           // key into the scope table
};

// URL patterns: "*" matches within one path segment, "**" matches anything.
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct CommandGroup {
  std::string_view facility;  // what the group is, for readers and diagnostics
  std::vector<std::string_view> commands;
};

// The granted commands, grouped by facility. Commands are named
// "<facility>:<operation>", exactly as the pages send them.
std::span<const CommandGroup> granted_command_groups();

class PagePermissionTable {
 public:
  // The table of this build: every granted command for the eight window labels.
  static PagePermissionTable standard();

  // Refuses with a text naming the command as the page sent it.
  Status check(std::string_view command, std::string_view window_label, bool local_origin) const;

  // The URL opener's scope: https URLs with any host and path.
  Status check_url(std::string_view url) const;

  // Lets the opener also open the pages of one loopback http origin
  // ("http://127.0.0.1:<port>"): the sign-in page of the local stand-in of
  // the sign-in backend that test builds use. Any other origin is refused.
  Status allow_loopback_origin(std::string_view origin);

  const Grant* grant(std::string_view command) const;
  const std::map<std::string, Grant, std::less<>>& grants() const { return grants_; }
  const std::map<std::string, UrlScope, std::less<>>& scopes() const { return scopes_; }

 private:
  std::map<std::string, Grant, std::less<>> grants_;
  std::map<std::string, UrlScope, std::less<>> scopes_;
};

// The command whose URL argument check_url() checks.
inline constexpr std::string_view k_open_url_command = "opener:open_url";

// Glob match: "*" and "?" never cross a "/", "**" matches anything.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quillory::config
