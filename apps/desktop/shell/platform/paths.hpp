#pragma once

// Where the shell keeps its files: the XDG base directories and the
// application's own data and log directories beneath them.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.hpp"

namespace quillory::platform::paths {

inline constexpr std::string_view kAppIdentifier = "com.quillory.app";

// $HOME, or the password database entry when it is unset.
Result<std::filesystem::path> home_dir();

// $XDG_DATA_HOME / $XDG_CONFIG_HOME when set to an absolute path (relative or
// empty values are ignored, as the base-directory rules require), otherwise
// ~/.local/share and ~/.config.
Result<std::filesystem::path> data_home();
Result<std::filesystem::path> config_home();
// $XDG_RUNTIME_DIR when set to an absolute path.
std::optional<std::filesystem::path> runtime_dir();

// <data home>/com.quillory.app and its "logs" subdirectory; not created here.
Result<std::filesystem::path> app_data_dir();
Result<std::filesystem::path> log_dir();

// Creates every missing component of `directory` with `mode`; existing
// components keep theirs. An existing non-directory is an error.
Status ensure_directory(const std::filesystem::path& directory, mode_t mode = 0700);

// app_data_dir() / log_dir(), created (0700) when missing.
Result<std::filesystem::path> ensure_app_data_dir();
Result<std::filesystem::path> ensure_log_dir();

}  // namespace quillory::platform::paths
