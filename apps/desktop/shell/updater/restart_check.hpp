#pragma once

// Whether a restart into the bundle would run a newer version than this
// process does. The bundle's marker may say a newer version than its
// program runs (a release labelled by hand, or packed before releases
// named the version their program says it is): restarting into it brings
// the same version back, which would find the same marker and restart
// again, for ever.

#include <filesystem>

#include "config/version.hpp"
#include "platform/result.hpp"

namespace quillory::updater {

// Refuses, saying why, unless the bundle's bin/quillory is another file
// than the program this process runs and, where it says which version it
// is, a newer one than `running`. `marked` is the version its marker names.
Status check_restart_runs_newer(const std::filesystem::path& bundle, std::string_view marked,
                                const config::Version& running);

}  // namespace quillory::updater
