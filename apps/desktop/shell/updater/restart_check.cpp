/*
 * Judges whether the program in a bundle is worth restarting into, going by what the program file
 * states about itself and not by the marker's word. One check refuses with a reason, first by file
 * identity and then by version order; the other just tells whether program and marker agree. Both
 * read the version out of bin/quillory and keep no state between calls.
 */
#include "updater/restart_check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "config/app_version.hpp"
#include "updater/archive.hpp"
#include "updater/elf.hpp"
#include "updater/version.hpp"

namespace quillory::updater {

// `marked` only goes into the messages; the decision rests on the program and `running`. With a
// marker of 1.5.0 over a program stating 1.4.0 while 1.4.0 runs, the order is 0 and the restart is
// refused.
Status check_restart_runs_newer(const std::filesystem::path& bundle, std::string_view marked,
                                const config::Version& running) {
  const std::filesystem::path program = bundle / "bin" / "quillory";
  const std::string advice =
      fmt::format("so a restart would not update Quillory and none was made; install the release of {} again", marked);
  struct stat next {};
  // If /proc/self/exe cannot be examined, the identity test is skipped and the version comparison
  // still decides.
  struct stat own {};
  if (::stat(program.c_str(), &next) != 0) {
    return fail(fmt::format("{}: {}; nothing was restarted", program.string(), os_error_text(errno)));
  }
  // The running image, even when its file was replaced since it started.
  if (::stat("/proc/self/exe", &own) == 0 && own.st_dev == next.st_dev && own.st_ino == next.st_ino) {
    return fail(fmt::format("{} names version {}, but its bin/quillory is the program running now, version {}, {}",
                            bundle.string(), marked, running.to_string(), advice));
  }
  auto stated = read_stated_version(program, config::kVersionSection);
  if (!stated) return fail(fmt::format("{}; nothing was restarted", stated.error()));
  // Every build since programs said their version says it: one that says
  // none is older than this one, and restarting into it would go back.
  if (!*stated) {
    return fail(
        fmt::format("{} names version {}, but its bin/quillory says no version: it was built before the "
                    "running {}, {}",
                    bundle.string(), marked, running.to_string(), advice));
  }
  // A stated version that does not parse ends in the refusal below, like one that is not newer.
  auto version = parse_release_version(**stated);
  if (version && release_order(*version, running) > 0) return {};
  return fail(fmt::format("{} names version {}, but its bin/quillory is version {}, not newer than the running {}, {}",
                          bundle.string(), marked, **stated, running.to_string(), advice));
}

// Only equal rank counts, so a program newer than its marker gives false too.
bool runs_marked_version(const std::filesystem::path& bundle, std::string_view marked) {
  auto stated = read_stated_version(bundle / "bin" / "quillory", config::kVersionSection);
  if (!stated || !*stated) return false;
  auto version = parse_release_version(**stated);
  auto named = parse_release_version(marked);
  return version && named && release_order(*version, *named) == 0;
}

}  // namespace quillory::updater
