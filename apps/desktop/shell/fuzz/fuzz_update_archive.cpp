// A release archive handed to the unpacker: whatever it holds, nothing may
// be written outside the target directory.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/fuzz_support.hpp"
#include "updater/archive.hpp"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBystander = "left alone\n";

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "qy-fuzz-archive-XXXXXX").string();
    QY_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    std::ofstream(fs::path(pattern) / "bystander") << kBystander;
    return fs::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = scratch();
  const fs::path into = dir / "into";
  fs::create_directory(into);

  (void)updater::unpack_archive({data, size}, into);

  // Beside the target there is still only the bystander, as it was.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename();
    QY_FUZZ_CHECK(name == "into" || name == "bystander");
  }
  std::ifstream in(dir / "bystander");
  QY_FUZZ_CHECK(std::string(std::istreambuf_iterator<char>(in), {}) == kBystander);

  QY_FUZZ_CHECK(updater::remove_tree(into).has_value());
  return 0;
}
