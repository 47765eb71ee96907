#pragma once

// Gathers the shell's own log files into one text for issue reports.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::diagnostics {

// The most an answer carries, in bytes of UTF-8.
inline constexpr std::size_t kMaxCollectedBytes = 200000;

// The log files in `directory` (regular files, symbolic links followed, whose
// names begin with "quillory" and end with ".log"), oldest modification first;
// files with equal times keep the listing's order, and a file whose time
// cannot be read counts as modified at the epoch. Fails only when the
// directory cannot be listed.
std::expected<std::vector<std::filesystem::path>, std::error_code> log_files(const std::filesystem::path& directory);

// Flushes the log and answers the joined log files of the per-application
// log directory, cut to the last kMaxCollectedBytes; nothing when there is
// no log directory or no log file.
Result<std::optional<std::string>> collect_diagnostic_logs(platform::App& app);

// collect_diagnostic_logs for an already resolved log directory (or the
// error of resolving it); the log is not flushed here.
Result<std::optional<std::string>> collect_logs(const Result<std::filesystem::path>& directory);

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Keeps at most the last `limit` bytes of valid UTF-8 `text`, starting at a
// character boundary and, when a line feed follows the cut, right after it.
std::string keep_tail(std::string text, std::size_t limit = kMaxCollectedBytes);

}  // namespace quillory::diagnostics
