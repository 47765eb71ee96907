#pragma once

// Unpacking a release archive (gzip-compressed tar) straight from memory.
// Nothing is ever written outside the target directory: every entry is
// placed relative to an open handle of it, never by following a symbolic
// link, and anything that could reach outside is refused.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quillory::updater {

// Who owns every unpacked entry, when not the unpacking process as the
// system makes it (a set-group-ID parent would hand its group down).
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Unpacks `archive` into the existing, empty directory `into`, dropping the
// first component of every path, so the top-level directory's own entry
// lands on `into` itself. Applies modification times and permission bits,
// less set-ID, sticky and group or other write bits: a signed archive still
// never leaves a file that others may change. `into` itself ends up 0755,
// whether the archive has an entry for it or not. Takes directories, regular
// files and symbolic links that stay inside `into`; refuses absolute paths,
// ".." components, links pointing outside, entries written through a link,
// hard links, devices and FIFOs. With `owner`, every entry and `into`
// itself end up owned by it. On any failure `into` is removed and the
// error says why.
Status unpack_archive(std::span<const unsigned char> archive, const std::filesystem::path& into,
                      std::optional<Owner> owner = std::nullopt);

// The content of the regular file `name` right below the archive's
// top-level directory (its first entry of that name), read from memory
// without unpacking anything; nothing when the archive holds no such file.
Result<std::optional<std::string>> read_top_level_file(std::span<const unsigned char> archive, std::string_view name,
                                                       std::size_t limit);

// "{description} (os error {code})", the form every file-system failure of
// an installation takes.
std::string os_error_text(int error);

// Removes a directory tree (or the file or link at `path`), never following
// a link: each entry is looked at and removed relative to a descriptor of
// the directory holding it, so a link put in an entry's place meanwhile is
// removed itself, and nothing it points to is touched. A read-only directory
// of this user's is made writable, through its descriptor, so its entries
// can go. Nothing to remove is success.
Status remove_tree(const std::filesystem::path& path);

}  // namespace quillory::updater
