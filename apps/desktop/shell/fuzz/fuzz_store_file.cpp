// A store file as the shell finds it at start-up: decoded, and opened
// through the store itself, which moves a damaged file aside and starts from
// the defaults.

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_support.hpp"
#include "platform/store.hpp"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "qy-fuzz-store-XXXXXX").string();
    QY_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    return fs::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto decoded = platform::decode_store_text(text);
  if (decoded) {
    // What the store writes for it reads back as the same object.
    auto again = platform::decode_store_text(platform::store_file_text(*decoded));
    QY_FUZZ_CHECK(again && *again == *decoded);
  }

  const fs::path& dir = scratch();
  std::ofstream(dir / "settings.json", std::ios::binary | std::ios::trunc)
      .write(text.data(), std::streamsize(text.size()));
  {
    platform::StoreCollection stores(dir);
    const platform::Json defaults = {{"theme", "system"}};
    auto store = stores.open("settings.json", defaults);
    QY_FUZZ_CHECK(store.has_value());
    platform::Json expected = decoded ? *decoded : platform::Json::object();
    if (!expected.contains("theme")) expected["theme"] = "system";
    QY_FUZZ_CHECK((*store)->snapshot() == expected);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove(entry.path(), ec);
  return 0;
}
