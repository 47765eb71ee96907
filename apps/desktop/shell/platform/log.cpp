/*
 * Writes log records to standard output and to a size-limited file that is set aside under a dated
 * name when full. A call to write passes the target filter and the level threshold, takes a shared
 * reference to the installed logger and hands it the record. init builds a logger and swaps it
 * into the process-wide state, shutdown swaps it out, and both flush the old one after releasing
 * the lock. The file sink rotates and prunes inside the call that logs a record, on the caller's
 * thread.
 */
#include "platform/log.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/paths.hpp"

namespace quillory::log {

namespace fs = std::filesystem;

namespace {

constexpr int kOff = 100;  // level threshold while no sinks are installed

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

// "YYYY-MM-DD_HH-MM-SS"
constexpr std::size_t kStampLength = 19;

// Checks the shape, not the calendar: '_' at 10, '-' at the four separators, digits elsewhere. A
// month of 13 passes.
bool is_stamp(std::string_view text) {
  if (text.size() != kStampLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool separator = i == 4 || i == 7 || i == 13 || i == 16;
    if (i == 10) {
      if (c != '_') return false;
    } else if (separator) {
      if (c != '-') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

struct DatedFile {
  std::int64_t written = 0;  // modification time, whole seconds
  std::string stamp;
  unsigned long suffix = 0;  // 0: none; n: "_n" added to avoid a name clash
  fs::path path;
  // Oldest first. The write time leads so that a local clock set back (the
  // end of summer time) cannot make the newest file look oldest.
  bool operator<(const DatedFile& other) const {
    return std::tie(written, stamp, suffix) < std::tie(other.written, other.stamp, other.suffix);
  }
};

// Parses "<base>_<stamp>[_<n>].log".
std::optional<DatedFile> parse_dated(std::string_view name, std::string_view base) {
  constexpr std::string_view ext = ".log";
  // With base "quillory" the shortest match is 8 + 1 + 19 + 4 = 32 characters. Checking this first
  // keeps name[base.size()] and the substr calls below within the name.
  if (name.size() < base.size() + 1 + kStampLength + ext.size()) return std::nullopt;
  if (!name.starts_with(base) || name[base.size()] != '_' || !name.ends_with(ext)) return std::nullopt;
  std::string_view rest = name.substr(base.size() + 1, name.size() - base.size() - 1 - ext.size());
  if (!is_stamp(rest.substr(0, kStampLength))) return std::nullopt;
  DatedFile file{0, std::string(rest.substr(0, kStampLength)), 0, {}};
  std::string_view tail = rest.substr(kStampLength);
  if (!tail.empty()) {
    // An underscore and one to nine digits. The cap of ten characters holds the suffix to
    // 999999999, which fits even a 32-bit unsigned long.
    if (tail.size() < 2 || tail.size() > 10 || tail[0] != '_') return std::nullopt;
    for (char c : tail.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      file.suffix = file.suffix * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  return file;
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return text;
}

// The file sink: appends records to "<base>.log" and, before a record would
// take a non-empty file past the limit, renames it to a dated name and starts
// a new one. Writes go straight to the descriptor so a crash loses nothing
// that was logged.
class DatedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DatedFileSink(fs::path directory, std::string base, std::uintmax_t max_bytes, std::size_t kept)
      : directory_(std::move(directory)),
        base_(std::move(base)),
        current_(directory_ / (base_ + ".log")),
        max_bytes_(max_bytes),
        kept_(kept) {}

  ~DatedFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status open() {
    // base_sink already holds this mutex when it calls sink_it_, but open is called from outside
    // and must take it itself.
    std::lock_guard lock(mutex_);
    if (auto opened = open_current(); !opened) return opened;
    // Files left by earlier runs are brought down to kept_ here, without waiting for a rotation.
    prune();
    return {};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // After a failed reopen the sink tries again at each record, so the file comes back once the
    // cause is gone. Until then records skip this sink.
    if (fd_ < 0 && !open_current()) return;
    // With a limit of 262144, a file of 262100 bytes and a record of 60, the sum 262160 is over
    // and the record starts a new file; a sum equal to the limit still fits. The size_ > 0 test
    // lets a record longer than the limit go whole into an empty file.
    if (size_ > 0 && size_ + formatted.size() > max_bytes_) rotate();
    if (fd_ < 0) return;
    write_all(formatted.data(), formatted.size());
  }

  void flush_() override {}

 private:
  Status open_current() {
    // O_APPEND puts each write at the end, 0600 limits the file to its owner, and O_CLOEXEC keeps
    // the descriptor out of programs the process starts.
    fd_ = ::open(current_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(fmt::format("cannot open {}: {}", current_.string(), std::strerror(errno)));
    struct stat info {};
    // Counting starts from what the file already holds, so the limit spans restarts.
    size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
    return {};
  }

  void write_all(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      size_ += static_cast<std::uintmax_t>(n);
    }
  }

  std::vector<DatedFile> dated_files() const {
    std::vector<DatedFile> dated;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory_, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      auto file = parse_dated(entry.path().filename().string(), base_);
      if (!file) continue;
      struct stat info {};
      if (::stat(entry.path().c_str(), &info) == 0) file->written = info.st_mtime;
      file->path = entry.path();
      dated.push_back(std::move(*file));
    }
    std::sort(dated.begin(), dated.end());
    return dated;
  }

  // Never replaces an existing dated file, and never reuses a name that an
  // earlier file of the same second had: the new name sorts after them all,
  // so pruning cannot take the file just rotated.
  bool move_to_dated() {
    std::string stamp = local_stamp();
    unsigned long next = 0;
    for (const auto& file : dated_files()) {
      // Takes one past the highest suffix in use: with the plain name and _2 present the result is
      // _3. The free _1 would sort before _2 if their write times were equal.
      if (file.stamp == stamp) next = std::max(next, file.suffix + 1);
    }
    for (unsigned long n = next; n < next + 10000; ++n) {
      std::string name = n == 0 ? fmt::format("{}_{}.log", base_, stamp) : fmt::format("{}_{}_{}.log", base_, stamp, n);
      fs::path target = directory_ / name;
      if (::renameat2(AT_FDCWD, current_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
      }
      if (errno == EEXIST) continue;
      if (errno != EINVAL && errno != ENOSYS) return false;
      // File systems without no-replace renames: check, then rename.
      struct stat info {};
      if (::lstat(target.c_str(), &info) == 0) continue;
      return ::rename(current_.c_str(), target.c_str()) == 0;
    }
    return false;
  }

  void rotate() {
    // When the rename fails the current file keeps growing: losing records
    // is worse than a file past the limit.
    if (!move_to_dated()) return;
    ::close(fd_);
    fd_ = -1;
    (void)open_current();
    prune();
  }

  void prune() {
    auto dated = dated_files();
    std::error_code ec;
    // The list is oldest first, so with 5 files and kept_ at 2 the indexes 0, 1 and 2 go. Adding
    // kept_ to i, instead of subtracting it from the size, avoids unsigned wrap when there are
    // fewer files than kept_.
    for (std::size_t i = 0; i + kept_ < dated.size(); ++i) fs::remove(dated[i].path, ec);
  }

  fs::path directory_;
  std::string base_;
  fs::path current_;
  std::uintmax_t max_bytes_;
  std::size_t kept_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

// spdlog has no per-record target; the record's logger name carries it so
// the pattern's %n prints it.
class TargetLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;

  // Builds the record by hand, because the ordinary log calls would put the logger's own name
  // where the target belongs.
  void log_target(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
    spdlog::details::log_msg msg(spdlog::source_loc{}, target, level, message);
    log_it_(msg, should_log(level), false);
  }
};

// mutex guards logger; threshold is atomic so that enabled() can turn a record down without
// locking.
struct State {
  std::mutex mutex;
  std::shared_ptr<TargetLogger> logger;
  std::atomic<int> threshold{kOff};
};

State& state() {
  static State instance;
  return instance;
}

// Returns a copy of the pointer, so a logger swapped out by init or shutdown on another thread
// lives until the record in hand is written.
std::shared_ptr<TargetLogger> current_logger() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.logger;
}

}  // namespace

bool debug_env() {
  // The value is not interpreted: QY_DEBUG=0 turns debug on just as 1 does.
  const char* value = std::getenv("QY_DEBUG");
  return value != nullptr && valid_utf8(value);
}

bool log_filter(std::string_view target) {
  return target.starts_with("quillory_desktop") || target.starts_with("webview");
}

bool enabled(Level level) { return static_cast<int>(level) >= state().threshold.load(std::memory_order_relaxed); }

Status init(const Config& config) {
  std::vector<spdlog::sink_ptr> sinks;
  if (config.console) sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());

  Status file_status;
  if (config.directory.empty()) {
    file_status = fail("no log directory given");
  } else if (auto made = platform::paths::ensure_directory(config.directory); !made) {
    file_status = fail(made.error());
  } else {
    auto file = std::make_shared<DatedFileSink>(config.directory, config.base_name, config.max_file_bytes,
                                                config.kept_dated_files);
    file_status = file->open();
    // The sink joins the list only when its file opened, but the logger is built either way, so
    // the caller can report the error through it.
    if (file_status) sinks.push_back(std::move(file));
  }

  auto logger = std::make_shared<TargetLogger>("quillory", sinks.begin(), sinks.end());
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%n] %v");
  Level level = config.debug ? Level::Debug : Level::Info;
  logger->set_level(to_spdlog(level));
  logger->flush_on(spdlog::level::warn);

  std::shared_ptr<TargetLogger> previous;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The old logger leaves the block in previous, so its flush, and the closing of its file when
    // the last reference goes, happen without the state lock.
    previous = std::exchange(s.logger, std::move(logger));
    s.threshold.store(static_cast<int>(level), std::memory_order_relaxed);
  }
  if (previous) previous->flush();
  return file_status;
}

void shutdown() {
  std::shared_ptr<TargetLogger> previous;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Raised before the logger is taken away, so new records are turned down early. A write
    // already past that check finds either the old logger or a null one, and with null drops its
    // record.
    s.threshold.store(kOff, std::memory_order_relaxed);
    previous = std::exchange(s.logger, nullptr);
  }
  if (previous) previous->flush();
}

void flush() {
  if (auto logger = current_logger()) logger->flush();
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!log_filter(target) || !enabled(level)) return;
  if (auto logger = current_logger()) logger->log_target(to_spdlog(level), target, message);
}

}  // namespace quillory::log
