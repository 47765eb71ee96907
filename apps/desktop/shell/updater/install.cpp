#include "updater/install.hpp"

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

#include "config/app_version.hpp"
#include "platform/unique_fd.hpp"
#include "updater/elf.hpp"
#include "updater/helper.hpp"
#include "updater/restart_check.hpp"
#include "updater/version.hpp"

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
  // Removes it now with `remove`, saying so when that fails.
  Status remove(const std::function<Status(const fs::path&)>& remove) {
    if (!path_) return {};
    auto removed = remove(*path_);
    path_.reset();
    return removed;
  }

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

// The previous bundle is out of the way; where it cannot be removed (root
// installed it into a folder the user may write to), it is named once
// rather than left behind unnoticed.
void remove_previous(TempDir& holder, const InstallSeams& seams) {
  const fs::path previous = holder.path();
  if (auto removed = holder.remove(seams.remove); !removed && seams.warn) {
    seams.warn(fmt::format("the previous version of Quillory at {} could not be removed ({}); remove it by hand",
                           previous.string(), removed.error()));
  }
}

// Renews the bundle's time for whoever watches it; the outcome is of no
// consequence.
void touch(const fs::path& bundle) { (void)::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0); }

void sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

std::string no_bundle_inside() {
  return fmt::format("the archive holds no app bundle (bin/quillory and {} at its top)", kBundleMarker);
}

// Only ever replace a bundle, whatever path the caller hands over, never a
// folder shared with others, whatever it holds, and never beside others'
// files.
Status check_bundle_itself(const fs::path& bundle) {
  if (!regular_file_at(bundle / kBundleMarker)) return fail(std::string(kNotABundle));
  if (auto own = refuse_shared_folder(bundle); !own) return own;
  return refuse_folder_others_can_write(bundle);
}

// What a release says of itself, read from the archive before anything is
// unpacked.
struct ReleaseListing {
  std::string marker_text;
  std::optional<std::string> file_list_text;  // releases before the file list have none
  // The version, and every entry the marker and the file list name.
  BundleMarker marker;
};

Result<ReleaseListing> read_release_listing(std::span<const unsigned char> archive) {
  auto text = read_top_level_file(archive, kBundleMarker, kLargestMarker);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return fail(no_bundle_inside());
  auto marker = parse_bundle_marker(**text);
  if (!marker) return fail(std::move(marker.error()));
  if (marker->contents.empty()) {
    return fail(fmt::format("the archive's {} does not list what the release ships", kBundleMarker));
  }
  auto file_list = read_top_level_file(archive, kBundleFileList, kLargestMarker);
  if (!file_list) return fail(std::move(file_list.error()));
  if (*file_list) {
    auto listed = parse_bundle_file_list(**file_list);
    if (!listed) return fail(std::move(listed.error()));
    marker->contents.merge(*listed);
  }
  return ReleaseListing{std::move(**text), std::move(*file_list), std::move(*marker)};
}

// Before anything is unpacked: the bundle is a folder of its own that holds
// only what releases ship, as the new, signed release lists it (bundles
// installed before their marker listed anything are covered too) and as
// the installed one did (a release may ship less than the one before).
// Gives what the new release lists.
Result<ReleaseListing> check_bundle_folder(const InstallRequest& request, const fs::path& bundle) {
  auto listing = read_release_listing(request.archive);
  if (!listing) return fail(std::move(listing.error()));
  auto contents = listing->marker.contents;
  if (auto installed = read_bundle_contents(bundle)) contents.merge(*installed);
  if (auto own = check_own_folder(bundle, contents); !own) return fail(std::move(own.error()));
  return listing;
}

// Both programs of the bundle must run on this computer: one built for
// another processor leaves an app that neither starts nor updates again.
// Without its helper, a bundle that root owns could never update again;
// every release ships one, so a release without it is refused wherever the
// bundle is.
Status check_machine(const fs::path& unpacked) {
  if (auto app = check_runs_here(unpacked / "bin" / "quillory", "bin/quillory"); !app) return app;
  const fs::path helper = unpacked / "bin" / kInstallHelper;
  if (!exists_no_follow(helper)) {
    return fail(
        fmt::format("the archive has no bin/{}, without which Quillory could not update again where root "
                    "owns it; nothing was changed",
                    kInstallHelper));
  }
  return check_runs_here(helper, fmt::format("bin/{}", kInstallHelper));
}

// The program must be the version the marker names: an app restarted into
// a release labelled newer than what it runs would still be out of date,
// and restart again. Every build since programs said their version says
// it, so one that says none is older code than the one installing it.
Status check_stated_version(const fs::path& unpacked, const config::Version& named, std::string_view named_text) {
  auto stated = read_stated_version(unpacked / "bin" / "quillory", config::kVersionSection);
  if (!stated)
    return fail(fmt::format("the archive's bin/quillory cannot be read: {}; nothing was changed", stated.error()));
  if (!*stated) {
    return fail(
        fmt::format("the archive's bin/quillory says no version, so it was built before the one installing "
                    "it, although its {} names version {}: a release must run the version it names; nothing "
                    "was changed",
                    kBundleMarker, named_text));
  }
  auto version = parse_release_version(**stated);
  if (version && release_order(*version, named) == 0) return {};
  return fail(
      fmt::format("the archive's bin/quillory is version {}, but its {} names version {}: a release must run "
                  "the version it names; nothing was changed",
                  **stated, kBundleMarker, named_text));
}

// Only an app bundle of the offered version, newer than the running one,
// that its user can start, may take the installed bundle's place: the
// manifest's version is not signed, the archive's marker is.
Status check_unpacked(const fs::path& unpacked, const InstallRequest& request, const ReleaseListing& listing,
                      const std::optional<Owner>& owner) {
  // Anything but a bundle would leave an app that neither starts nor
  // updates again.
  if (!regular_file_at(unpacked / "bin" / "quillory") || !regular_file_at(unpacked / kBundleMarker)) {
    return fail(no_bundle_inside());
  }
  // The folder was judged by the copies read first; a second copy later in
  // the archive must not say something else.
  for (const auto& [name, read] : {std::pair{kBundleMarker, std::optional(listing.marker_text)},
                                   std::pair{kBundleFileList, listing.file_list_text}}) {
    if (!read) continue;
    auto unpacked_text = read_file_once(unpacked / name, kLargestMarker);
    if (!unpacked_text || *unpacked_text != *read) {
      return fail(fmt::format("the archive holds more than one {}", name));
    }
  }
  if (auto listed = check_unpacked_contents(unpacked, listing.marker.contents); !listed) return listed;
  // Installed by root, the bundle is for whoever starts it; otherwise for
  // the user installing it.
  if (!can_start(unpacked, owner ? std::nullopt : std::optional<uid_t>(::geteuid()))) {
    return fail(std::string("the archive's bin/quillory is not a program its user can start"));
  }
  if (auto machine = check_machine(unpacked); !machine) return machine;
  const std::string& text = listing.marker.version;
  auto found = parse_release_version(text);
  if (!found) return fail(fmt::format("the archive's bundle names no valid version: {}", found.error()));
  auto offered = parse_release_version(request.offered_version);
  if (!offered || release_order(*found, *offered) != 0) {
    return fail(
        fmt::format("the archive holds version {} where version {} was offered", text, request.offered_version));
  }
  auto running = parse_release_version(request.running_version);
  if (!running) return fail(fmt::format("the running version {} is not valid", request.running_version));
  // A bundle whose program does not run what its marker names may be given
  // that version again.
  if (release_order(*found, *running) < 0 || (release_order(*found, *running) == 0 && !request.marker_unfulfilled)) {
    return fail(fmt::format("the archive's version {} is not newer than the running version {}", text,
                            request.running_version));
  }
  return check_stated_version(unpacked, *found, text);
}

// The version the bundle's marker names when it is the offered one or a
// newer one, and its program runs that version, newer than the running one:
// another installation put it there since this program started. A marker
// its program does not live up to holds nothing to restart into.
std::optional<std::string> installed_already(const InstallRequest& request, const fs::path& bundle) {
  auto marked = bundle_version(bundle);
  if (!marked) return std::nullopt;
  auto installed = parse_release_version(*marked);
  auto offered = parse_release_version(request.offered_version);
  auto running = parse_release_version(request.running_version);
  if (!installed || !offered || !running || release_order(*installed, *offered) < 0 ||
      !check_restart_runs_newer(bundle, *marked, *running)) {
    return std::nullopt;
  }
  return *marked;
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
  report(seams, InstallStep::BackupMade);
  const fs::path previous = backup.path() / name;
  if (const int moved = seams.rename(bundle, previous); moved != 0) {
    return swap_failed(os_error_text(moved), permission_refused(moved));
  }
  // Until the next rename the bundle path is empty; stopped here, the
  // installation leaves the previous bundle whole in the backup, where the
  // next sweep finds it and puts it back.
  report(seams, InstallStep::MovedAside);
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
  remove_previous(backup, seams);
  return {};
}

SwapResult swap_in(const InstallRequest& request, const fs::path& bundle, const ReleaseListing& listing,
                   const std::optional<Owner>& owner, const InstallSeams& seams) {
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
  if (auto checked = check_unpacked(staging.path(), request, listing, owner); !checked) {
    return swap_failed(std::move(checked.error()));
  }
  report(seams, InstallStep::Unpacked);

  // Every byte of the new bundle is on disk before the old one can go.
  if (const int flushed = seams.flush(staging.path()); flushed != 0) return swap_failed(os_error_text(flushed));
  report(seams, InstallStep::Flushed);

  const int swapped = seams.exchange(staging.path(), bundle);
  if (swapped == 0) {
    // The staging name now holds the previous bundle, removed with it.
    report(seams, InstallStep::Exchanged);
    sync_directory(parent);
    remove_previous(staging, seams);
    return {};
  }
  if (exchange_unsupported(swapped)) return move_aside_and_place(staging, bundle, seams);
  return swap_failed(os_error_text(swapped), permission_refused(swapped));
}

// Why the administrator step ended without a word from the helper, and
// what the user can do; pkexec's own exit statuses say which.
std::string privileged_step_failure(const std::optional<HelperOutcome>& outcome) {
  constexpr std::string_view kWayOut = "or move Quillory to a folder you own";
  if (!outcome) {
    return fmt::format(
        "{} could not be run (is Debian's pkexec package installed?) or was stopped, so no administrator could "
        "update the app; install pkexec and update again, {}",
        kPkexec, kWayOut);
  }
  if (outcome->status == 126) {
    return fmt::format(
        "the administrator prompt was cancelled, or this account may not ask for it; update again and give an "
        "administrator's password, {}; nothing was changed",
        kWayOut);
  }
  return fmt::format(
      "no administrator's password was accepted (pkexec ended with status {}); update again and give an "
      "administrator's password, {}; nothing was changed",
      outcome->status, kWayOut);
}

// The user may not replace the bundle: its own helper does the whole
// installation again as root, from the archive and signature it verifies
// itself. Only the files cross over, in a directory of the user's own that
// the next start removes should the app not live to do it.
Status swap_with_privileges(const InstallRequest& request, const fs::path& bundle, const InstallSeams& seams) {
  std::error_code error;
  const fs::path system_temp = fs::temp_directory_path(error);
  if (error) return fail(os_error_text(error.value()));
  auto made = seams.make_temp_dir(system_temp / fmt::format("{}XXXXXX", kHandoverPrefix));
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
  if (reason.empty()) reason = privileged_step_failure(outcome);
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

// One name an interrupted installation leaves: a prefix and mkdtemp's six characters.
bool left_by_an_install(std::string_view entry, std::span<const std::string> prefixes) {
  for (const auto& prefix : prefixes) {
    if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix)) return true;
  }
  return false;
}

Sweep sweep_directory(const fs::path& dir, std::span<const std::string> prefixes) {
  Sweep sweep;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    if (!left_by_an_install(path.filename().string(), prefixes)) continue;
    struct stat info {};
    // Another user's directory is not ours to judge, nor to remove.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (auto removed = remove_tree(path); removed) {
      sweep.removed.push_back(path);
    } else {
      sweep.failures.push_back(fmt::format("{}: {}", path.string(), removed.error()));
    }
  }
  if (error) sweep.failures.push_back(fmt::format("{}: {}", dir.string(), os_error_text(error.value())));
  return sweep;
}

// A directory holding a whole bundle: its marker and its program.
bool whole_bundle_at(const fs::path& dir) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && regular_file_at(dir / kBundleMarker) &&
         regular_file_at(dir / "bin" / "quillory");
}

// An installation stopped between moving the bundle aside and placing the
// new one (only where the file system cannot exchange) left nothing at the
// bundle path and the previous bundle whole in a backup of this user's.
// That bundle goes back, the newest where several wait; the new one beside
// it is simply downloaded again. Gives the backup put back, or why none.
Result<fs::path> restore_missing_bundle(const fs::path& bundle, const std::string& backup_prefix) {
  const std::string name = bundle.filename().string();
  std::optional<fs::path> chosen;
  std::optional<config::Version> chosen_version;
  std::error_code error;
  for (fs::directory_iterator it(bundle.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const fs::path dir = it->path();
    const std::string entry = dir.filename().string();
    if (entry.size() != backup_prefix.size() + 6 || !entry.starts_with(backup_prefix)) continue;
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (!whole_bundle_at(dir / name)) continue;
    std::optional<config::Version> version;
    if (auto marked = bundle_version(dir / name)) {
      if (auto parsed = parse_release_version(*marked)) version = std::move(*parsed);
    }
    const bool newer = !chosen || (version && (!chosen_version || release_order(*version, *chosen_version) > 0));
    if (!newer) continue;
    chosen = dir / name;
    chosen_version = std::move(version);
  }
  if (error) return fail(fmt::format("{}: {}", bundle.parent_path().string(), os_error_text(error.value())));
  if (!chosen) {
    return fail(
        fmt::format("{} is missing and no backup beside it holds a whole Quillory; nothing beside it was "
                    "removed",
                    bundle.string()));
  }
  if (::rename(chosen->c_str(), bundle.c_str()) != 0) {
    return fail(
        fmt::format("{} is missing, and the previous app kept at {} could not be put back: {}; nothing "
                    "beside it was removed",
                    bundle.string(), chosen->string(), os_error_text(errno)));
  }
  sync_directory(bundle.parent_path());
  return chosen->parent_path();
}

// What interrupted installations of `bundle` left beside it; never a
// backup while the bundle path holds nothing.
Sweep sweep_beside(const fs::path& bundle) {
  const std::string name = bundle.filename().string();
  const std::string prefixes[] = {fmt::format(".{}.update-", name), fmt::format(".{}.backup-", name)};
  std::optional<fs::path> restored;
  struct stat info {};
  if (::lstat(bundle.c_str(), &info) != 0 && errno == ENOENT) {
    auto back = restore_missing_bundle(bundle, prefixes[1]);
    if (!back) return Sweep{{}, {std::move(back.error())}, std::nullopt};
    restored = std::move(*back);
  }
  Sweep sweep = sweep_directory(bundle.parent_path(), prefixes);
  sweep.restored = std::move(restored);
  return sweep;
}

}  // namespace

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
  seams.remove = remove_tree;
  seams.run = run_and_wait;
  return seams;
}

Status install_bundle_in_place(const InstallRequest& request, const fs::path& bundle, const std::optional<Owner>& owner,
                               const BundleLock& /*held*/, const InstallSeams& seams) {
  if (auto own = check_bundle_itself(bundle); !own) return own;
  auto listing = check_bundle_folder(request, bundle);
  if (!listing) return fail(std::move(listing.error()));
  if (auto swapped = swap_in(request, bundle, *listing, owner, seams); !swapped) {
    return fail(std::move(swapped.error().text));
  }
  touch(bundle);
  return {};
}

InstallResult install_bundle(const InstallRequest& request, const fs::path& bundle, const InstallSeams& seams) {
  if (auto own = check_bundle_itself(bundle); !own) return std::unexpected(std::move(own.error()));
  // Held from before the folder is looked at until the swap is done.
  auto lock = lock_bundle(bundle, seams.lock_wait, [&] { report(seams, InstallStep::Waiting); });
  // A user who may not even make the lock file may not replace the bundle.
  if (!lock && !lock.error().needs_privileges) return std::unexpected(std::move(lock.error().text));
  // Another user's app, sharing the bundle, may have put the release in
  // place while this one downloaded it: then there is nothing to unpack
  // and no administrator to ask.
  if (auto already = installed_already(request, bundle)) return InstallOutcome{std::move(already)};
  auto listing = check_bundle_folder(request, bundle);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (lock) {
    auto swapped = swap_in(request, bundle, *listing, std::nullopt, seams);
    if (swapped) {
      touch(bundle);
      return InstallOutcome{};
    }
    if (!swapped.error().needs_privileges) return std::unexpected(std::move(swapped.error().text));
    // The helper takes the lock itself, as root.
    lock->release();
  }
  // Administrator rights only for a helper, libraries and marker that
  // nobody but root can have changed: anything else would hand root to
  // whatever program of the user's got there first.
  if (auto root_only = check_root_owned(bundle); !root_only) return std::unexpected(std::move(root_only.error()));
  auto privileged = swap_with_privileges(request, bundle, seams);
  if (privileged) return InstallOutcome{};
  // Another installation may have put it in place during the prompt, and
  // the helper then refused it as not newer.
  if (auto already = installed_already(request, bundle)) return InstallOutcome{std::move(already)};
  return std::unexpected(std::move(privileged.error()));
}

Sweep sweep_interrupted_installs(const fs::path& bundle, const BundleLock& /*held*/) { return sweep_beside(bundle); }

Sweep sweep_interrupted_installs(const fs::path& bundle) {
  auto lock = lock_bundle(bundle, std::chrono::milliseconds(0));
  if (lock) return sweep_interrupted_installs(bundle, *lock);
  // Another installation runs: what lies beside the bundle is its own.
  if (lock.error().busy) return {};
  if (!lock.error().needs_privileges) return Sweep{{}, {std::move(lock.error().text)}, std::nullopt};
  // The bundle is not this user's to replace, nor is anything an
  // installation of theirs left beside it anyone else's.
  return sweep_beside(bundle);
}

Sweep sweep_handovers(const fs::path& temp_dir) {
  const std::string prefixes[] = {std::string(kHandoverPrefix)};
  return sweep_directory(temp_dir, prefixes);
}

}  // namespace quillory::updater
