#pragma once

// Files replaced whole: a reader, or the next run after a crash, finds the
// old contents or the new ones, never a mix.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quillory::platform {

// The steps of one write, in order: the text goes into a temporary file,
// which is flushed to the disk and then renamed over the target.
enum class WriteStep { Write, Sync, Rename };

// Called before each step; tests slow a step down or stop at it.
using WriteStepHook = std::function<void(WriteStep)>;

// Writes `text` to directory/name through the temporary file
// ".<name>.XXXXXX.tmp" beside it (mode 0600), fsync, rename, and a sync of
// the directory. On an error the target is untouched and no temporary file
// is left.
Status write_file_atomically(const std::filesystem::path& directory, const std::string& name, std::string_view text,
                             const WriteStepHook& hook = {});

// True for a temporary file of the target `name`.
bool is_temp_file_of(std::string_view file, std::string_view name);
// Removes what a write cut short by a crash left beside `name`.
void remove_stale_temp_files(const std::filesystem::path& directory, std::string_view name);

}  // namespace quillory::platform
