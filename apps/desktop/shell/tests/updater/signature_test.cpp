// Release signatures: the strict base64 reader and Minisign verification,
// checked against keys and signatures made by the minisign tool itself.

#include "updater/signature.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/test_support.hpp"
#include "tests/updater/support.hpp"

namespace quillory::updater {
namespace {

using testing::MinisignKeys;
using testing::to_base64;

// The span borrows the storage of `text` without copying or a terminator, so embedded NULs survive
// and the text must outlive its use.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(UpdaterBase64, DecodesCanonicalStandardBase64) {
  // The last row uses both symbols outside the alphanumerics: + is 62 and / is 63, so the four
  // six-bit groups join into the bytes fb ff bf.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& [text, expected] : cases) {
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), expected) << text;
  }
}

TEST(UpdaterBase64, NamesTheFaultWithByteValueAndOffset) {
  // Offsets count from zero and a bad symbol wins over a bad length: the newline row has five
  // characters yet names the symbol. One symbol left over after whole groups of four is a length
  // error, since six bits cannot fill a byte; two or three left over lack padding. The last two
  // rows have leftover bits that are not zero: h is 33, or 100001, and only its top two bits
  // belong to the byte, whereas g, 100000, would pass.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm*v", "Invalid symbol 42, offset 2."},
      {"Zm9vZm-v", "Invalid symbol 45, offset 6."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"=Zg=", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm9v Zm9v", "Invalid symbol 32, offset 4."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vZ", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, expected] : cases) {
    auto decoded = decode_base64(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), expected) << text;
  }
}

class UpdaterMinisign : public ::testing::Test {
 protected:
  // Each pair needs its own directory, because `sign` writes its message and signature files
  // beside the secret key.
  void SetUp() override {
    dir_ = testing::fresh_test_dir("updater-minisign");
    keys_ = MinisignKeys::make(dir_ / "release");
    other_ = MinisignKeys::make(dir_ / "other");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The key is parsed before the signature and the first failure is returned, so a test can
  // compare one error text whichever of the three steps refused.
  Status verify(std::string_view data, std::string_view public_key, std::string_view signature) {
    auto key = parse_minisign_public_key(public_key);
    if (!key) return fail(key.error());
    auto parsed = parse_minisign_signature(signature);
    if (!parsed) return fail(parsed.error());
    return verify_minisign(bytes_of(data), *key, *parsed);
  }

  // The decoded key or signature file with one of its base64 lines
  // rewritten by `change`, encoded again.
  static std::string rewrite_line(std::string_view base64, std::size_t line,
                                  const std::function<void(std::vector<unsigned char>&)>& change) {
    auto text = testing::as_string(*decode_base64(base64));
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
      const auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      // Without this break, adding one to npos would wrap `start` to 0 and read the text again for
      // ever.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    auto raw = *decode_base64(lines[line]);
    change(raw);
    lines[line] = to_base64(testing::as_string(raw));
    std::string joined;
    for (const auto& l : lines) joined += l + "\n";
    return to_base64(joined);
  }

  std::filesystem::path dir_;
  MinisignKeys keys_;
  MinisignKeys other_;
  // The explicit length keeps the bytes after the embedded NUL; 32 is the 31 written bytes plus
  // the literal's closing NUL.
  const std::string archive_ = std::string("a release archive\0with bytes \xff\xfe", 32);
};

TEST_F(UpdaterMinisign, AcceptsBothSignatureFormsOfTheTool) {
  EXPECT_TRUE(verify(archive_, keys_.public_key(), keys_.sign(archive_)));
  EXPECT_TRUE(verify(archive_, keys_.public_key(), keys_.sign(archive_, /*legacy=*/true)));
  auto prehashed = parse_minisign_signature(keys_.sign(archive_));
  ASSERT_TRUE(prehashed);
  EXPECT_TRUE(prehashed->prehashed);
  EXPECT_FALSE(parse_minisign_signature(keys_.sign(archive_, true))->prehashed);
}

TEST_F(UpdaterMinisign, RefusesAlteredDataAnotherKeyAndAnAlteredTrustedComment) {
  for (bool legacy : {false, true}) {
    const auto signature = keys_.sign(archive_, legacy);
    std::string flipped = archive_;
    // Flipping the lowest bit turns the s of "release" into r, leaving the length unchanged.
    flipped[7] ^= 0x01;
    EXPECT_EQ(verify(flipped, keys_.public_key(), signature).error(), "The signature verification failed");
    EXPECT_EQ(verify(archive_, keys_.public_key(), other_.sign(archive_, legacy)).error(),
              "The signature was created with a different key than the one provided");

    // Same key id, but another key's signature bytes.
    auto forged = *parse_minisign_signature(other_.sign(archive_, legacy));
    // With the release key's id copied in, the id comparison no longer refuses it, so the
    // signature bytes themselves must fail, with a different error than above.
    forged.key_id = parse_minisign_public_key(keys_.public_key())->key_id;
    EXPECT_EQ(verify_minisign(bytes_of(archive_), *parse_minisign_public_key(keys_.public_key()), forged).error(),
              "The signature verification failed");

    auto retold = *parse_minisign_signature(signature);
    // The archive and its own signature still match here; only the second signature, which also
    // covers the trusted comment, can expose the edit.
    retold.trusted_comment += " (edited)";
    EXPECT_EQ(verify_minisign(bytes_of(archive_), *parse_minisign_public_key(keys_.public_key()), retold).error(),
              "The signature verification failed");
  }
}

TEST_F(UpdaterMinisign, ReadsKeysAndSignaturesWithTheirErrorTexts) {
  const std::string key = keys_.public_key();
  const std::string signature = keys_.sign(archive_);
  const std::string not_utf8 = to_base64("\xff\xfe not text");
  // Padded base64 has a multiple of four characters, so cutting three leaves one over, a length
  // error, while "abcd" cut to six of its eight leaves two over, a padding error. The algorithm
  // rows change only the second payload byte, keeping the length valid.
  const struct {
    std::string_view what;
    std::string key;
    std::string signature;
    std::string expected;
  } cases[] = {
      {"key with a newline", key + "\n", signature, fmt::format("Invalid symbol 10, offset {}.", key.size())},
      {"signature with a stray byte", key, "*" + signature.substr(1), "Invalid symbol 42, offset 0."},
      {"key cut short", key.substr(0, key.size() - 3), signature,
       fmt::format("Invalid input length: {}", key.size() - 3)},
      {"key without padding", to_base64("abcd").substr(0, 6), signature, "Invalid padding"},
      {"key not UTF-8", not_utf8, signature,
       "The signature " + not_utf8 +
           " was not decodable: it must be valid base64 of the contents of the signature file made for the archive, "
           "as a string"},
      {"key not a key file", to_base64("just some text\n"), signature, "Invalid encoding in minisign data"},
      {"signature of three lines", key, to_base64("untrusted comment: x\nRWQ=\ntrusted comment: y\n"),
       "Invalid encoding in minisign data"},
      {"key of another algorithm", rewrite_line(key, 1, [](auto& raw) { raw[1] = 'X'; }), signature,
       "This signature algorithm is not supported by this implementation"},
      {"signature of another algorithm", key, rewrite_line(signature, 1, [](auto& raw) { raw[1] = 'X'; }),
       "Unexpected signature algorithm"},
      {"signature line too short", key, rewrite_line(signature, 1, [](auto& raw) { raw.pop_back(); }),
       "Invalid encoding in minisign data"},
  };
  // Each row spoils only the key or only the signature, so the expected text can come from just
  // one of them.
  for (const auto& c : cases) {
    auto result = verify(archive_, c.key, c.signature);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quillory::updater
