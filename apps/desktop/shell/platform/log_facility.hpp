#pragma once

// Starts the log during start-up and records what pages send with "log:log".

#include <optional>
#include <string>

#include "platform/log.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

// One record sent by a page.
struct PageLogRecord {
  log::Level level;
  std::string target;  // "webview" or "webview:<location>"
  std::string message;
};

// Decodes log:log arguments {level: 1 trace .. 5 error, message, location?}.
Result<PageLogRecord> decode_page_log(const Json& args);

class LogFacility final : public Facility {
 public:
  // Log directory from the XDG data directory, level from QY_DEBUG.
  LogFacility() = default;
  explicit LogFacility(log::Config config) : config_(std::move(config)) {}

  std::string_view name() const override { return "log"; }
  Status start(App& app) override;
  std::optional<Result<Json>> handle(App& app, std::string_view op, const Json& args,
                                     const std::string& window) override;

 private:
  std::optional<log::Config> config_;
};

}  // namespace quillory::platform
