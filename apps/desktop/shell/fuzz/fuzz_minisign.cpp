// The update key and a release's signature: the base64 reader on the text as
// given, and the Minisign key and signature readers on the base64 of the
// bytes as given, so the fuzzer reaches the file format inside.

#include <sodium.h>

#include <string>

#include "fuzz/fuzz_support.hpp"
#include "updater/signature.hpp"

using namespace quillory;

namespace {

std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  // Only canonical base64 is read, so what it accepts encodes back to itself.
  if (auto decoded = updater::decode_base64(text)) {
    QY_FUZZ_CHECK(to_base64({reinterpret_cast<const char*>(decoded->data()), decoded->size()}) == text);
  }

  const std::string file = to_base64(text);
  auto key = updater::parse_minisign_public_key(file);
  auto signature = updater::parse_minisign_signature(file);
  if (signature) {
    // A signature read from fuzzed bytes is checked like any other, against
    // the key in the same bytes when there is one.
    updater::MinisignPublicKey other{};
    (void)updater::verify_minisign({data, size}, key ? *key : other, *signature);
  }
  return 0;
}
