#include "updater/helper.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <tuple>

#include "platform/unique_fd.hpp"
#include "updater/archive.hpp"
#include "updater/restart_check.hpp"
#include "updater/signature.hpp"

namespace quillory::updater {

namespace {

namespace fs = std::filesystem;

// A Minisign signature file in base64 is a few hundred bytes.
constexpr std::size_t kLargestSignature = 64 * 1024;

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

Result<std::string> read_file_once(const fs::path& path, std::size_t limit) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the
  // helper; it is refused as not a regular file.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    return fail(fmt::format("{} is larger than {} bytes", path.string(), limit));
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // A file that grows while it is read is read no further than the limit.
      if (bytes.size() >= limit) break;
      bytes.resize(std::min(limit, bytes.size() + 65536));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("{}: {}", path.string(), os_error_text(errno)));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Status run_install_helper(const fs::path& executable, std::span<const std::string> args, std::string_view public_key,
                          const InstallSeams& seams) {
  // The bundle this helper is part of, and never a path it is handed.
  auto bundle = bundle_containing(executable);
  if (!bundle) return fail(std::move(bundle.error()));
  // A helper, marker or library that someone else could have changed is
  // not to be trusted with root's rights: the marker names the version
  // that may not be gone below.
  // Nobody else may have put a lock or files of theirs beside it.
  if (auto folder = refuse_folder_others_can_write(*bundle); !folder) return folder;
  if (auto root_only = check_root_owned(*bundle, executable); !root_only) return root_only;
  if (args.size() != 3) {
    return fail(fmt::format("usage: {} <archive> <signature> <offered version>", kInstallHelper));
  }
  const auto& [archive_file, signature_file, offered_version] = std::tie(args[0], args[1], args[2]);

  // One installation of the bundle at a time, from before the sweep until
  // the swap is done: another one's sweep would remove this one's new
  // bundle, and its version is read only once this one may go ahead.
  auto lock = lock_bundle(*bundle, seams.lock_wait, [&] {
    if (seams.reached) seams.reached(InstallStep::Waiting);
  });
  if (!lock) return fail(std::move(lock.error().text));

  // What an earlier run left behind, when it was stopped halfway.
  (void)sweep_interrupted_installs(*bundle, *lock);

  // Each file is read once, and only what was read is verified and unpacked.
  auto archive = read_file_once(archive_file, kLargestArchive);
  if (!archive) return fail(std::move(archive.error()));
  auto signature_text = read_file_once(signature_file, kLargestSignature);
  if (!signature_text) return fail(std::move(signature_text.error()));

  auto key = parse_minisign_public_key(trim_space(public_key));
  if (!key) return fail(std::move(key.error()));
  auto signature = parse_minisign_signature(trim_space(*signature_text));
  if (!signature) return fail(std::move(signature.error()));
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(archive->data()), archive->size());
  if (auto verified = verify_minisign(bytes, *key, *signature); !verified) return verified;

  auto installed = bundle_version(*bundle);
  if (!installed) return fail(std::move(installed.error()));
  const InstallRequest request{bytes, *signature_text, offered_version, *installed,
                               !runs_marked_version(*bundle, *installed)};
  return install_bundle_in_place(request, *bundle, Owner{0, 0}, *lock, seams);
}

}  // namespace quillory::updater
