// quillory-install-update: run by the app through pkexec as
//   pkexec <bundle>/bin/quillory-install-update <archive> <signature> <offered version>
// when the user may not replace the bundle. It verifies the archive with
// the key built into it and replaces the bundle it is itself part of; on
// failure it prints the reason as one line on standard output, where the
// app picks it up, and exits with 1.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "updater/helper.hpp"

int main(int argc, char** argv) {
  // Nothing it makes is writable by anyone but its owner.
  ::umask(022);
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::printf("%s\n", quillory::updater::os_error_text(error.value()).c_str());
    return 1;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto installed = quillory::updater::run_install_helper(executable, args, QUILLORY_UPDATER_PUBLIC_KEY);
  if (!installed) {
    std::printf("%s\n", installed.error().c_str());
    return 1;
  }
  return 0;
}
