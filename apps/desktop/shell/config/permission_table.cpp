/*
 * Decides which shell commands a page may call and which URLs may be opened for it. standard()
 * turns the fixed command groups into one grant per command and adds the opener's URL scope.
 * check() tests a call by command, origin and window label; check_url() normalises a URL and
 * matches it against the scope, which allow_loopback_origin() can widen later. glob_match() serves
 * both labels and URLs, and whatever no grant or allow pattern covers is refused.
 */
#include "config/permission_table.hpp"

#include <algorithm>

#include "config/app_configuration.hpp"

namespace quillory::config {
namespace {

// Links the opener's grant to its entry in `scopes_`: standard() stores it on both sides,
// check_url() follows it from the grant, and allow_loopback_origin() looks it up directly.
constexpr std::string_view k_opener_scope = "opener:https-only";

// Most groups are a facility's whole default set; the pages call only a few
// (the version query, events, the store, four window changes, launch at login,
// text clipboard writes, log forwarding, OAuth and the URL opener).
const std::vector<CommandGroup>& command_groups() {
  // Built on first use and kept until the program ends, so the span from granted_command_groups()
  // stays valid.
  static const std::vector<CommandGroup> groups = {
      {"application information",
       {"app:version", "app:name", "app:identifier", "app:bundle_type", "app:framework_version", "app:multi_window",
        "app:register_listener", "app:remove_listener"}},
      {"events between pages and shell", {"event:emit", "event:emit_to", "event:listen", "event:unlisten"}},
      {"images", {"image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size"}},
      {"menus",
       {"menu:create",
        "menu:append",
        "menu:prepend",
        "menu:insert",
        "menu:remove",
        "menu:remove_at",
        "menu:items",
        "menu:item",
        "menu:popup",
        "menu:default_menu",
        "menu:set_app_menu",
        "menu:set_window_menu",
        "menu:set_help_menu",
        "menu:set_window_list_menu",
        "menu:text",
        "menu:set_text",
        "menu:is_enabled",
        "menu:set_enabled",
        "menu:set_accelerator",
        "menu:is_checked",
        "menu:set_checked",
        "menu:set_icon"}},
      {"paths",
       {"path:basename", "path:dirname", "path:extname", "path:is_absolute", "path:join", "path:normalize",
        "path:resolve", "path:resolve_directory"}},
      {"resource handles", {"resources:close"}},
      {"menu-bar item",
       {"tray:create", "tray:find", "tray:remove", "tray:set_icon", "tray:set_template_icon", "tray:set_menu",
        "tray:set_title", "tray:set_tooltip", "tray:set_visible", "tray:set_menu_on_left_click",
        "tray:set_icon_cache_dir", "tray:is_visible"}},
      {"web views", {"webview:list", "webview:toggle_devtools", "webview:position", "webview:size"}},
      {"window queries",
       {"window:is_fullscreen",
        "window:is_minimized",
        "window:is_maximized",
        "window:is_focused",
        "window:is_decorated",
        "window:is_resizable",
        "window:is_maximizable",
        "window:is_minimizable",
        "window:is_closable",
        "window:is_visible",
        "window:is_enabled",
        "window:is_always_on_top",
        "window:is_on_all_workspaces",
        "window:is_content_protected",
        "window:is_skipped_in_taskbar",
        "window:inner_position",
        "window:outer_position",
        "window:inner_size",
        "window:outer_size",
        "window:current_monitor",
        "window:primary_monitor",
        "window:monitor_from_point",
        "window:available_monitors",
        "window:cursor_position",
        "window:scale_factor",
        "window:theme",
        "window:title",
        "window:list"}},
      // Showing, hiding, moving, resizing and closing go through the shell's own commands.
      {"window changes", {"window:start_dragging", "window:set_focus", "window:set_title", "window:set_theme"}},
      {"launch at login", {"autostart:enable", "autostart:disable", "autostart:is_enabled"}},
      {"clipboard", {"clipboard:write_text"}},
      {"log forwarding from pages", {"log:log"}},
      {"OAuth loopback receiver", {"oauth:start", "oauth:cancel"}},
      {"URL opener", {"opener:open_url"}},
      {"key-value store",
       {"store:load", "store:get_store", "store:get", "store:set", "store:delete", "store:has", "store:keys",
        "store:values", "store:entries", "store:length", "store:clear", "store:reset", "store:reload", "store:save"}},
  };
  return groups;
}

// Labels and URLs land in log lines and page-visible errors; keep them on one
// printable line.
std::string printable(std::string_view text) {
  std::string out;
  // The cut counts input bytes, before escaping turns one into four: a line feed becomes "\x0a".
  // The unsigned type matters, as a negative char would pass the `< 0x20` test and index `hex` out
  // of range. Bytes from 0x80 up are kept, so UTF-8 text stays readable.
  for (unsigned char c : text.substr(0, 512)) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > 512) out += "...";
  return out;
}

bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Changes ASCII letters only, whatever the locale, unlike std::tolower.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The URL with its scheme in lower case, or an error when it is not an
// absolute URL with a host.
Result<std::string> normalise_url(std::string_view url) {
  auto shown = [&] { return "\"" + printable(url) + "\""; };
  if (url.empty()) return fail("URL not allowed: the URL is empty");
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return fail("URL not allowed: " + shown() + " contains a blank or control character");
  auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return fail("URL not allowed: " + shown() + " has no scheme");
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i], i == 0)) return fail("URL not allowed: " + shown() + " has no scheme");
    scheme += lower(url[i]);
  }
  std::string_view rest = url.substr(colon + 1);
  // Only the "//" form has an authority to test. Other URLs, such as "mailto:a@b", are passed on
  // for the scope patterns to decide.
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 address has colons of its own, so "[::1]:443" must not be cut at the first
    // one.
    if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
    if (host.empty()) return fail("URL not allowed: " + shown() + " has no host");
  }
  return scheme + ":" + std::string(rest);
}

}  // namespace

std::span<const CommandGroup> granted_command_groups() { return command_groups(); }

// Matches the whole text, not a part of it. "*" stands for any run without "/", "**" for any run
// at all, both possibly empty, and "?" for one character other than "/".
bool glob_match(std::string_view pattern, std::string_view text) {
  // Dynamic programming over (pattern position, text position): linear in
  // the product of the lengths whatever the pattern, no backtracking blow-up.
  const std::size_t n = text.size();
  std::vector<char> current(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  // `current[i]` says whether the pattern read so far matches exactly the first i characters.
  // Before any pattern is read, that holds only for the empty prefix.
  current[0] = 1;
  std::size_t p = 0;
  while (p < pattern.size()) {
    std::fill(next.begin(), next.end(), 0);
    if (pattern[p] == '*') {
      bool any = p + 1 < pattern.size() && pattern[p + 1] == '*';
      std::size_t step = any ? 2 : 1;
      // A position is reachable if the star takes nothing (`current[i]`) or extends a match by one
      // character (`next[i - 1]`), which is why the loop must run left to right. With "a*" on
      // "ab/c", positions 1 and 2 are set and the "/" stops the run, so there is no match; "a**"
      // sets 1 to 4.
      for (std::size_t i = 0; i <= n; ++i) {
        if (!current[i] && !(i > 0 && next[i - 1] && (any || text[i - 1] != '/'))) continue;
        next[i] = 1;
      }
      p += step;
    } else {
      // One pattern character uses up one text character, so a match of length i becomes one of
      // length i + 1. Position 0 stays unset.
      for (std::size_t i = 0; i < n; ++i)
        if (current[i] && (pattern[p] == '?' ? text[i] != '/' : pattern[p] == text[i])) next[i + 1] = 1;
      p += 1;
    }
    current.swap(next);
  }
  return current[n] != 0;
}

PagePermissionTable PagePermissionTable::standard() {
  PagePermissionTable table;
  // Each grant gets its own copy of the full label list, so this table does not tell the windows
  // in it apart.
  std::vector<std::string> labels(k_window_labels.begin(), k_window_labels.end());
  for (const auto& group : command_groups()) {
    for (std::string_view command : group.commands) {
      Grant grant;
      grant.window_patterns = labels;
      // Only the URL opener carries a scope; its argument is tested by check_url(), apart from the
      // command check.
      if (command == k_open_url_command) grant.scope = std::string(k_opener_scope);
      table.grants_.emplace(std::string(command), std::move(grant));
    }
  }
  table.scopes_.emplace(std::string(k_opener_scope), UrlScope{{"https://**"}, {}});
  return table;
}

const Grant* PagePermissionTable::grant(std::string_view command) const {
  auto it = grants_.find(command);
  return it == grants_.end() ? nullptr : &it->second;
}

Status PagePermissionTable::check(std::string_view command, std::string_view window_label, bool local_origin) const {
  auto refused = [&](std::string_view why) {
    return fail(printable(command) + " not allowed on window \"" + printable(window_label) + "\": " + std::string(why));
  };
  const Grant* g = grant(command);
  if (!g) return refused("no permission grants this command");
  // Tested before the labels, so a page from elsewhere is refused for its origin whatever window
  // it is in.
  if (g->local_only && !local_origin) return refused("only pages served by the app may call it");
  // One matching pattern is enough, and an empty list refuses every window.
  for (const auto& pattern : g->window_patterns)
    if (glob_match(pattern, window_label)) return {};
  return refused("the window is not in the command's grant");
}

Status PagePermissionTable::check_url(std::string_view url) const {
  const Grant* g = grant(k_open_url_command);
  // Stays null when the grant, its scope name or the named scope is absent. All three refuse every
  // URL instead of leaving the opener unrestricted.
  const UrlScope* scope = nullptr;
  if (g && g->scope)
    if (auto it = scopes_.find(*g->scope); it != scopes_.end()) scope = &it->second;
  if (!scope) return fail("URL not allowed: the URL opener has no scope");

  // Matching uses the normalised text, while the messages quote the URL as it was passed in.
  auto normal = normalise_url(url);
  if (!normal) return std::unexpected(normal.error());
  // Deny patterns go first, so they win over an allow pattern that matches the same URL.
  for (const auto& pattern : scope->deny)
    if (glob_match(pattern, *normal)) return fail("URL not allowed: \"" + printable(url) + "\" is denied by the scope");
  for (const auto& pattern : scope->allow)
    if (glob_match(pattern, *normal)) return {};
  return fail("URL not allowed: \"" + printable(url) + "\" is outside the scope (only https URLs may be opened)");
}

Status PagePermissionTable::allow_loopback_origin(std::string_view origin) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  // A wrong prefix gives an empty port, so the test below covers both cases. Requiring one to five
  // digits up to the end keeps paths, user parts and glob signs out of the pattern that is built
  // from this text.
  const std::string_view port = origin.starts_with(prefix) ? origin.substr(prefix.size()) : std::string_view();
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("not a loopback http origin: \"" + printable(origin) + "\"");
  auto it = scopes_.find(k_opener_scope);
  if (it == scopes_.end()) return fail("the URL opener has no scope");
  it->second.allow.push_back(std::string(origin) + "/**");
  return {};
}

}  // namespace quillory::config
