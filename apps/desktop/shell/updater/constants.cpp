#include "updater.hpp"

// The only file that sees the build's update key and endpoint, so that
// configuring them again rebuilds this file alone.

namespace quillory::updater {

BuildConstants build_constants() { return trimmed_constants(QUILLORY_UPDATER_PUBLIC_KEY, QUILLORY_UPDATER_ENDPOINT); }

}  // namespace quillory::updater
