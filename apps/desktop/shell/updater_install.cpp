#include "updater_install.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater_archive.hpp"

extern char** environ;

namespace quillory::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrivilegedFailed = "Failed to move the new app into place";

bool permission_refused(int error) { return error == EACCES || error == EPERM; }

bool regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The temporary directories of one installation, removed on every path
// unless the previous bundle had to be left in one of them.
struct TempDirs {
  std::optional<fs::path> extraction;
  std::optional<fs::path> backup;
  bool keep_backup = false;

  TempDirs() = default;
  TempDirs(const TempDirs&) = delete;
  TempDirs& operator=(const TempDirs&) = delete;
  ~TempDirs() {
    if (extraction) (void)remove_tree(*extraction);
    if (backup && !keep_backup) (void)remove_tree(*backup);
  }
};

// The update is unpacked, but the user may not move the bundle: the helper
// in the installed bundle does the swap with administrator rights, the two
// paths passed as plain arguments.
Status swap_with_privileges(const fs::path& bundle, const fs::path& unpacked, const InstallSeams& seams) {
  const fs::path helper = bundle / "bin" / kInstallHelper;
  const auto status = seams.run({"pkexec", helper.string(), bundle.string(), unpacked.string()});
  if (!status || *status != 0) return fail(std::string(kPrivilegedFailed));
  return {};
}

}  // namespace

InstallSeams system_install_seams() {
  InstallSeams seams;
  seams.rename = [](const fs::path& from, const fs::path& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  seams.make_temp_dir = [](const fs::path& pattern) -> std::expected<fs::path, int> {
    std::string name = pattern.string();
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(errno);
    return fs::path(name);
  };
  seams.run = [](const std::vector<std::string>& argv) -> std::optional<int> {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  };
  return seams;
}

Status install_bundle(std::span<const unsigned char> archive, const fs::path& bundle, const InstallSeams& seams) {
  // Only ever replace a bundle, whatever path the caller hands over.
  if (!regular_file_at(bundle / kBundleMarker)) {
    return fail(std::string("Failed to determine updater package extract path."));
  }
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();
  TempDirs temp;

  // Beside the bundle, so that both moves are renames on one file system.
  // A parent the user may not write to leaves the swap to the privileged
  // helper, and the update is unpacked in the system's temporary directory.
  auto extraction = seams.make_temp_dir(parent / fmt::format(".{}.update-XXXXXX", name));
  bool privileged = false;
  if (!extraction && permission_refused(extraction.error())) {
    privileged = true;
    std::error_code error;
    const fs::path system_temp = fs::temp_directory_path(error);
    if (error) return fail(os_error_text(error.value()));
    extraction = seams.make_temp_dir(system_temp / fmt::format("{}.update-XXXXXX", name));
  }
  if (!extraction) return fail(os_error_text(extraction.error()));
  temp.extraction = *extraction;
  if (!privileged) {
    auto backup = seams.make_temp_dir(parent / fmt::format(".{}.backup-XXXXXX", name));
    if (!backup) return fail(os_error_text(backup.error()));
    temp.backup = *backup;
  }

  if (auto unpacked = unpack_archive(archive, *temp.extraction); !unpacked) return unpacked;
  // Putting anything but a bundle in place would leave an app that neither
  // starts nor updates again.
  if (!regular_file_at(*temp.extraction / "bin" / "quillory") || !regular_file_at(*temp.extraction / kBundleMarker)) {
    return fail(fmt::format("the archive holds no app bundle (bin/quillory and {} at its top)", kBundleMarker));
  }

  if (!privileged) {
    const fs::path previous = *temp.backup / name;
    if (const int moved = seams.rename(bundle, previous); moved != 0) {
      if (!permission_refused(moved)) return fail(os_error_text(moved));
      privileged = true;
    } else {
      auto put_back = [&](std::string error) -> Status {
        if (const int restored = seams.rename(previous, bundle); restored != 0) {
          // Never delete the only copy of the app.
          temp.keep_backup = true;
          return fail(fmt::format("{}; the previous app is kept at {}", error, previous.string()));
        }
        return fail(std::move(error));
      };
      if (exists_no_follow(bundle)) {
        if (auto cleared = remove_tree(bundle); !cleared) return put_back(std::move(cleared.error()));
      }
      if (const int placed = seams.rename(*temp.extraction, bundle); placed != 0) {
        return put_back(os_error_text(placed));
      }
      temp.extraction.reset();
    }
  }
  if (privileged) {
    if (auto swapped = swap_with_privileges(bundle, *temp.extraction, seams); !swapped) return swapped;
  }

  // Renews the bundle's time for whoever watches it; the outcome is of no
  // consequence.
  (void)seams.run({"touch", bundle.string()});
  return {};
}

}  // namespace quillory::updater
