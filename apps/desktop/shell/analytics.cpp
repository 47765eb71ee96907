#include "analytics.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

#ifndef ANALYTICS_APP_KEY
#define ANALYTICS_APP_KEY ""
#endif

namespace quillory::analytics {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::analytics";
constexpr std::string_view kActivityTarget = "quillory_desktop::activity";
constexpr std::string_view kBuildAppKey = ANALYTICS_APP_KEY;
// Sessions end after an hour without events.
constexpr std::chrono::hours kSessionTimeout{1};

// Failures of the client stay out of the log unless QY_DEBUG asks for them.
template <class... A>
void debug_trace(fmt::format_string<A...> format, A&&... args) {
  if (log::debug_env()) log::debug(kTarget, format, std::forward<A>(args)...);
}

// Length of the white-space character that starts (or, with `at_end`, ends)
// `text`, or 0.
std::size_t white_space_length(std::string_view text, bool at_end) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (text.empty()) return 0;
  char edge = at_end ? text.back() : text.front();
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
  for (std::string_view space : kMultiByte) {
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

std::string utc_timestamp(std::chrono::system_clock::time_point now) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", text, millis % 1000);
}

// "en_US.UTF-8" -> "en-US"
std::string system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string locale(value);
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX" || locale.empty()) break;
    std::replace(locale.begin(), locale.end(), '_', '-');
    return locale;
  }
  return "en-US";
}

std::pair<std::string, std::string> operating_system() {
  std::string name, version;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  utsname uts{};
  if (::uname(&uts) == 0) {
    if (name.empty()) name = uts.sysname;
    if (version.empty()) version = uts.release;
  }
  if (name.empty()) name = "Linux";
  return {name, version};
}

bool retryable(long status) { return status == 408 || status == 429 || status >= 500; }

// A line longer than any event the client makes is not one of its own.
constexpr std::size_t kMaxSavedLine = 8 * 1024;

bool digits(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "2026-01-01T00:00:00Z", with any fraction of a second before the Z.
bool utc_time_stamp(std::string_view text) {
  if (text.size() < 20 || !digits(text, 0, 4) || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
      !digits(text, 8, 2) || text[10] != 'T' || !digits(text, 11, 2) || text[13] != ':' || !digits(text, 14, 2) ||
      text[16] != ':' || !digits(text, 17, 2) || text.back() != 'Z') {
    return false;
  }
  std::string_view fraction = text.substr(19, text.size() - 20);
  if (fraction.empty()) return true;
  return fraction.size() >= 2 && fraction.front() == '.' && digits(fraction, 1, fraction.size() - 1);
}

bool non_empty_string(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::optional<std::string> event_problem(const Json& event) {
  if (!event.is_object()) return "not an object";
  if (auto it = event.find("timestamp");
      it == event.end() || !it->is_string() || !utc_time_stamp(it->get<std::string>()))
    return "timestamp is not a UTC time stamp";
  if (!non_empty_string(event, "sessionId")) return "sessionId is not a non-empty string";
  if (!non_empty_string(event, "eventName")) return "eventName is not a non-empty string";
  auto system = event.find("systemProps");
  if (system == event.end() || !system->is_object()) return "systemProps is not an object";
  if (auto it = system->find("isDebug"); it == system->end() || !it->is_boolean())
    return "systemProps.isDebug is not a boolean";
  for (const char* key : {"locale", "osName", "osVersion", "appVersion", "sdkVersion"}) {
    if (auto it = system->find(key); it == system->end() || !it->is_string())
      return fmt::format("systemProps.{} is not a string", key);
  }
  if (auto props = event.find("props"); props != event.end()) {
    if (!props->is_object()) return "props is not an object";
    for (const auto& [key, value] : props->items()) {
      if (!value.is_string() && !value.is_number())
        return fmt::format("props.{} is neither a string nor a number", key);
    }
  }
  return std::nullopt;
}

namespace {

// The events an earlier run saved, oldest first, at most `max_events` of
// them; lines that are not events of ours, or not of a shape the service
// takes, are skipped: sent with good ones, such a line would have the
// service refuse the whole batch, the good ones with it. The file stays until
// they have been sent. The read is bounded whatever the file holds: only its
// last max_events lines' worth is read, where the newest events are, and an
// overlong line is skipped as it goes by, never held whole.
std::deque<Json> read_saved_events(const std::filesystem::path& file, std::size_t max_events) {
  std::deque<Json> events;
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return events;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t limit = static_cast<std::uint64_t>(max_events) * kMaxSavedLine;
  // Starting one byte early tells whether the first byte read begins a line.
  bool skipping = size > limit;
  if (skipping && ::lseek(fd.get(), static_cast<off_t>(size - limit - 1), SEEK_SET) < 0) return events;

  std::string line;
  bool too_long = false;
  auto end_line = [&] {
    if (!skipping && !too_long && !line.empty()) {
      Json event = Json::parse(line, nullptr, false);
      if (!event_problem(event)) {
        events.push_back(std::move(event));
        if (events.size() > max_events) events.pop_front();
      }
    }
    line.clear();
    skipping = too_long = false;
  };
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t newline = chunk.find('\n');
      std::string_view part = chunk.substr(0, newline);
      if (!skipping && !too_long) {
        if (line.size() + part.size() > kMaxSavedLine) {
          too_long = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (newline == std::string_view::npos) break;
      end_line();
      chunk.remove_prefix(newline + 1);
    }
  }
  end_line();
  return events;
}

// Replaces the file with `events`, one JSON object a line, or removes it
// when there are none. The file is never half written: the lines reach the
// disk before the rename puts them in the old file's place.
Status save_events(const std::filesystem::path& file, const std::vector<Json>& events) {
  if (events.empty()) {
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) return fail(fmt::format("cannot remove {}: {}", file.string(), error.message()));
    return {};
  }
  std::string text;
  for (const Json& event : events) text += event.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
  return platform::write_file_atomically(file.parent_path(), file.filename().string(), text);
}

}  // namespace

std::string_view build_app_key() { return kBuildAppKey; }

std::string app_key() {
#ifdef QUILLORY_TEST_AUTOMATION
  // Only together with a local stand-in: a test must never reach the real service.
  const char* key = std::getenv("QY_TEST_ANALYTICS_KEY");
  const char* host = std::getenv("QY_TEST_ANALYTICS_HOST");
  if (key && host && *host) return key;
#endif
  return std::string(kBuildAppKey);
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_length(text, false)) text.remove_prefix(n);
  while (std::size_t n = white_space_length(text, true)) text.remove_suffix(n);
  return text;
}

bool key_configured(std::string_view app_key) { return !trim_white_space(app_key).empty(); }

void track(platform::App& app, const AnalyticsEvent& event) { track(app, event, app_key()); }

void track(platform::App& app, const AnalyticsEvent& event, std::string_view app_key) {
  std::string_view name = event_name(event);
  std::optional<Json> properties = event_properties(event);
  // Every build writes the activity line, so the log (and the collected
  // diagnostics) list each event even where analytics is off.
  log::info(kActivityTarget, "{}", name);
  if (!key_configured(app_key)) return;

  auto client = app.state<Client>();
  Status queued = client ? client->track(name, std::move(properties)) : fail("no analytics client is registered");
  if (!queued) debug_trace("[analytics] failed to enqueue {}: {}", name, queued.error());
}

Result<std::string> ingestion_url(std::string_view app_key, const std::optional<std::string>& base_url) {
  constexpr std::string_view kPath = "/api/v0/events";
  if (base_url) {
    std::string_view base = *base_url;
    if (!base.starts_with("http://") && !base.starts_with("https://")) {
      return fail(fmt::format("the analytics address \"{}\" is not an http or https address", base));
    }
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}{}", base, kPath);
  }
  std::string_view key = trim_white_space(app_key);
  auto first = key.find('-');
  auto second = first == std::string_view::npos ? first : key.find('-', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos || key.substr(0, first) != "A" ||
      key.find('-', second + 1) != std::string_view::npos || second + 1 == key.size()) {
    return fail("the analytics app key is not of the form A-<region>-<digits>");
  }
  std::string_view region = key.substr(first + 1, second - first - 1);
  if (region == "EU") return fmt::format("https://eu.aptabase.com{}", kPath);
  if (region == "US") return fmt::format("https://us.aptabase.com{}", kPath);
  return fail(fmt::format("the analytics app key names an unknown region \"{}\"", region));
}

IngestionClient::IngestionClient(std::string app_key, ClientOptions options)
    : app_key_(trim_white_space(app_key)),
      options_(std::move(options)),
      endpoint_(ingestion_url(app_key_, options_.base_url)) {
  if (!options_.http) options_.http = platform::make_http_client(platform::default_http_client_options());
  options_.max_batch = std::max<std::size_t>(1, options_.max_batch);
  auto [os_name, os_version] = operating_system();
  system_props_ =
      Json{{"isDebug", options_.is_debug}, {"locale", system_locale()},          {"osName", os_name},
           {"osVersion", os_version},      {"appVersion", options_.app_version}, {"sdkVersion", "quillory-shell@1"}};
}

IngestionClient::~IngestionClient() { stop(); }

std::string IngestionClient::session_id(std::chrono::system_clock::time_point now) {
  if (session_.empty() || now - last_touched_ > kSessionTimeout) {
    std::random_device entropy;
    std::uniform_int_distribution<std::uint32_t> digits(0, 99999999);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    session_ = fmt::format("{}{:08}", seconds, digits(entropy));
  }
  last_touched_ = now;
  return session_;
}

Status IngestionClient::track(std::string_view name, std::optional<Json> properties) {
  if (!endpoint_) return fail(endpoint_.error());
  auto now = std::chrono::system_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return fail("the analytics client has stopped");
    if (queue_.size() >= options_.max_queued) {
      return fail(fmt::format("the analytics queue is full ({} events waiting)", queue_.size()));
    }
    Json event{{"timestamp", utc_timestamp(now)},
               {"sessionId", session_id(now)},
               {"eventName", std::string(name)},
               {"systemProps", system_props_}};
    if (properties) event["props"] = std::move(*properties);
    queue_.push_back({std::move(event), false});
    if (queue_.size() < options_.max_batch) return {};
  }
  wake_.notify_one();
  return {};
}

bool IngestionClient::upload_round(std::chrono::milliseconds timeout, std::shared_ptr<platform::HttpAbort> abort) {
  if (!endpoint_) return true;
  std::lock_guard round(upload_mutex_);
  for (;;) {
    std::vector<Queued> batch;
    bool dropped_saved = false;
    {
      std::lock_guard lock(mutex_);
      while (!queue_.empty() && batch.size() < options_.max_batch) {
        // One event the service would refuse must not take the batch with it.
        if (auto problem = event_problem(queue_.front().event)) {
          debug_trace("[analytics] dropped an event the service would refuse: {}", *problem);
          dropped_saved = dropped_saved || queue_.front().saved;
          queue_.pop_front();
          continue;
        }
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (batch.empty()) {
      if (dropped_saved) forget_sent_saved_events();
      return true;
    }
    Json body = Json::array();
    for (const auto& queued : batch) body.push_back(queued.event);

    platform::HttpRequest request;
    request.method = "POST";
    request.url = *endpoint_;
    request.headers = {{"App-Key", app_key_}, {"Content-Type", "application/json"}};
    request.body = body.dump();
    request.timeout = timeout;
    request.max_body_bytes = 64 * 1024;
    request.abort = abort;
    auto answer = options_.http->send(request);

    const bool done = answer && ((answer->status >= 200 && answer->status < 300) || !retryable(answer->status));
    if (done) {
      if (answer->status >= 300) {
        // The service will not take these whatever we do; sending them
        // again would only repeat the refusal.
        debug_trace("[analytics] upload of {} events refused with status {}: {}", batch.size(), answer->status,
                    answer->body.substr(0, 200));
      }
      if (dropped_saved || std::any_of(batch.begin(), batch.end(), [](const Queued& queued) { return queued.saved; })) {
        forget_sent_saved_events();
      }
      continue;
    }
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
      // The queue stays bounded: the oldest events give way.
      while (queue_.size() > options_.max_queued) {
        queue_.pop_front();
        ++dropped;
      }
    }
    if (answer) {
      debug_trace("[analytics] upload failed with status {}; retrying later", answer->status);
    } else {
      debug_trace("[analytics] upload failed: {}; retrying later", answer.error());
    }
    if (dropped > 0) debug_trace("[analytics] dropped {} old events to keep the queue bounded", dropped);
    return false;
  }
}

void IngestionClient::forget_sent_saved_events() {
  if (!options_.saved_events) return;
  std::lock_guard file(file_mutex_);
  std::vector<Json> waiting;
  {
    std::lock_guard lock(mutex_);
    for (const auto& queued : queue_) {
      if (queued.saved) waiting.push_back(queued.event);
    }
  }
  // A failure only means that the next run sends these again.
  if (auto saved = save_events(*options_.saved_events, waiting); !saved) debug_trace("[analytics] {}", saved.error());
}

bool IngestionClient::flush() { return upload_round(options_.request_timeout); }

void IngestionClient::start() {
  std::lock_guard lock(mutex_);
  if (worker_.joinable() || stopping_) return;
  if (options_.saved_events && endpoint_) {
    // What a crash cut short is of no use; the saved events themselves stay
    // on disk until they have been sent, so a crash of this run keeps them.
    platform::remove_stale_temp_files(options_.saved_events->parent_path(), options_.saved_events->filename().string());
    auto saved = read_saved_events(*options_.saved_events, options_.max_queued);
    took_saved_ = true;
    // Older than anything tracked in this run, and within the same bound.
    while (!saved.empty() && queue_.size() < options_.max_queued) {
      queue_.push_front({std::move(saved.back()), true});
      saved.pop_back();
    }
  }
  worker_ = std::thread([this] { run(); });
}

void IngestionClient::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, options_.flush_interval,
                   [this] { return stopping_ || (!backing_off_ && queue_.size() >= options_.max_batch); });
    if (stopping_) break;
    lock.unlock();
    bool delivered = upload_round(options_.request_timeout, abort_);
    lock.lock();
    // After a failure only the next tick tries again, however full the queue.
    backing_off_ = !delivered;
  }
}

void IngestionClient::stop() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    worker = std::move(worker_);
  }
  wake_.notify_all();
  // An upload may be inside its request time-out, or still looking up the
  // service's name: Quit and a restart must not wait for it. Its events go
  // back to the queue.
  abort_->abort();
  if (worker.joinable()) worker.join();
  if (!options_.saved_events || !endpoint_) return;
  // An upload aborted here may have reached the service before the abort:
  // the next run sends it again, and with no id in the record the service
  // cannot tell, so it counts those events twice.
  std::lock_guard file(file_mutex_);
  std::vector<Json> queued;
  {
    std::lock_guard lock(mutex_);
    // A client that never started has not taken the saved events over:
    // they stay, before this run's.
    if (!took_saved_) {
      for (auto& event : read_saved_events(*options_.saved_events, options_.max_queued)) {
        queued.push_back(std::move(event));
      }
    }
    for (const auto& event : queue_) queued.push_back(event.event);
  }
  // The newest are worth the most; the bound holds across runs too.
  if (queued.size() > options_.max_queued) {
    queued.erase(queued.begin(), queued.end() - static_cast<std::ptrdiff_t>(options_.max_queued));
  }
  // The file ends holding exactly what is still queued: the saved events
  // not yet sent come first in the queue, this run's follow.
  if (auto saved = save_events(*options_.saved_events, queued); !saved) {
    debug_trace("[analytics] {} events lost on the way out: {}", queued.size(), saved.error());
  }
}

std::size_t IngestionClient::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

AnalyticsFacility::AnalyticsFacility(std::string app_key, ClientOptions options)
    : app_key_(std::move(app_key)), options_(std::move(options)) {}

AnalyticsFacility::~AnalyticsFacility() {
  if (client_) client_->stop();
}

Status AnalyticsFacility::start(platform::App& app) {
  ClientOptions options = options_;
#ifdef QUILLORY_TEST_AUTOMATION
  // Test builds may send events to a local stand-in of the service.
  if (const char* host = std::getenv("QY_TEST_ANALYTICS_HOST"); host && *host) options.base_url = host;
  if (const char* interval = std::getenv("QY_TEST_ANALYTICS_FLUSH_MS"); interval && *interval) {
    char* end = nullptr;
    long millis = std::strtol(interval, &end, 10);
    if (end != interval && *end == '\0' && millis > 0) options.flush_interval = std::chrono::milliseconds(millis);
  }
#endif
  if (auto url = ingestion_url(app_key_, options.base_url); !url) {
    // Not worth stopping the program for: events still reach the activity log.
    log::warn(kTarget, "analytics disabled (activity log only): {}", url.error());
  }
  client_ = std::make_shared<IngestionClient>(app_key_, std::move(options));
  client_->start();
  app.manage<Client>(client_);
  return {};
}

void AnalyticsFacility::loop_ended() {
  if (client_) client_->stop();
}

void AnalyticsFacility::before_restart() {
  if (client_) client_->stop();
}

}  // namespace quillory::analytics
