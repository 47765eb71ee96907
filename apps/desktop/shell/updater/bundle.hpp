#pragma once

// What an app bundle is, and whether its folder may be replaced by an
// update. A bundle is a directory holding bin/quillory and the marker file
// .quillory-bundle. The marker's first line names the app and its version
// ("com.quillory.app 1.2.3"); every further line names one entry the release
// ships: each top-level entry ("bin", "lib", "share"), and for a directory
// whose own entries are listed too ("bin/quillory"), each of those, never
// deeper. Installed apps read a new release's marker before unpacking it
// and refuse any deeper line, so every path the release ships outside lib/,
// at any depth ("share/applications/com.quillory.app.desktop"), and "lib"
// itself, whose files are all the release's own, is listed in a file of its
// own, .quillory-files, which the marker lists at the top level. Bundles of
// earlier releases have no such list. An update swaps the whole folder, so
// it is only done to a folder that holds what a release put there and
// nothing else, and with administrator rights only where nobody but root
// could have changed what runs with them.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quillory::updater {

inline constexpr std::string_view kBundleMarker = ".quillory-bundle";
inline constexpr std::string_view kBundleFileList = ".quillory-files";
inline constexpr std::string_view kBundleIdentifier = "com.quillory.app";
// Shipped in every bundle's bin/; run through pkexec with the downloaded
// archive, its signature and the offered version when the user may not
// replace the bundle.
inline constexpr std::string_view kInstallHelper = "quillory-install-update";
// Largest marker or file list read: a version line and some hundreds of paths.
inline constexpr std::size_t kLargestMarker = 64 * 1024;

// The bundle `executable` runs from: the parent of its bin/ directory, and
// only when that parent carries the bundle marker (/usr is the parent of
// /usr/bin too).
Result<std::filesystem::path> bundle_containing(const std::filesystem::path& executable);

struct BundleMarker {
  std::string version;
  // The entries the release ships, as paths relative to the bundle.
  std::set<std::string> contents;
};

Result<BundleMarker> parse_bundle_marker(std::string_view text);

// The paths a file list names, at any depth.
Result<std::set<std::string>> parse_bundle_file_list(std::string_view text);

// The bundle's marker as it stands, never through a link.
Result<BundleMarker> read_bundle_marker(const std::filesystem::path& bundle);

// What the bundle's release ships, as its marker and its file list name it,
// never read through a link; the marker's entries alone where the list is
// missing or cannot be read.
Result<std::set<std::string>> read_bundle_contents(const std::filesystem::path& bundle);

// The version the bundle's marker names.
Result<std::string> bundle_version(const std::filesystem::path& bundle);

// Refuses folders that are never a bundle of their own however they are
// marked: a home folder, a file system's root, /usr, /usr/local, /opt and
// ~/.local.
Status refuse_shared_folder(const std::filesystem::path& bundle);

// Refuses a bundle whose folder, where its updates keep their lock and
// unpack the new release, a user other than this process's and root may
// write to, sticky or not: any of them could stop its updates for good, or
// put something of theirs in their way. Names the folder, who may write to
// it and the way out.
Status refuse_folder_others_can_write(const std::filesystem::path& bundle);

// Refuses a bundle folder that holds anything but the marker and the
// entries `contents` names, naming the first other entry it finds. A listed
// directory is looked into when `contents` lists any entry below it; all
// of it is then held to the list. So where an earlier release's marker,
// without a file list, is merged with a new release's list, what lies below
// bin/ and share/ is held to the new release's list: anything there it does
// not ship is refused, never deleted.
Status check_own_folder(const std::filesystem::path& bundle, const std::set<std::string>& contents);

// The same for a freshly unpacked release against its own marker and file
// list.
Status check_unpacked_contents(const std::filesystem::path& unpacked, const std::set<std::string>& contents);

// Whether what runs as root for an update of `bundle` can only have been
// changed by root: every directory from / down to the bundle, bin/, the
// install helper (`helper`, by default bin/quillory-install-update), lib/
// and what is in it, the marker and the file list where there is one are
// owned by root and writable by root alone. Otherwise the text names the
// first that is not and says what the user can do.
Status check_root_owned(const std::filesystem::path& bundle, const std::filesystem::path& helper = {});

// Whether `user` can start the bundle's bin/quillory: a regular file with
// the execute permission for them, in directories they can enter. Without a
// user, whoever is not its owner (a bundle installed by root for everyone).
bool can_start(const std::filesystem::path& bundle, std::optional<uid_t> user);

}  // namespace quillory::updater
