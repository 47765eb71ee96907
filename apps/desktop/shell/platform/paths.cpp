/*
 * Resolves the per-user directories from the environment and creates the application's own on
 * request. The getters build on one another: the log directory extends the application directory,
 * which extends the data home, and a failure lower down is passed up as it is. Nothing is cached,
 * so each call reads the environment again.
 */
#include "platform/paths.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillory::platform::paths {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The home directory is looked up only when the variable gives no usable path, so a missing home
// is no error while the variable is set.
Result<fs::path> xdg_or_home(const char* variable, std::string_view fallback) {
  if (auto path = absolute_env(variable)) return *path;
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / fs::path(fallback);
}

}  // namespace

Result<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit, hence the fallback size. The strings in `entry`
  // point into this buffer, so the result must be copied out before it goes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // A user without an entry gives rc 0 and a null `found`, so both are checked.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return fail("cannot find the home directory (HOME is unset and the user has no entry)");
  }
  return fs::path(found->pw_dir);
}

Result<fs::path> data_home() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }

Result<fs::path> config_home() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

Result<fs::path> app_data_dir() {
  auto base = data_home();
  if (!base) return base;
  return *base / fs::path(kAppIdentifier);
}

Result<fs::path> log_dir() {
  auto app = app_data_dir();
  if (!app) return app;
  return *app / "logs";
}

Status ensure_directory(const fs::path& directory, mode_t mode) {
  if (directory.empty()) return fail("cannot create a directory with an empty path");
  fs::path current;
  // For "/home/u/x" this tries "/", "/home", "/home/u" and "/home/u/x" in turn.
  for (const auto& part : directory) {
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    // Saved first, since the stat below may overwrite errno.
    int err = errno;
    struct stat info {};
    // Creating first and accepting EEXIST tolerates another process making the same directory
    // meanwhile; stat follows links, so a link to a directory passes.
    if (err == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    if (err == EEXIST) return fail(fmt::format("{} exists and is not a directory", current.string()));
    return fail(fmt::format("cannot create directory {}: {}", current.string(), std::strerror(err)));
  }
  return {};
}

Result<fs::path> ensure_app_data_dir() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  if (auto made = ensure_directory(*dir); !made) return fail(made.error());
  return dir;
}

Result<fs::path> ensure_log_dir() {
  auto dir = log_dir();
  if (!dir) return dir;
  if (auto made = ensure_directory(*dir); !made) return fail(made.error());
  return dir;
}

}  // namespace quillory::platform::paths
