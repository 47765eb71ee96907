/*
 * Turns starting at login on and off by writing or removing a desktop entry in the autostart
 * directory, and reads that file back to tell whether it is on. The file is the only state: each
 * query parses it afresh, so an edit made by another program counts. The options can replace the
 * configuration directory and the executable. The facility at the end maps operation names to
 * these calls and their results to JSON.
 */
#include "platform/linux/autostart.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/paths.hpp"

namespace quillory::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryName = "quillory.desktop";

// Dropping "\r" as well lets a file with CRLF line ends read the same.
std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

Result<fs::path> own_executable() {
  std::error_code ec;
  // The link is resolved because /proc/self means whichever process reads it; the entry needs the
  // real path.
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("cannot find this program's path: {}", ec.message()));
  return exe;
}

// Temp file, fsync, rename: a crash never leaves half an entry behind.
Status write_file_atomically(const fs::path& target, std::string_view text) {
  // The temp file sits beside its target because rename cannot cross file systems. mkostemp fills
  // in the X's in place, so pattern then holds the real name.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
  // Takes the error as an argument because close and unlink may overwrite errno before the message
  // is built.
  auto abandon = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(pattern.c_str());
    return fail(fmt::format("cannot write {}: {}", target.string(), std::strerror(err)));
  };
  // mkostemp creates the file with mode 0600; fchmod sets the final mode regardless of the umask.
  if (::fchmod(fd, 0644) != 0) return abandon(errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return abandon(errno);
  // fd becomes -1 before the result is checked, so abandon does not close it a second time.
  int closed = ::close(std::exchange(fd, -1));
  if (closed != 0) return abandon(errno);
  if (::rename(pattern.c_str(), target.c_str()) != 0) return abandon(errno);
  return {};
}

}  // namespace

// Two layers of escaping apply: a reader first undoes the string escapes, then the Exec quoting. A
// quote is thus written \\" (read as \", then as "), and one backslash becomes four. A percent
// sign is doubled because a single one starts a field code: a"b 5% gives "a\\"b 5%%".
std::string desktop_exec_quote(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    switch (c) {
      // Quoting escape (\") followed by the string escape of its backslash.
      case '"':
        out += "\\\\\"";
        break;
      case '`':
        out += "\\\\`";
        break;
      case '$':
        out += "\\\\$";
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      // Control characters need the string layer only; a raw newline would end the Exec line
      // early.
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string autostart_entry(const fs::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quillory\n"
      "Exec={}\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktop_exec_quote(executable.native()));
}

Result<fs::path> Autostart::entry_path() const {
  fs::path base;
  if (options_.config_home) {
    base = *options_.config_home;
  } else {
    auto home = paths::config_home();
    if (!home) return fail(home.error());
    base = *home;
  }
  return base / "autostart" / kEntryName;
}

Status Autostart::enable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  fs::path executable;
  if (options_.executable) {
    executable = *options_.executable;
  } else {
    auto own = own_executable();
    if (!own) return fail(own.error());
    executable = *own;
  }
  // The temp file is created in this directory, so it must exist before the write.
  if (auto made = paths::ensure_directory(path->parent_path(), 0700); !made) return fail(made.error());
  return write_file_atomically(*path, autostart_entry(executable));
}

Status Autostart::disable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  // A missing entry already means disabled, so disabling twice succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("cannot remove {}: {}", path->string(), std::strerror(errno)));
  }
  return {};
}

// An existing entry counts as enabled unless its [Desktop Entry] group says otherwise; keys in
// other groups are skipped. The line "Hidden = true" is split at "=" and trimmed on both sides, so
// it gives false.
Result<bool> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::ifstream in(*path);
  if (!in) {
    std::error_code ec;
    // No file is the ordinary disabled state, while one that exists but cannot be opened is an
    // error.
    if (!fs::exists(*path, ec)) return false;
    return fail(fmt::format("cannot read {}", path->string()));
  }
  bool in_entry = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      in_entry = text == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    std::string key = trim(std::string_view(text).substr(0, equals));
    std::string value = trim(std::string_view(text).substr(equals + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

std::optional<Result<Json>> AutostartFacility::handle(App&, std::string_view op, const Json&, const std::string&) {
  if (op == "enable" || op == "disable") {
    Status done = op == "enable" ? autostart_.enable() : autostart_.disable();
    if (!done) return fail(done.error());
    return Json(nullptr);
  }
  if (op == "is_enabled") {
    auto enabled = autostart_.is_enabled();
    if (!enabled) return fail(enabled.error());
    return Json(*enabled);
  }
  // An empty optional marks an operation not known here, as distinct from one that was tried and
  // failed.
  return std::nullopt;
}

}  // namespace quillory::platform
