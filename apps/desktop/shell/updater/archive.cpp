#include "updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace quillory::updater {

namespace {

using Fd = platform::UniqueFd;

struct ArchiveDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
using Reader = std::unique_ptr<archive, ArchiveDeleter>;

struct DirDeleter {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

using Components = std::vector<std::string>;

std::unexpected<std::string> refuse(std::string_view path, std::string_view why) {
  return fail(fmt::format("archive entry `{}` {}", path, why));
}

std::unexpected<std::string> os_failure(int error) { return fail(os_error_text(error)); }

std::unexpected<std::string> archive_failure(archive* reader) {
  const char* text = archive_error_string(reader);
  return fail(text != nullptr ? std::string(text) : std::string("the archive could not be read"));
}

// A reader over a gzip-compressed tar archive held in memory.
Result<Reader> open_reader(std::span<const unsigned char> bytes) {
  Reader reader(archive_read_new());
  if (!reader) return fail(std::string("the archive reader could not be made"));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return archive_failure(reader.get());
  }
  return reader;
}

// Read, write and execute for the owner; read and execute for the rest.
constexpr mode_t kKeptModeBits = 0755;

constexpr std::string_view kThroughLink = "would be written through a symbolic link";
constexpr std::string_view kClash = "clashes with an earlier entry of another kind";

// The components of an entry's path. Empty and interior "." components
// vanish; a leading "." stays, since it is the component that is dropped.
Result<Components> entry_components(std::string_view path) {
  if (path.starts_with('/')) return refuse(path, "has an absolute path");
  Components parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || (part == "." && !parts.empty())) continue;
    if (part == "..") return refuse(path, "has a parent-directory component");
    parts.emplace_back(part);
  }
  if (parts.empty()) return refuse(path, "has no name");
  return parts;
}

// Whether a link at `depth` directories below the root, pointing at
// `target`, resolves inside the root. Only leading ".." components are
// taken: once a name has been passed it may itself be a link, and a ".."
// after it could lead anywhere.
bool link_stays_inside(std::size_t depth, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t ups = 0;
  bool descended = false;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const auto part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (descended || ++ups > depth) return false;
    } else {
      descended = true;
    }
  }
  return true;
}

struct Fixup {
  mode_t mode;
  timespec times[2];
};

class Unpacker {
 public:
  explicit Unpacker(int root) : root_(root) {}

  Status unpack(archive* reader, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) return fail(std::string("an archive entry has no readable name"));
    const std::string_view path(raw);

    auto parts = entry_components(path);
    if (!parts) return fail(std::move(parts.error()));
    if (archive_entry_hardlink(entry) != nullptr) return refuse(path, "is a hard link");
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) {
      return refuse(path, "is not a directory, regular file or symbolic link");
    }
    parts->erase(parts->begin());

    Fixup fixup{static_cast<mode_t>(archive_entry_perm(entry) & kKeptModeBits), {}};
    fixup.times[1] = archive_entry_mtime_is_set(entry)
                         ? timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}
                         : timespec{0, UTIME_OMIT};
    fixup.times[0] = archive_entry_atime_is_set(entry)
                         ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
                         : fixup.times[1];

    if (parts->empty()) {
      // The top-level directory's own entry: the root itself.
      if (type != AE_IFDIR) return refuse(path, "stands for the top-level directory but is not a directory");
      directories_[{}] = root_fixup(fixup.times);
      return {};
    }

    auto parent = open_directory(*parts, parts->size() - 1, path, true);
    if (!parent) return fail(std::move(parent.error()));
    const std::string& name = parts->back();
    switch (type) {
      case AE_IFDIR:
        if (auto made = make_directory(parent->get(), name, path); !made) return made;
        directories_[*parts] = fixup;
        return {};
      case AE_IFREG:
        return write_file(reader, entry, parent->get(), name, path, fixup);
      default:
        return make_link(entry, parent->get(), name, path, parts->size() - 1, fixup);
    }
  }

  // Directory modes and times last, deepest first: children written later
  // would change a directory's time, and a read-only one would refuse them.
  Status finish() {
    // The root was made owner-only; whatever the archive says or leaves
    // unsaid, the bundle is for everyone to enter.
    directories_.try_emplace(Components{}, root_fixup({timespec{0, UTIME_OMIT}, timespec{0, UTIME_OMIT}}));
    std::vector<std::pair<const Components*, const Fixup*>> order;
    for (const auto& [parts, fixup] : directories_) order.emplace_back(&parts, &fixup);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first->size() > b.first->size(); });
    for (const auto& [parts, fixup] : order) {
      auto dir = open_directory(*parts, parts->size(), "", false);
      if (!dir) return fail(std::move(dir.error()));
      if (::fchmod(dir->get(), fixup->mode) != 0 || ::futimens(dir->get(), fixup->times) != 0) {
        return os_failure(errno);
      }
    }
    return {};
  }

 private:
  // Opens the directory made of the first `count` components, never
  // following a link; with `create`, missing ones are made on the way.
  Result<Fd> open_directory(const Components& parts, std::size_t count, std::string_view path, bool create) {
    Fd current(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    if (!current) return os_failure(errno);
    for (std::size_t i = 0; i < count; ++i) {
      const char* name = parts[i].c_str();
      constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int fd = ::openat(current.get(), name, flags);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) return os_failure(errno);
        fd = ::openat(current.get(), name, flags);
      }
      if (fd < 0) {
        const int error = errno;
        struct stat info {};
        if (::fstatat(current.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
          return refuse(path, kThroughLink);
        }
        return os_failure(error);
      }
      current = Fd(fd);
    }
    return current;
  }

  static Fixup root_fixup(const timespec (&times)[2]) { return Fixup{0755, {times[0], times[1]}}; }

  // What already stands at `name`: none (ENOENT), or its kind.
  static std::optional<mode_t> existing_kind(int parent, const std::string& name) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return info.st_mode & S_IFMT;
  }

  static Status make_directory(int parent, const std::string& name, std::string_view path) {
    // Owner-only until finish() gives it the archive's mode.
    if (::mkdirat(parent, name.c_str(), 0700) == 0) return {};
    const int error = errno;
    if (error != EEXIST) return os_failure(error);
    const auto kind = existing_kind(parent, name);
    if (kind == S_IFDIR) return {};
    return refuse(path, kind == S_IFLNK ? kThroughLink : kClash);
  }

  static Status write_file(archive* reader, archive_entry* entry, int parent, const std::string& name,
                           std::string_view path, const Fixup& fixup) {
    if (const auto kind = existing_kind(parent, name)) {
      if (*kind == S_IFLNK) return refuse(path, kThroughLink);
      if (*kind != S_IFREG) return refuse(path, kClash);
      // A later copy of the same file in an appended archive replaces it.
      if (::unlinkat(parent, name.c_str(), 0) != 0) return os_failure(errno);
    }
    Fd out(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return os_failure(errno);

    std::int64_t end = 0;
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(reader, &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return archive_failure(reader);
      const auto* bytes = static_cast<const char*>(block);
      std::size_t written = 0;
      while (written < size) {
        const ssize_t n = ::pwrite(out.get(), bytes + written, size - written, offset + written);
        if (n < 0) {
          if (errno == EINTR) continue;
          return os_failure(errno);
        }
        written += static_cast<std::size_t>(n);
      }
      end = std::max<std::int64_t>(end, offset + static_cast<std::int64_t>(size));
    }
    // A sparse file may end in a hole that no block covers.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end &&
        ::ftruncate(out.get(), archive_entry_size(entry)) != 0) {
      return os_failure(errno);
    }
    if (::fchmod(out.get(), fixup.mode) != 0 || ::futimens(out.get(), fixup.times) != 0) return os_failure(errno);
    return {};
  }

  static Status make_link(archive_entry* entry, int parent, const std::string& name, std::string_view path,
                          std::size_t depth, const Fixup& fixup) {
    const char* target = archive_entry_symlink(entry);
    if (target == nullptr) target = archive_entry_symlink_utf8(entry);
    if (target == nullptr || !link_stays_inside(depth, target)) {
      return refuse(path, "is a symbolic link pointing outside the extraction directory");
    }
    if (existing_kind(parent, name)) return refuse(path, kClash);
    if (::symlinkat(target, parent, name.c_str()) != 0) return os_failure(errno);
    if (::utimensat(parent, name.c_str(), fixup.times, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
    return {};
  }

  int root_;
  std::map<Components, Fixup> directories_;
};

// A listing of the open directory `dir` through a descriptor of its own,
// closed with it, so that reading it moves no offset of `dir`'s.
Result<std::unique_ptr<DIR, DirDeleter>> list_directory(int dir) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return os_failure(errno);
  std::unique_ptr<DIR, DirDeleter> entries(::fdopendir(listing));
  if (!entries) {
    const int error = errno;
    ::close(listing);
    return os_failure(error);
  }
  return entries;
}

// Hands every entry below the open directory `dir`, and `dir` itself, to
// `owner`, never following a link.
Status own_tree(int dir, const Owner& owner) {
  if (::fchown(dir, owner.uid, owner.gid) != 0) return os_failure(errno);
  auto entries = list_directory(dir);
  if (!entries) return fail(std::move(entries.error()));
  while (const dirent* entry = ::readdir(entries->get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
    if (S_ISDIR(info.st_mode)) {
      Fd child(::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return os_failure(errno);
      if (auto owned = own_tree(child.get(), owner); !owned) return owned;
    } else if (::fchownat(dir, entry->d_name, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return os_failure(errno);
    }
  }
  return {};
}

Status unpack_into(std::span<const unsigned char> bytes, const std::filesystem::path& into,
                   const std::optional<Owner>& owner) {
  Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return os_failure(errno);

  auto opened = open_reader(bytes);
  if (!opened) return fail(std::move(opened.error()));
  Reader reader = std::move(*opened);

  Unpacker unpacker(root.get());
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return archive_failure(reader.get());
    if (auto placed = unpacker.unpack(reader.get(), entry); !placed) return placed;
  }
  if (auto finished = unpacker.finish(); !finished) return finished;
  if (owner) return own_tree(root.get(), *owner);
  return {};
}

// The names in the open directory `dir`, read through a descriptor of its own.
Result<std::vector<std::string>> names_in(int dir) {
  auto entries = list_directory(dir);
  if (!entries) return fail(std::move(entries.error()));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(entries->get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return os_failure(errno);
  return names;
}

// A directory whose owner took away their own right to read it: given back
// through a handle of that very directory, never by its name, which could
// name a link by now. Root needs no rights given.
bool open_for_owner(int parent, const char* name) {
  if (::geteuid() == 0) return false;
  Fd handle(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!handle || ::fstat(handle.get(), &info) != 0 || info.st_uid != ::geteuid()) return false;
  // chmod(2) of the descriptor's own /proc entry acts on the inode it holds.
  const std::string held = fmt::format("/proc/self/fd/{}", handle.get());
  return ::chmod(held.c_str(), (info.st_mode & 07777) | S_IRWXU) == 0;
}

Status remove_at(int parent, const char* name);

// Empties the open directory `dir`, entry by entry, relative to it.
Status empty_directory(int dir) {
  struct stat info {};
  if (::fstat(dir, &info) != 0) return os_failure(errno);
  // A read-only directory of this user's keeps its entries until it is writable.
  if (::geteuid() != 0 && info.st_uid == ::geteuid() && (info.st_mode & S_IRWXU) != S_IRWXU &&
      ::fchmod(dir, (info.st_mode & 07777) | S_IRWXU) != 0) {
    return os_failure(errno);
  }
  // Whatever appears meanwhile goes in a later pass; what keeps appearing
  // leaves the directory behind, with its error.
  for (int pass = 0; pass < 4; ++pass) {
    auto names = names_in(dir);
    if (!names) return fail(std::move(names.error()));
    if (names->empty()) break;
    for (const auto& name : *names) {
      if (auto removed = remove_at(dir, name.c_str()); !removed) return removed;
    }
  }
  return {};
}

// Removes `name` from the open directory `parent`, and for a directory all
// it holds, never following a link: every entry is looked at and removed
// relative to a descriptor of the directory holding it.
Status remove_at(int parent, const char* name) {
  // A file or a link goes at once; a link's target is never looked at.
  if (::unlinkat(parent, name, 0) == 0) return {};
  const int unlink_error = errno;
  if (unlink_error == ENOENT) return {};
  if (unlink_error != EISDIR && unlink_error != EPERM) return os_failure(unlink_error);
  constexpr int kOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd dir(::openat(parent, name, kOpen));
  if (!dir && errno == EACCES && open_for_owner(parent, name)) dir = Fd(::openat(parent, name, kOpen));
  if (!dir) {
    const int error = errno;
    if (error == ENOENT) return {};
    // Not a directory after all: why it could not be unlinked is the answer.
    if (error == ENOTDIR || error == ELOOP) return os_failure(unlink_error);
    return os_failure(error);
  }
  if (auto emptied = empty_directory(dir.get()); !emptied) return emptied;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return os_failure(errno);
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_top_level_file(std::span<const unsigned char> archive, std::string_view name,
                                                       std::size_t limit) {
  auto opened = open_reader(archive);
  if (!opened) return fail(std::move(opened.error()));
  Reader reader = std::move(*opened);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return std::nullopt;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return archive_failure(reader.get());
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) continue;
    // Paths the unpacking refuses are its to report.
    auto parts = entry_components(path);
    if (!parts || parts->size() != 2 || (*parts)[1] != name) continue;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) return std::nullopt;
    if (archive_entry_size(entry) < 0 || static_cast<std::uint64_t>(archive_entry_size(entry)) > limit) {
      return refuse(path, fmt::format("is larger than {} bytes", limit));
    }
    std::string content(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
      const la_ssize_t n = archive_read_data(reader.get(), content.data() + filled, content.size() - filled);
      if (n < 0) return archive_failure(reader.get());
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    return content;
  }
}

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

Status remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path target = path.has_filename() ? path : path.parent_path();
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return os_failure(EINVAL);
  // Only the last component is the tree's own; the folder holding it is the caller's.
  Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? Status{} : os_failure(errno);
  return remove_at(dir.get(), name.c_str());
}

Status unpack_archive(std::span<const unsigned char> archive, const std::filesystem::path& into,
                      std::optional<Owner> owner) {
  auto unpacked = unpack_into(archive, into, owner);
  if (!unpacked) (void)remove_tree(into);
  return unpacked;
}

}  // namespace quillory::updater
