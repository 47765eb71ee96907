#include "updater/bundle.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "updater/archive.hpp"
#include "updater/helper.hpp"

namespace quillory::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotABundle = "Failed to determine updater package extract path.";
constexpr std::string_view kOwnFolderAdvice =
    "an update replaces the whole folder, so keep Quillory in a folder of its own (unpack the release into a new, "
    "empty folder); nothing was changed";

struct DirDeleter {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The same file or directory, however it was named.
struct Identity {
  dev_t device;
  ino_t inode;
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino};
}

// One path component: a name, never "." or "..".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A line of the marker: a top-level name, or one below a top-level
// directory. Installed apps read a new release's marker by this very rule
// before they unpack it, so it never grows; deeper paths go to the file list.
bool marker_entry(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return plain_name(entry);
  return plain_name(entry.substr(0, slash)) && plain_name(entry.substr(slash + 1));
}

// A line of the file list: a path relative to the bundle, one plain name
// after another.
bool file_list_entry(std::string_view entry) {
  for (;;) {
    const auto slash = entry.find('/');
    if (!plain_name(entry.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    entry.remove_prefix(slash + 1);
  }
}

// The paths `text` lists one a line, empty lines aside; `file` names it in
// the error.
Result<std::set<std::string>> listed_paths(std::string_view text, std::string_view file,
                                           bool (*allowed)(std::string_view)) {
  std::set<std::string> paths;
  while (!text.empty()) {
    const auto line_end = text.find('\n');
    const std::string_view line = text.substr(0, line_end);
    text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
    if (line.ends_with('\r')) {
      return fail(
          fmt::format("the bundle's {} ends its lines with CR LF (as Windows writes text); a release lists "
                      "one path a line, each ending in LF alone",
                      file));
    }
    if (line.empty()) continue;
    if (!allowed(line)) {
      return fail(fmt::format("the bundle's {} lists `{}`, which is no entry of a bundle", file, line));
    }
    paths.emplace(line);
  }
  return paths;
}

Result<std::vector<std::string>> sorted_names(const fs::path& dir) {
  std::unique_ptr<DIR, DirDeleter> entries(::opendir(dir.c_str()));
  if (!entries) return fail(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return fail(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `contents` lists the entries of the directory `entry` too.
bool lists_entries_of(const std::set<std::string>& contents, const std::string& entry) {
  const std::string prefix = entry + "/";
  const auto next = contents.lower_bound(prefix);
  return next != contents.end() && next->starts_with(prefix);
}

// The first entry below `dir`, in name order, that `contents` does not
// list; the marker at the top is the bundle's own.
Result<std::optional<std::string>> first_unlisted(const fs::path& dir, const std::set<std::string>& contents,
                                                  const std::string& prefix = {}) {
  auto names = sorted_names(dir);
  if (!names) return fail(std::move(names.error()));
  for (const auto& name : *names) {
    if (prefix.empty() && name == kBundleMarker) continue;
    const std::string entry = prefix + name;
    if (!contents.contains(entry)) return entry;
    struct stat info {};
    if (lists_entries_of(contents, entry) && ::lstat((dir / name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      auto below = first_unlisted(dir / name, contents, entry + "/");
      if (!below || *below) return below;
    }
  }
  return std::nullopt;
}

// The home folders a bundle must never be: every account's, and the one
// this process was given.
std::vector<fs::path> home_folders() {
  std::vector<fs::path> homes;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') homes.emplace_back(home);
  ::setpwent();
  while (const passwd* account = ::getpwent()) {
    if (account->pw_dir != nullptr && account->pw_dir[0] == '/') homes.emplace_back(account->pw_dir);
  }
  ::endpwent();
  return homes;
}

// Why a path that runs with administrator rights could have been changed
// by someone other than root, or nothing when it could not.
std::optional<std::string> not_root_only(const fs::path& path, mode_t kind, bool sticky_allowed = false) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return "is missing";
    return fmt::format("cannot be examined: {}", os_error_text(errno));
  }
  if ((info.st_mode & S_IFMT) != kind) return kind == S_IFDIR ? "is not a directory" : "is not a regular file";
  if (info.st_uid != 0) return "is not owned by root";
  const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // In a sticky directory only root and an entry's owner rename or remove it.
  if (others_write && !(sticky_allowed && (info.st_mode & S_ISVTX) != 0)) {
    return "can be changed by users other than root";
  }
  return std::nullopt;
}

std::string account_name(uid_t uid) {
  if (const passwd* account = ::getpwuid(uid); account != nullptr && account->pw_name != nullptr) {
    return account->pw_name;
  }
  return fmt::format("user {}", uid);
}

// Whether an account other than `user` and root belongs to `group`, as a
// member or by its own group; a group the system cannot name might hold
// anyone.
bool group_has_others(gid_t group, uid_t user) {
  auto other = [user](uid_t uid) { return uid != user && uid != 0; };
  const struct group* entry = ::getgrgid(group);
  if (entry == nullptr) return true;
  for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
    const passwd* account = ::getpwnam(*member);
    if (account == nullptr || other(account->pw_uid)) return true;
  }
  bool found = false;
  ::setpwent();
  while (const passwd* account = ::getpwent()) {
    if (account->pw_gid == group && other(account->pw_uid)) {
      found = true;
      break;
    }
  }
  ::endpwent();
  return found;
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

Result<BundleMarker> parse_bundle_marker(std::string_view text) {
  const auto end = text.find('\n');
  const std::string_view first = text.substr(0, end);
  if (first.ends_with('\r')) {
    return fail(
        fmt::format("the bundle's {} ends its lines with CR LF (as Windows writes text); a release lists "
                    "one path a line, each ending in LF alone",
                    kBundleMarker));
  }
  const std::string prefix = fmt::format("{} ", kBundleIdentifier);
  if (first.size() > 256 || !first.starts_with(prefix) || first.size() == prefix.size()) {
    return fail(fmt::format("the bundle's {} does not name {} and its version", kBundleMarker, kBundleIdentifier));
  }
  auto contents = listed_paths(end == std::string_view::npos ? std::string_view() : text.substr(end + 1), kBundleMarker,
                               marker_entry);
  if (!contents) return fail(std::move(contents.error()));
  return BundleMarker{std::string(first.substr(prefix.size())), std::move(*contents)};
}

Result<std::set<std::string>> parse_bundle_file_list(std::string_view text) {
  auto paths = listed_paths(text, kBundleFileList, file_list_entry);
  if (!paths) return paths;
  // lib/ is all the release's own, and its library names change from one
  // release to the next: a list naming what is in it would hold the
  // installed lib/ to one release's names.
  const auto below_lib = paths->lower_bound("lib/");
  if (below_lib != paths->end() && below_lib->starts_with("lib/")) {
    return fail(fmt::format("the bundle's {} lists {}, but a release lists lib alone, never what is in it",
                            kBundleFileList, *below_lib));
  }
  return paths;
}

Result<BundleMarker> read_bundle_marker(const fs::path& bundle) {
  auto text = read_file_once(bundle / kBundleMarker, kLargestMarker);
  if (!text) return fail(fmt::format("the bundle's {} cannot be read", kBundleMarker));
  return parse_bundle_marker(*text);
}

Result<std::set<std::string>> read_bundle_contents(const fs::path& bundle) {
  auto marker = read_bundle_marker(bundle);
  if (!marker) return fail(std::move(marker.error()));
  // Without a list it can read, the folder is held to the marker alone:
  // fewer listed paths only ever refuse more.
  if (auto text = read_file_once(bundle / kBundleFileList, kLargestMarker)) {
    if (auto listed = parse_bundle_file_list(*text)) marker->contents.merge(*listed);
  }
  return std::move(marker->contents);
}

Result<std::string> bundle_version(const fs::path& bundle) {
  auto marker = read_bundle_marker(bundle);
  if (!marker) return fail(std::move(marker.error()));
  return std::move(marker->version);
}

Status refuse_shared_folder(const fs::path& bundle) {
  const auto self = identity_of(bundle);
  if (!self) return fail(fmt::format("{}: {}", bundle.string(), os_error_text(errno)));
  const auto parent = identity_of(bundle / "..");
  auto refuse = [&](std::string_view what) {
    return fail(fmt::format("{} is {}, not a folder of Quillory's own; {}", bundle.string(), what, kOwnFolderAdvice));
  };
  // "/" is its own parent; any other file system's root sits on another device.
  if (!parent || *parent == *self || parent->device != self->device) return refuse("the root of a file system");
  for (const fs::path shared : {"/usr", "/usr/local", "/opt"}) {
    if (identity_of(shared) == self) return refuse("a folder shared with other programs");
  }
  for (const auto& home : home_folders()) {
    if (identity_of(home) == self) return refuse("a home folder");
    if (identity_of(home / ".local") == self) return refuse("a folder shared with other programs");
  }
  return {};
}

Status refuse_folder_others_can_write(const fs::path& bundle) {
  const fs::path folder = bundle.parent_path();
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail(fmt::format("{}: {}", folder.string(), os_error_text(errno)));
  const uid_t self = ::geteuid();
  std::string who;
  if (info.st_uid != self && info.st_uid != 0) {
    who = fmt::format("belongs to {}", account_name(info.st_uid));
  } else if ((info.st_mode & S_IWOTH) != 0) {
    who = "can be written by every user";
  } else if ((info.st_mode & S_IWGRP) != 0 && group_has_others(info.st_gid, self)) {
    const struct group* entry = ::getgrgid(info.st_gid);
    who = fmt::format("can be written by the group {}", entry != nullptr && entry->gr_name != nullptr
                                                            ? std::string(entry->gr_name)
                                                            : std::to_string(info.st_gid));
  } else {
    return {};
  }
  const std::string way_out =
      self == 0 ? std::string("move Quillory to a folder that root alone may change, as /opt")
                : fmt::format(
                      "move Quillory to a folder that only {} may change, or have it unpacked as root into one "
                      "that root alone may change, as /opt",
                      account_name(self));
  return fail(
      fmt::format("{} {}, so other users could stop or steer the updates of {}, whose lock and new files go "
                  "there; {}; nothing was changed",
                  folder.string(), who, bundle.string(), way_out));
}

Status check_own_folder(const fs::path& bundle, const std::set<std::string>& contents) {
  auto foreign = first_unlisted(bundle, contents);
  if (!foreign) return fail(std::move(foreign.error()));
  if (!*foreign) return {};
  return fail(
      fmt::format("{} also holds {}, which is not part of Quillory; {}", bundle.string(), **foreign, kOwnFolderAdvice));
}

Status check_unpacked_contents(const fs::path& unpacked, const std::set<std::string>& contents) {
  auto extra = first_unlisted(unpacked, contents);
  if (!extra) return fail(std::move(extra.error()));
  if (!*extra) return {};
  return fail(fmt::format("the archive's bundle holds {}, which its {} does not list", **extra, kBundleMarker));
}

Status check_root_owned(const fs::path& bundle, const fs::path& helper) {
  std::error_code error;
  const fs::path real = fs::canonical(bundle, error);
  if (error) return fail(fmt::format("{}: {}", bundle.string(), os_error_text(error.value())));

  std::vector<std::pair<fs::path, mode_t>> checked;
  // Whoever may rename a folder on the way may put another bundle in its place.
  std::vector<fs::path> above;
  for (fs::path dir = real.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    above.push_back(dir);
    if (dir == dir.root_path()) break;
  }
  const auto refuse = [&](const fs::path& path, std::string_view why) {
    return fail(fmt::format(
        "{} {}, so Quillory asks for no administrator rights to update {}: make the folder owned by root and "
        "writable by root alone (sudo chown -R root:root {} && sudo chmod -R go-w {}), or move Quillory to a "
        "folder you own; nothing was changed",
        path.string(), why, real.string(), real.string(), real.string()));
  };
  // Higher up, a sticky folder keeps others from renaming what root owns;
  // the bundle's own folder, where the lock and the new files go, must be
  // root's alone.
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    if (auto why = not_root_only(*it, S_IFDIR, *it != real.parent_path())) return refuse(*it, *why);
  }
  const fs::path lib = real / "lib";
  for (const auto& [path, kind] : {std::pair{real, S_IFDIR}, std::pair{real / "bin", S_IFDIR},
                                   std::pair{helper.empty() ? real / "bin" / kInstallHelper : helper, S_IFREG},
                                   std::pair{real / kBundleMarker, S_IFREG}}) {
    if (auto why = not_root_only(path, kind)) return refuse(path, *why);
  }
  struct stat info {};
  // The file list says, as the marker does, what root may remove with the
  // previous bundle; bundles of earlier releases have none.
  const fs::path file_list = real / kBundleFileList;
  if (::lstat(file_list.c_str(), &info) == 0 || errno != ENOENT) {
    if (auto why = not_root_only(file_list, S_IFREG)) return refuse(file_list, *why);
  }
  if (::lstat(lib.c_str(), &info) == 0 || errno != ENOENT) {
    if (auto why = not_root_only(lib, S_IFDIR)) return refuse(lib, *why);
    auto names = sorted_names(lib);
    if (!names) return fail(std::move(names.error()));
    for (const auto& name : *names) {
      const fs::path path = lib / name;
      if (::lstat(path.c_str(), &info) != 0)
        return refuse(path, fmt::format("cannot be examined: {}", os_error_text(errno)));
      if (info.st_uid != 0) return refuse(path, "is not owned by root");
      // A link's own mode means nothing; what it names counts.
      if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &info) != 0) {
        return refuse(path, fmt::format("cannot be examined: {}", os_error_text(errno)));
      }
      if (info.st_uid != 0) return refuse(path, "names a file not owned by root");
      if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse(path, "can be changed by users other than root");
    }
  }
  return {};
}

bool can_start(const fs::path& bundle, std::optional<uid_t> user) {
  auto allowed = [&](const struct stat& info) {
    if (user == uid_t{0}) return S_ISDIR(info.st_mode) || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if (user && info.st_uid == *user) return (info.st_mode & S_IXUSR) != 0;
    return (info.st_mode & S_IXOTH) != 0;
  };
  struct stat info {};
  for (const fs::path& dir : {bundle, bundle / "bin"}) {
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !allowed(info)) return false;
  }
  const fs::path executable = bundle / "bin" / "quillory";
  return ::lstat(executable.c_str(), &info) == 0 && S_ISREG(info.st_mode) && allowed(info);
}

}  // namespace quillory::updater
