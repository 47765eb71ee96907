#pragma once

// The shell's one log. Records carry a target; only "quillory_desktop..." and
// "webview..." targets reach the sinks (see log_filter).

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quillory::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Config {
  std::filesystem::path directory;  // per-application log directory
  std::string base_name = "quillory";
  std::uintmax_t max_file_bytes = 262144;
  std::size_t kept_dated_files = 2;
  bool debug = false;  // Debug level instead of Info
  bool console = true;
};

// Installs the two sinks (standard output and the rotating file). Before this
// runs, records are dropped. When the file cannot be opened the console sink
// is still installed and the error is returned. Calling it again replaces the
// sinks.
Status init(const Config& config);
void shutdown();
void flush();

// True when a record with this target may reach the sinks.
bool log_filter(std::string_view target);

// True when QY_DEBUG holds any value that is valid text, the empty value included.
bool debug_env();
// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool valid_utf8(std::string_view text);
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Trace)) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace quillory::log
