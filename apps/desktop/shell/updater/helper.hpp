#pragma once

// The install helper: the small program in every bundle's bin/ that pkexec
// runs as root when the user may not replace the bundle. It trusts nothing
// it is handed: before it reads anything it makes sure that nobody but root
// can have changed itself, its bundle, its library directory, the marker
// and the file list; it reads the archive and its signature once each, verifies the
// signature with the key built into it, and replaces only the bundle it is
// itself part of, leaving every file owned by root and writable by root
// alone. It is linked so that it loads no library from the bundle.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "updater/install.hpp"

namespace quillory::updater {

// Reads a regular file once, up to `limit` bytes, never following a link.
Result<std::string> read_file_once(const std::filesystem::path& path, std::size_t limit);

// What the helper at `executable` does with its arguments (the archive's
// file, the signature's file, the offered version), verifying with
// `public_key` (base64 of a Minisign public key file).
Status run_install_helper(const std::filesystem::path& executable, std::span<const std::string> args,
                          std::string_view public_key, const InstallSeams& seams = system_install_seams());

}  // namespace quillory::updater
