#pragma once

// Launch at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/quillory.desktop starting this executable.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

// One Exec argument quoted by the desktop-entry rules: wrapped in double
// quotes with ", `, $ and \ escaped, then the string-value escapes (\\, \n,
// \t, \r) applied, and % doubled so it is not read as a field code.
std::string desktop_exec_quote(std::string_view argument);

// The entry's text for an executable.
std::string autostart_entry(const std::filesystem::path& executable);

class Autostart {
 public:
  struct Options {
    std::optional<std::filesystem::path> config_home;  // default: paths::config_home()
    std::optional<std::filesystem::path> executable;   // default: canonical /proc/self/exe
  };

  Autostart() = default;
  explicit Autostart(Options options) : options_(std::move(options)) {}

  Result<std::filesystem::path> entry_path() const;
  Status enable() const;
  Status disable() const;  // no entry is not an error
  // An entry that the desktop's own switch turned off
  // (X-GNOME-Autostart-enabled=false, Hidden=true) counts as off.
  Result<bool> is_enabled() const;

 private:
  Options options_;
};

class AutostartFacility final : public Facility {
 public:
  AutostartFacility() = default;
  explicit AutostartFacility(Autostart autostart) : autostart_(std::move(autostart)) {}

  std::string_view name() const override { return "autostart"; }
  Status start(App&) override { return {}; }
  std::optional<Result<Json>> handle(App& app, std::string_view op, const Json& args,
                                     const std::string& window) override;

 private:
  Autostart autostart_;
};

}  // namespace quillory::platform
