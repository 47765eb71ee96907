#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

namespace quillory::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::atomic_file";
constexpr std::string_view kTempSuffix = ".tmp";

std::string errno_text(int err) { return std::strerror(err); }

std::string temp_prefix(std::string_view name) { return fmt::format(".{}.", name); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool is_temp_file_of(std::string_view file, std::string_view name) {
  std::string prefix = temp_prefix(name);
  return file.size() == prefix.size() + 6 + kTempSuffix.size() && file.starts_with(prefix) &&
         file.ends_with(kTempSuffix);
}

void remove_stale_temp_files(const fs::path& directory, std::string_view name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    if (is_temp_file_of(entry.path().filename().string(), name) && entry.is_regular_file(ec)) {
      fs::remove(entry.path(), ec);
    }
  }
}

Status write_file_atomically(const fs::path& directory, const std::string& name, std::string_view text,
                             const WriteStepHook& hook) {
  auto step = [&](WriteStep at) {
    if (hook) hook(at);
  };
  fs::path target = directory / name;
  if (auto made = paths::ensure_directory(directory); !made) return fail(made.error());

  std::string pattern = (directory / (temp_prefix(name) + "XXXXXX" + std::string(kTempSuffix))).string();
  UniqueFd fd(::mkostemps(pattern.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC));
  if (!fd) return fail(fmt::format("cannot save {}: {}", target.string(), errno_text(errno)));
  auto abandon = [&](int err) {
    fd.reset();
    ::unlink(pattern.c_str());
    return fail(fmt::format("cannot save {}: {}", target.string(), errno_text(err)));
  };
  if (::fchmod(fd.get(), 0600) != 0) return abandon(errno);
  step(WriteStep::Write);
  if (!write_all(fd.get(), text)) return abandon(errno);
  step(WriteStep::Sync);
  // The rename must not reach the disk before the contents do, or a power
  // cut could leave an empty file under the old name.
  if (::fsync(fd.get()) != 0) return abandon(errno);
  // close() can report a late write error.
  if (::close(fd.release()) != 0) return abandon(errno);
  step(WriteStep::Rename);
  if (::rename(pattern.c_str(), target.c_str()) != 0) return abandon(errno);

  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) {
    // The new contents are in place; only their survival of a power cut is
    // in doubt, which is worth a warning but not a failed save.
    log::warn(kTarget, "directory sync failed for {}: {}", target.string(), errno_text(errno));
  }
  return {};
}

}  // namespace quillory::platform
