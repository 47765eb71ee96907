// Figures of installing an update: Minisign verification (prehashed and
// legacy) and unpacking of a ~100 MB release archive held in memory, with
// the wall time of each and the peak resident memory of the process that
// does them. The archive is made and signed (by the minisign tool) first;
// a fresh process then reads it into one buffer of its exact size and does
// the work, so its peak memory shows what the update path itself costs.
//
// Usage: update_bench [megabytes]   (default 100; needs minisign in PATH)

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updater/archive.hpp"
#include "updater/signature.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillory::updater;
using Clock = std::chrono::steady_clock;

// This thread's processor time: on a busy machine the wall time says more
// about the neighbours than about the work.
double cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct Timer {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_ms();
  void print(const char* what, const std::string& outcome) const {
    std::printf("  %-20s %8.1f ms wall  %8.1f ms cpu  %s\n", what,
                std::chrono::duration<double, std::milli>(Clock::now() - wall).count(), cpu_ms() - cpu,
                outcome.c_str());
  }
};

std::string base64_file(const fs::path& path) {
  const std::string command = "base64 -w0 '" + path.string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Peak and current resident memory of this process, in MB.
double status_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::string_view(field).size(), nullptr) / 1024;
  }
  return 0;
}

// A bundle of incompressible files (the worst case for the archive's size
// against its content), gzip level 1 to keep the set-up short.
void make_archive(const fs::path& path, std::size_t megabytes) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_filter_option(writer, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_filename(writer, path.c_str());
  auto header = [&](const std::string& name, unsigned type, unsigned mode, std::size_t size) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, mode);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry, 1700000000, 0);
    archive_write_header(writer, entry);
    archive_entry_free(entry);
  };
  header("quillory-bench/", AE_IFDIR, 0755, 0);
  header("quillory-bench/bin/", AE_IFDIR, 0755, 0);
  header("quillory-bench/.quillory-bundle", AE_IFREG, 0644, 0);
  constexpr std::size_t kFile = 4 << 20;
  std::vector<std::uint64_t> block(kFile / 8);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i * 4 < megabytes; ++i) {
    for (auto& word : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    header("quillory-bench/lib/part-" + std::to_string(i), AE_IFREG, 0644, kFile);
    archive_write_data(writer, block.data(), kFile);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

int measure(const fs::path& archive_path, const fs::path& work) {
  const double baseline = status_mb("VmRSS:");
  const auto size = fs::file_size(archive_path);
  // The update path holds the archive once, in one buffer of its size.
  std::vector<unsigned char> archive(size);
  std::ifstream(archive_path, std::ios::binary).read(reinterpret_cast<char*>(archive.data()), size);
  const double archive_mb = size / 1048576.0;

  auto key = parse_minisign_public_key(base64_file(work / "key.pub"));
  if (!key) return std::fprintf(stderr, "key: %s\n", key.error().c_str()), 1;
  std::printf("archive: %.1f MB\n", archive_mb);
  for (const char* form : {"prehashed", "legacy"}) {
    auto signature = parse_minisign_signature(base64_file(work / (std::string(form) + ".minisig")));
    if (!signature) return std::fprintf(stderr, "signature: %s\n", signature.error().c_str()), 1;
    const Timer timer;
    auto verified = verify_minisign(archive, *key, *signature);
    timer.print((std::string("verify, ") + form).c_str(), verified ? "ok" : verified.error());
  }
  const fs::path into = work / "extract";
  fs::create_directory(into);
  const Timer timer;
  auto unpacked = unpack_archive(archive, into);
  timer.print("unpack", unpacked ? "ok" : unpacked.error());
  const double peak = status_mb("VmHWM:");
  std::printf("peak resident memory: %.1f MB (process before the archive: %.1f MB; target: archive + 64 = %.1f MB)\n",
              peak, baseline, archive_mb + 64);
  return unpacked ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], argv[3]);
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;

  char pattern[] = "/tmp/update-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path work = pattern;
  const fs::path archive = work / "release.tar.gz";
  std::printf("making a %zu MB release archive and signing it with minisign...\n", megabytes);
  std::fflush(stdout);
  make_archive(archive, megabytes);
  const std::string keys =
      "minisign -G -W -p '" + (work / "key.pub").string() + "' -s '" + (work / "key.sec").string() + "' >/dev/null";
  const std::string sign = "minisign -S -s '" + (work / "key.sec").string() + "' -m '" + archive.string() + "'";
  int failed = std::system(keys.c_str()) != 0 ||
               std::system((sign + " -x '" + (work / "prehashed.minisig").string() + "'").c_str()) != 0 ||
               std::system((sign + " -l -x '" + (work / "legacy.minisig").string() + "'").c_str()) != 0;
  if (!failed) {
    const std::string again = "'" + fs::read_symlink("/proc/self/exe").string() + "' --measure '" + archive.string() +
                              "' '" + work.string() + "'";
    failed = std::system(again.c_str()) != 0;
  }
  fs::remove_all(work);
  return failed;
}
