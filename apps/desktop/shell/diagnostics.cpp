/*
 * Lists log files by name, orders them by age, reads them whole and joins them under headings into
 * one bounded text. Each file's bytes are repaired to valid UTF-8 before joining, because the
 * final cut relies on character boundaries. The cut drops the front, so with the oldest files
 * first the newest records survive. A missing directory or an empty listing gives an empty answer,
 * while an unreadable directory or file fails the whole collection.
 */
#include "diagnostics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>
#include <utility>

#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace quillory::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Candidate {
  fs::path path;
  std::tuple<std::int64_t, std::int64_t> modified;  // seconds, nanoseconds
};

bool is_log_name(std::string_view name) {
  return name.starts_with("quillory") && name.ends_with(".log") && log::valid_utf8(name);
}

// The entry's own time: a symbolic link is dated by the link, not its target.
std::tuple<std::int64_t, std::int64_t> entry_mtime(const fs::path& path) {
  // A failed lstat yields the epoch, which sorts the file first and so exposes it to the cut
  // first.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {0, 0};
  return {static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

Result<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::generic_category().message(errno));
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved before it.
      int err = errno;
      ::close(fd);
      return fail(std::generic_category().message(err));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Length of the well-formed sequence starting at `i`, or 0 when it is not
// one; `valid_prefix` is then the length of its longest well-formed start
// (at least 1), which becomes one replacement character.
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& valid_prefix) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = at(i);
  std::size_t length;
  // The narrowed ranges below exclude overlong forms (E0 with a second byte under A0, F0 under
  // 90), surrogates (ED above 9F) and values past U+10FFFF (F4 above 8F).
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    valid_prefix = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    // The size test comes first, so a sequence cut off at the end of the input is not read past.
    // For E2 82 41 the byte at k = 2 does not fit: the prefix is 2, one replacement character
    // stands for both bytes, and 41 is decoded afresh.
    bool fits = i + k < bytes.size() && (k == 1 ? at(i + k) >= low && at(i + k) <= high : (at(i + k) & 0xC0) == 0x80);
    if (!fits) {
      valid_prefix = k;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    std::size_t length = sequence_length(bytes, i, prefix);
    if (length == 0) {
      out.append(kReplacement);
      // The prefix is at least 1, so the loop moves on.
      i += prefix;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string keep_tail(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // With "ab\ncdef" and a limit of 5, cut starts at 2, finds the line feed there and moves to 3,
  // leaving "cdef".
  std::size_t cut = text.size() - limit;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  if (auto newline = text.find('\n', cut); newline != std::string::npos) cut = newline + 1;
  text.erase(0, cut);
  return text;
}

std::expected<std::vector<fs::path>, std::error_code> log_files(const fs::path& directory) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) return std::unexpected(std::error_code(errno, std::generic_category()));

  std::vector<Candidate> found;
  // A failing readdir ends the listing: what could not be delivered is skipped.
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (!is_log_name(name)) continue;
    fs::path path = directory / std::string(name);
    struct stat target {};
    // stat follows links, so a dangling one is skipped here.
    if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
    // The braces evaluate left to right and path is already moved from, so the time is taken from
    // a path built anew.
    found.push_back({std::move(path), entry_mtime(directory / std::string(name))});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });

  std::vector<fs::path> paths;
  paths.reserve(found.size());
  for (auto& candidate : found) paths.push_back(std::move(candidate.path));
  return paths;
}

Result<std::optional<std::string>> collect_logs(const Result<fs::path>& directory) {
  if (!directory) return fail(fmt::format("resolve log directory: {}", directory.error()));

  auto files = log_files(*directory);
  if (!files) {
    if (files.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return fail(fmt::format("read log directory: {}", files.error().message()));
  }

  std::string text;
  for (const auto& path : *files) {
    std::string name = path.filename().string();
    auto contents = read_whole(path);
    if (!contents) return fail(fmt::format("read {}: {}", name, contents.error()));
    text += fmt::format("\n--- {} ---\n", name);
    text += to_valid_utf8(*contents);
  }
  // Even an empty file adds its heading, so empty text means that no file was found.
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(keep_tail(std::move(text)));
}

Result<std::optional<std::string>> collect_diagnostic_logs(platform::App&) {
  // Records still buffered belong in the report too.
  log::flush();
  return collect_logs(platform::paths::log_dir());
}

}  // namespace quillory::diagnostics
