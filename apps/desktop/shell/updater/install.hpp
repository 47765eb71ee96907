#pragma once

// Putting a verified release in place of the installed bundle
// (updater/bundle says what a bundle is). The new bundle is unpacked beside
// the installed one, flushed to disk and exchanged with it in one step, so
// the bundle path always holds a complete bundle; where the file system
// cannot exchange, two renames do it and the bundle in place before is put
// back whenever the new one cannot take its place. Nothing is unpacked
// unless the bundle's folder holds only what a release put there. When the
// user may not replace the bundle, and only when nobody but root can have
// changed the bundle, its own install helper does all of it again as root
// (updater/helper). One installation of a bundle runs at a time
// (updater_bundle_lock), and only a release built for this machine goes in.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "updater/archive.hpp"
#include "updater/bundle.hpp"
#include "updater/bundle_lock.hpp"

namespace quillory::updater {

// By its absolute path: nothing the user's PATH names runs with privileges.
inline constexpr std::string_view kPkexec = "/usr/bin/pkexec";
inline constexpr std::string_view kPrivilegedFailed = "Failed to move the new app into place";
// Largest release archive an update takes, downloaded or handed to the helper.
inline constexpr std::size_t kLargestArchive = std::size_t{512} * 1024 * 1024;
// The directory in the system's temporary directory that hands the archive
// and its signature to the helper: "quillory-handover-XXXXXX".
inline constexpr std::string_view kHandoverPrefix = "quillory-handover-";

// What one installation puts in place.
struct InstallRequest {
  std::span<const unsigned char> archive;  // verified
  std::string_view signature;              // base64 of the .minisig, for the helper to verify again
  std::string_view offered_version;        // as the manifest offered it
  std::string_view running_version;        // the bundle being replaced
  // The bundle's program does not run the version its marker names (the
  // helper's running_version): that version may go in again.
  bool marker_unfulfilled = false;
};

// The points at which an installation can be stopped in tests, as a crash
// or a power cut would stop it; Waiting is told when another installation
// of the bundle holds its lock, before this one waits for it. Where the file
// system cannot exchange, BackupMade and MovedAside come between Flushed
// and Exchanged: after MovedAside the bundle path holds nothing until the
// new bundle takes it.
enum class InstallStep { Unpacked, Flushed, BackupMade, MovedAside, Exchanged, Waiting };

struct HelperOutcome {
  int status = 0;      // exit status
  std::string output;  // what it wrote to standard output
};

// What the installation asks of the system, replaceable in tests (which run
// as root, where a refusal cannot be produced for real).
struct InstallSeams {
  // rename(2): 0, or the errno it failed with.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // renameat2(2) with RENAME_EXCHANGE: 0, or the errno.
  std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  // mkdtemp(3) with this template: the directory made, or the errno.
  std::function<std::expected<std::filesystem::path, int>(const std::filesystem::path& pattern)> make_temp_dir;
  // Removes a directory tree (remove_tree).
  std::function<Status(const std::filesystem::path& dir)> remove;
  // Puts everything written below `dir` on disk: 0, or the errno.
  std::function<int(const std::filesystem::path& dir)> flush;
  // Runs argv[0], an absolute path that is never looked up, and waits: its
  // exit status and standard output, or nothing when it could not be
  // started or was killed.
  std::function<std::optional<HelperOutcome>(const std::vector<std::string>& argv)> run;
  // Told of each step done; empty in the program.
  std::function<void(InstallStep)> reached;
  // Told of what the installation could not clean up after it succeeded.
  std::function<void(const std::string&)> warn;
  // How long to wait while another installation of the bundle runs.
  std::chrono::milliseconds lock_wait = kBundleLockWait;
};

InstallSeams system_install_seams();

// What an installation that did not fail did: put the release in place, or
// found, once the archive was downloaded and the bundle's lock held (or
// right before asking for administrator rights), that another installation
// had already put this version or a newer one there; then it names that
// version, and nothing was unpacked or asked for.
struct InstallOutcome {
  std::optional<std::string> already_installed;
};
using InstallResult = std::expected<InstallOutcome, std::string>;

// Unpacks the archive beside `bundle` and swaps it in, asking for
// administrator rights through the bundle's helper when the user may not
// and the bundle is root's alone; does neither when the bundle already
// holds the offered version or a newer one (InstallOutcome). Refuses a bundle folder that is shared or
// holds anything the releases do not ship (as the new release's marker and
// file list and the installed ones list it), and an archive whose marker
// does not name the offered version, names one not newer than the running
// one, whose bin/quillory its user could not start or says it is another
// version than the marker names, that ships no install helper, or whose
// bin/quillory or install helper is not an ELF executable for this process's
// own machine and Linux.
// Holds the bundle's lock from before it looks at the folder until the swap
// is done (handing over to the helper without it). On failure the bundle is
// as it was, or where even that failed, the text says where the previous one
// is kept; no other temporary directory is left.
InstallResult install_bundle(const InstallRequest& request, const std::filesystem::path& bundle,
                             const InstallSeams& seams = system_install_seams());

// The same as the helper does it, never asking for more rights, under the
// bundle's lock that the caller holds: unpacked entries end up owned by
// `owner`.
Status install_bundle_in_place(const InstallRequest& request, const std::filesystem::path& bundle,
                               const std::optional<Owner>& owner, const BundleLock& held, const InstallSeams& seams);

// Removes what an interrupted installation left beside `bundle`: the
// directories named .<bundle name>.update-XXXXXX and .<bundle name>.backup-XXXXXX
// that belong to this process's user, and nothing else. An installation
// stopped between its two moves left no bundle at its path and the previous
// one whole in its backup: that is put back first, and while the path stays
// empty nothing beside it is removed. Takes the bundle's lock without
// waiting, and sweeps nothing while another installation holds it: what
// lies beside the bundle then is that installation's own.
struct Sweep {
  std::vector<std::filesystem::path> removed;
  std::vector<std::string> failures;
  // The backup put back at the bundle path.
  std::optional<std::filesystem::path> restored;
};
Sweep sweep_interrupted_installs(const std::filesystem::path& bundle);
// The same under the bundle's lock that the caller holds.
Sweep sweep_interrupted_installs(const std::filesystem::path& bundle, const BundleLock& held);

// The same for the hand-over directories in `temp_dir` (the system's
// temporary directory) that a privileged install stopped during its prompt left.
Sweep sweep_handovers(const std::filesystem::path& temp_dir);

}  // namespace quillory::updater
