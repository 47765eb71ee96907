/*
 * Installs the log when the program starts and turns the log messages that pages send into
 * records, giving each a target that begins with "webview" so that it passes the log filter.
 */
#include "platform/log_facility.hpp"

#include "platform/paths.hpp"

namespace quillory::platform {

namespace {
constexpr std::string_view kTarget = "quillory_desktop_lib::log";
}

Result<PageLogRecord> decode_page_log(const Json& args) {
  if (!args.is_object()) return fail("log arguments must be an object");
  auto level = args.find("level");
  if (level == args.end() || !level->is_number_integer()) return fail("log level must be a number from 1 to 5");
  auto number = level->get<std::int64_t>();
  if (number < 1 || number > 5) return fail("log level must be a number from 1 to 5");

  auto message = args.find("message");
  if (message == args.end() || !message->is_string()) return fail("log message must be a string");

  std::string target = "webview";
  if (auto location = args.find("location"); location != args.end() && !location->is_null()) {
    if (!location->is_string()) return fail("log location must be a string");
    if (!location->get_ref<const std::string&>().empty()) target += ":" + location->get<std::string>();
  }
  // Pages count levels from 1 and the Level enumerators count from 0, so 3 becomes 2, Info. The
  // cast relies on the order of the enumerators.
  return PageLogRecord{static_cast<log::Level>(number - 1), std::move(target), message->get<std::string>()};
}

Status LogFacility::start(App&) {
  log::Config config;
  if (config_) {
    config = *config_;
  } else {
    config.debug = log::debug_env();
    // When this fails the directory stays empty, and log::init returns an error after installing
    // the console sink.
    if (auto dir = paths::ensure_log_dir()) config.directory = *dir;
  }
  // A missing log file must not stop the program: the console still gets
  // every record and says why the file is missing.
  if (auto started = log::init(config); !started) {
    log::warn(kTarget, "log file unavailable (console only): {}", started.error());
  }
  return {};
}

std::optional<Result<Json>> LogFacility::handle(App&, std::string_view op, const Json& args, const std::string&) {
  // An empty optional means the operation is not handled here; arguments that fail to decode give
  // an error result instead.
  if (op != "log") return std::nullopt;
  auto record = decode_page_log(args);
  if (!record) return fail(record.error());
  log::write(record->level, record->target, record->message);
  return Json(nullptr);
}

}  // namespace quillory::platform
