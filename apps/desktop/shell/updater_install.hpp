#pragma once

// Putting a verified release in place of the installed bundle. A bundle is a
// directory holding bin/quillory and the marker file .quillory-bundle. The
// swap is two renames within the bundle's own parent directory; the bundle
// in place before is put back whenever the new one cannot take its place.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quillory::updater {

inline constexpr std::string_view kBundleMarker = ".quillory-bundle";
// Shipped in every bundle's bin/; run through pkexec with the bundle path
// and the unpacked update as its two arguments when the user may not
// replace the bundle.
inline constexpr std::string_view kInstallHelper = "quillory-install-update";

// What the installation asks of the system, replaceable in tests (which run
// as root, where a refusal cannot be produced for real).
struct InstallSeams {
  // rename(2): 0, or the errno it failed with.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // mkdtemp(3) with this template: the directory made, or the errno.
  std::function<std::expected<std::filesystem::path, int>(const std::filesystem::path& pattern)> make_temp_dir;
  // Runs a program (looked up in PATH) with these arguments and waits: its
  // exit status, or nothing when it could not be started or was killed.
  std::function<std::optional<int>(const std::vector<std::string>& argv)> run;
};

InstallSeams system_install_seams();

// Unpacks `archive` beside `bundle` and swaps it in. On failure the bundle
// is as it was; on every path the temporary directories are gone.
Status install_bundle(std::span<const unsigned char> archive, const std::filesystem::path& bundle,
                      const InstallSeams& seams = system_install_seams());

}  // namespace quillory::updater
