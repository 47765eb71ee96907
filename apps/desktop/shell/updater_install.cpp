#include "updater_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "platform/unique_fd.hpp"
#include "updater_version.hpp"

extern char** environ;

namespace quillory::updater {

namespace {

namespace fs = std::filesystem;
using Fd = platform::UniqueFd;

constexpr std::string_view kNotABundle = "Failed to determine updater package extract path.";
// Most of the helper's report that is shown: one line, not a flood.
constexpr std::size_t kLongestHelperReport = 1024;

bool permission_refused(int error) { return error == EACCES || error == EPERM; }

// The file system keeps no exchange of two names (or the kernel none at all).
bool exchange_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

bool regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A temporary directory removed on every path unless it must be kept.
class TempDir {
 public:
  TempDir() = default;
  explicit TempDir(fs::path path) : path_(std::move(path)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_) (void)remove_tree(*path_);
  }
  const fs::path& path() const { return *path_; }
  // It is not ours to remove any more: it became the bundle, or holds the
  // only copy of the previous one.
  void keep() { path_.reset(); }

 private:
  std::optional<fs::path> path_;
};

// A failed swap, and whether the user's rights were what stopped it.
struct SwapFailure {
  std::string text;
  bool needs_privileges = false;
};
using SwapResult = std::expected<void, SwapFailure>;

std::unexpected<SwapFailure> swap_failed(std::string text, bool needs_privileges = false) {
  return std::unexpected(SwapFailure{std::move(text), needs_privileges});
}

void report(const InstallSeams& seams, InstallStep step) {
  if (seams.reached) seams.reached(step);
}

// Renews the bundle's time for whoever watches it; the outcome is of no
// consequence.
void touch(const fs::path& bundle) { (void)::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0); }

void sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// Only an app bundle of the offered version, newer than the running one,
// may take the installed bundle's place: the manifest's version is not
// signed, the archive's marker is.
Status check_unpacked(const fs::path& unpacked, const InstallRequest& request) {
  // Anything but a bundle would leave an app that neither starts nor
  // updates again.
  if (!regular_file_at(unpacked / "bin" / "quillory") || !regular_file_at(unpacked / kBundleMarker)) {
    return fail(fmt::format("the archive holds no app bundle (bin/quillory and {} at its top)", kBundleMarker));
  }
  auto text = bundle_version(unpacked);
  if (!text) return fail(std::move(text.error()));
  auto found = parse_release_version(*text);
  if (!found) return fail(fmt::format("the archive's bundle names no valid version: {}", found.error()));
  auto offered = parse_release_version(request.offered_version);
  if (!offered || release_order(*found, *offered) != 0) {
    return fail(
        fmt::format("the archive holds version {} where version {} was offered", *text, request.offered_version));
  }
  auto running = parse_release_version(request.running_version);
  if (!running) return fail(fmt::format("the running version {} is not valid", request.running_version));
  if (release_order(*found, *running) <= 0) {
    return fail(fmt::format("the archive's version {} is not newer than the running version {}", *text,
                            request.running_version));
  }
  return {};
}

// The file system cannot exchange two names: the installed bundle moves
// into a backup directory and the new one takes its name; should that
// fail, the previous one is put back.
SwapResult move_aside_and_place(TempDir& staging, const fs::path& bundle, const InstallSeams& seams) {
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();
  auto made = seams.make_temp_dir(parent / fmt::format(".{}.backup-XXXXXX", name));
  if (!made) return swap_failed(os_error_text(made.error()), permission_refused(made.error()));
  TempDir backup(*made);
  const fs::path previous = backup.path() / name;
  if (const int moved = seams.rename(bundle, previous); moved != 0) {
    return swap_failed(os_error_text(moved), permission_refused(moved));
  }
  auto put_back = [&](std::string error) -> SwapResult {
    if (const int restored = seams.rename(previous, bundle); restored != 0) {
      // Never delete the only copy of the app, and say where it is.
      backup.keep();
      return swap_failed(fmt::format("{}; the previous app is kept at {}", error, previous.string()));
    }
    return swap_failed(std::move(error));
  };
  if (exists_no_follow(bundle)) {
    if (auto cleared = remove_tree(bundle); !cleared) return put_back(std::move(cleared.error()));
  }
  if (const int placed = seams.rename(staging.path(), bundle); placed != 0) return put_back(os_error_text(placed));
  staging.keep();
  report(seams, InstallStep::Exchanged);
  sync_directory(parent);
  return {};
}

SwapResult swap_in(const InstallRequest& request, const fs::path& bundle, const std::optional<Owner>& owner,
                   const InstallSeams& seams) {
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();
  // Beside the bundle, so that the swap stays on one file system.
  auto made = seams.make_temp_dir(parent / fmt::format(".{}.update-XXXXXX", name));
  if (!made) return swap_failed(os_error_text(made.error()), permission_refused(made.error()));
  TempDir staging(*made);

  if (auto unpacked = unpack_archive(request.archive, staging.path(), owner); !unpacked) {
    staging.keep();  // the unpacker removed it already
    return swap_failed(std::move(unpacked.error()));
  }
  if (auto checked = check_unpacked(staging.path(), request); !checked) return swap_failed(std::move(checked.error()));
  report(seams, InstallStep::Unpacked);

  // Every byte of the new bundle is on disk before the old one can go.
  if (const int flushed = seams.flush(staging.path()); flushed != 0) return swap_failed(os_error_text(flushed));
  report(seams, InstallStep::Flushed);

  const int swapped = seams.exchange(staging.path(), bundle);
  if (swapped == 0) {
    // The staging name now holds the previous bundle, removed with it.
    report(seams, InstallStep::Exchanged);
    sync_directory(parent);
    return {};
  }
  if (exchange_unsupported(swapped)) return move_aside_and_place(staging, bundle, seams);
  return swap_failed(os_error_text(swapped), permission_refused(swapped));
}

// The user may not replace the bundle: its own helper does the whole
// installation again as root, from the archive and signature it verifies
// itself. Only the files cross over, in a directory of the user's own.
Status swap_with_privileges(const InstallRequest& request, const fs::path& bundle, const InstallSeams& seams) {
  std::error_code error;
  const fs::path system_temp = fs::temp_directory_path(error);
  if (error) return fail(os_error_text(error.value()));
  auto made = seams.make_temp_dir(system_temp / fmt::format("{}.update-XXXXXX", bundle.filename().string()));
  if (!made) return fail(os_error_text(made.error()));
  TempDir handover(*made);
  const fs::path archive = handover.path() / "release.tar.gz";
  const fs::path signature = handover.path() / "release.tar.gz.sig";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(request.archive.data()),
              static_cast<std::streamsize>(request.archive.size()));
    std::ofstream sig(signature, std::ios::binary);
    sig << request.signature;
    if (!out.flush() || !sig.flush()) return fail(os_error_text(errno != 0 ? errno : EIO));
  }

  const fs::path helper = bundle / "bin" / kInstallHelper;
  const auto outcome = seams.run({std::string(kPkexec), helper.string(), archive.string(), signature.string(),
                                  std::string(request.offered_version)});
  if (outcome && outcome->status == 0) return {};
  // Cancelled, refused or unable to run, pkexec itself says nothing on
  // standard output; what is there is the helper's own reason.
  std::string reason = outcome ? outcome->output : std::string();
  reason = reason.substr(0, reason.find('\n'));
  if (reason.size() > kLongestHelperReport) reason.resize(kLongestHelperReport);
  if (reason.empty()) return fail(std::string(kPrivilegedFailed));
  return fail(fmt::format("{}: {}", kPrivilegedFailed, reason));
}

std::optional<HelperOutcome> run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty() || !fs::path(argv[0]).is_absolute()) return std::nullopt;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) return std::nullopt;

  HelperOutcome outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (outcome.output.size() < 64 * 1024) outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  outcome.status = WEXITSTATUS(status);
  return outcome;
}

// One name an interrupted installation leaves: ".<bundle>.<kind>-XXXXXX".
bool left_by_an_install(std::string_view entry, std::string_view bundle_name) {
  for (std::string_view kind : {".update-", ".backup-"}) {
    const std::string prefix = fmt::format(".{}{}", bundle_name, kind);
    if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

Result<fs::path> bundle_containing(const fs::path& executable) {
  const auto bin = executable.parent_path();
  const auto bundle = bin.parent_path();
  if (bin.filename() != "bin" || bundle.empty() || bundle == bundle.root_path() ||
      !regular_file_at(bundle / kBundleMarker)) {
    return fail(std::string(kNotABundle));
  }
  return bundle;
}

Result<std::string> bundle_version(const fs::path& bundle) {
  std::ifstream in(bundle / kBundleMarker, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line.size() > 256) {
    return fail(fmt::format("the bundle's {} cannot be read", kBundleMarker));
  }
  const std::string prefix = fmt::format("{} ", kBundleIdentifier);
  if (!line.starts_with(prefix) || line.size() == prefix.size()) {
    return fail(fmt::format("the bundle's {} does not name {} and its version", kBundleMarker, kBundleIdentifier));
  }
  return line.substr(prefix.size());
}

InstallSeams system_install_seams() {
  InstallSeams seams;
  seams.rename = [](const fs::path& from, const fs::path& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  seams.exchange = [](const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  seams.make_temp_dir = [](const fs::path& pattern) -> std::expected<fs::path, int> {
    std::string name = pattern.string();
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(errno);
    return fs::path(name);
  };
  seams.flush = [](const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return ::syncfs(fd.get()) == 0 ? 0 : errno;
  };
  seams.run = run_and_wait;
  return seams;
}

Status install_bundle_in_place(const InstallRequest& request, const fs::path& bundle, const std::optional<Owner>& owner,
                               const InstallSeams& seams) {
  if (!regular_file_at(bundle / kBundleMarker)) return fail(std::string(kNotABundle));
  if (auto swapped = swap_in(request, bundle, owner, seams); !swapped) return fail(std::move(swapped.error().text));
  touch(bundle);
  return {};
}

Status install_bundle(const InstallRequest& request, const fs::path& bundle, const InstallSeams& seams) {
  // Only ever replace a bundle, whatever path the caller hands over.
  if (!regular_file_at(bundle / kBundleMarker)) return fail(std::string(kNotABundle));
  auto swapped = swap_in(request, bundle, std::nullopt, seams);
  if (swapped) {
    touch(bundle);
    return {};
  }
  if (!swapped.error().needs_privileges) return fail(std::move(swapped.error().text));
  return swap_with_privileges(request, bundle, seams);
}

Sweep sweep_interrupted_installs(const fs::path& bundle) {
  Sweep sweep;
  const std::string name = bundle.filename().string();
  std::error_code error;
  for (fs::directory_iterator it(bundle.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    if (!left_by_an_install(path.filename().string(), name)) continue;
    struct stat info {};
    // Another user's directory is not ours to judge, nor to remove.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (auto removed = remove_tree(path); removed) {
      sweep.removed.push_back(path);
    } else {
      sweep.failures.push_back(fmt::format("{}: {}", path.string(), removed.error()));
    }
  }
  if (error)
    sweep.failures.push_back(fmt::format("{}: {}", bundle.parent_path().string(), os_error_text(error.value())));
  return sweep;
}

}  // namespace quillory::updater
