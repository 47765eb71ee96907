// The release server's answer to the manifest request, as the update check
// judges it, and the date and version texts inside it.

#include "config/version.hpp"
#include "fuzz/fuzz_support.hpp"
#include "updater/release.hpp"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  static const config::Version current = *config::Version::parse("0.1.4");
  static const std::vector<std::string> keys = updater::platform_keys("x86_64");

  auto offered = updater::judge_manifest_answer(200, text, "https://releases.invalid/latest.json", current, keys);
  if (offered && *offered) {
    // Only something newer is ever offered, with an archive to fetch.
    QY_FUZZ_CHECK(updater::release_order((*offered)->manifest.version, current) > 0);
    QY_FUZZ_CHECK(!(*offered)->choice.url.empty());
  }
  if (auto date = updater::parse_release_date(text)) (void)updater::format_release_date(*date);
  (void)updater::parse_release_version(text);
  return 0;
}
