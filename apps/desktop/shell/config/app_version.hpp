#pragma once

// The version this build of Quillory was configured with: the build's
// QUILLORY_VERSION, or the project's version when that is empty. The
// executable also carries it as the one string of its ELF section
// .quillory.version, where scripts/package and the updater read it from the
// file without running it: a release can only name the version it runs.

#include <string_view>

namespace quillory::config {

inline constexpr std::string_view kVersionSection = ".quillory.version";

std::string_view app_version();

}  // namespace quillory::config
