// A path the web views ask the asset scheme for.

#include "config/asset_server.hpp"
#include "fuzz/fuzz_support.hpp"

namespace quillory::config::testing {
const AssetTable& fixture_assets();
}

using namespace quillory;

namespace {

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length: E2 shifted right by 4 is E, so 3. A stray
    // continuation byte such as 80 matches none and gives 0.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t j = 1; j < length; ++j)
      if ((static_cast<unsigned char>(text[i + j]) >> 6) != 0x2) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = fuzz::text_of(data, size);
  // Whatever bytes the percent escapes produce, the decoded path has to stay well formed.
  QY_FUZZ_CHECK(valid_utf8(config::percent_decode_lossy(path)));

  static const config::CspPolicy policy{{"default-src", "'self'"}, {"img-src", "'self' data:"}};
  auto served = config::serve(config::testing::fixture_assets(), policy, path);
  if (!served) return 0;
  // Only the table's own keys are ever served, HTML with its policy.
  QY_FUZZ_CHECK(served->key.starts_with("/"));
  QY_FUZZ_CHECK(config::testing::fixture_assets().find(served->key) != nullptr);
  // The equality works both ways: an HTML key without a policy fails, and so does another key with
  // one.
  QY_FUZZ_CHECK(served->key.ends_with(".html") == served->csp.has_value());
  return 0;
}
