#pragma once

// Whether a restart into the bundle would run a newer version than this
// process does. The bundle's marker may say a newer version than its
// program runs (a release labelled by hand, or packed before releases
// named the version their program says it is): restarting into it brings
// the same version back, which would find the same marker and restart
// again, for ever. Every build since programs said their version says it,
// so a program that says none is older code than this one.

#include <filesystem>

#include "config/version.hpp"
#include "platform/result.hpp"

namespace quillory::updater {

// Refuses, saying why, unless the bundle's bin/quillory is another file
// than the program this process runs and says it is a newer version than
// `running`. `marked` is the version its marker names.
Status check_restart_runs_newer(const std::filesystem::path& bundle, std::string_view marked,
                                const config::Version& running);

// Whether the bundle's bin/quillory says it is `marked`, the version its
// marker names; false also when it says nothing or cannot be read.
bool runs_marked_version(const std::filesystem::path& bundle, std::string_view marked);

}  // namespace quillory::updater
