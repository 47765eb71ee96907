/*
 * Reads Minisign public keys and signatures and verifies data against them with libsodium. Both
 * inputs arrive as base64 of a whole text file, so the parsers decode twice: first the file, then
 * the base64 lines inside it, whose fixed lengths make the later copies by offset possible.
 * Verification takes the two parsed structures and passes only when the key ids match, the data's
 * signature holds, and a second signature over the first one and the trusted comment holds as
 * well. Failures come back as error texts.
 */
#include "updater/signature.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "platform/log.hpp"

namespace quillory::updater {

namespace {

// Symbol values run from 0 to 63, so 0xFF cannot be mistaken for one.
constexpr unsigned char kNotBase64 = 0xFF;

// A symbol's value is its position in the alphabet: 'A' is 0, 'a' is 26, '/' is 63. '=' keeps the
// kNotBase64 mark, so padding before the last quad is refused as an invalid symbol.
constexpr std::array<unsigned char, 256> kDecodeTable = [] {
  std::array<unsigned char, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}();

// The byte is printed as a number, a newline as 10, and the offset counts from zero.
std::unexpected<std::string> invalid_symbol(std::size_t offset, unsigned char byte) {
  return fail(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";
constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
constexpr std::string_view kVerificationFailed = "The signature verification failed";

// The outer layer both inputs share: base64 of a UTF-8 text file.
Result<std::string> decode_file_text(std::string_view base64) {
  // A base64 error is passed on with its offset; the longer text below is for input that decodes
  // but is not UTF-8.
  auto bytes = decode_base64(base64);
  if (!bytes) return fail(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if (!log::valid_utf8(text)) {
    return fail(fmt::format(
        "The signature {} was not decodable: it must be valid base64 of the contents of the signature file made "
        "for the archive, as a string",
        base64));
  }
  return text;
}

// Lines as Minisign writes them: split at "\n", a "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. A final "\n" adds no empty line:
  // "a\nb\n" gives two lines, while "a\n\nb" gives three.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  // Without this return an all-blank line would reach substr with npos as its start, which throws.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// One base64 line inside a key or signature file, of an exact length.
Result<std::vector<unsigned char>> decode_line(std::string_view line, std::size_t length) {
  auto bytes = decode_base64(trim_ascii(line));
  // The parsers copy from fixed offsets without checking again, so the exact length must be
  // settled here. The decoder's own error is replaced by the general one.
  if (!bytes || bytes->size() != length) return fail(std::string(kInvalidEncoding));
  return bytes;
}

bool ed25519_verify(std::span<const unsigned char, 64> signature, std::span<const unsigned char> message,
                    const std::array<unsigned char, 32>& key) {
  // libsodium answers 0 for a valid signature.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace

// Strict decoding: padding is required and unused bits must be zero, so a byte string has a single
// accepted spelling. Empty text gives an empty result.
Result<std::vector<unsigned char>> decode_base64(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t remainder = n % 4;
  // A single stray byte at the end (a newline, say) is named before anything else.
  if (remainder == 1 && in[n - 1] != '=' && kDecodeTable[in[n - 1]] == kNotBase64) {
    return invalid_symbol(n - 1, in[n - 1]);
  }
  // Whole quads before the last one hold no padding; the last (possibly
  // partial) quad is read on its own below.
  const std::size_t body = remainder != 0 ? n - remainder : (n >= 4 ? n - 4 : 0);

  std::vector<unsigned char> out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t quad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const unsigned char value = kDecodeTable[in[i + j]];
      if (value == kNotBase64) return invalid_symbol(i + j, in[i + j]);
      // Four 6-bit values make 24 bits, cut into three bytes: "QUJD" is 16, 20, 9, 3 and yields
      // "ABC".
      quad = quad << 6 | value;
    }
    out.push_back(static_cast<unsigned char>(quad >> 16));
    out.push_back(static_cast<unsigned char>(quad >> 8));
    out.push_back(static_cast<unsigned char>(quad));
  }

  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; body + i < n; ++i) {
    const unsigned char byte = in[body + i];
    if (byte == '=') {
      // Padding can only follow two or three symbols of a quad.
      if (i % 4 < 2) return invalid_symbol(body + (padding > 0 ? first_padding : i), byte);
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    // A symbol after padding is blamed on the first '=': "QU=D" reports offset 2.
    if (padding > 0) return invalid_symbol(body + first_padding, '=');
    const unsigned char value = kDecodeTable[byte];
    if (value == kNotBase64) return invalid_symbol(body + i, byte);
    last_symbol = byte;
    bits = bits << 6 | value;
    ++symbols;
  }
  // One symbol carries 6 bits, too few for a byte. "QUJDR" fails here with length 5.
  if (n > 0 && symbols < 2) return fail(fmt::format("Invalid input length: {}", body + symbols));
  // Unpadded text stops here: "QUI" has three symbols and no '='.
  if ((padding + symbols) % 4 != 0) return fail(std::string("Invalid padding"));
  // For "QUI=" three symbols give 18 bits: 2 bytes and 2 spare bits.
  const std::size_t bytes = symbols * 6 / 8;
  const std::size_t spare_bits = symbols * 6 - bytes * 8;
  // Spare bits that are set would be lost silently. "QUJ=" ends in 9, binary 001001, whose low two
  // bits are not zero, so it is refused at offset 2.
  if ((bits & ((1u << spare_bits) - 1)) != 0) {
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1));
  }
  bits >>= spare_bits;
  // The highest byte goes out first, as in the whole quads above.
  for (std::size_t k = bytes; k > 0; --k) out.push_back(static_cast<unsigned char>(bits >> (8 * (k - 1))));
  return out;
}

// The second line holds 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key. Lines
// after it are ignored.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64) {
  auto text = decode_file_text(base64);
  if (!text) return fail(std::move(text.error()));
  const auto lines = split_lines(*text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment: ")) return fail(std::string(kInvalidEncoding));
  auto bytes = decode_line(lines[1], 42);
  if (!bytes) return fail(std::move(bytes.error()));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail(std::string(kUnsupportedAlgorithm));
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

// Four lines are needed: a comment, the signature, the trusted comment and the global signature.
// What follows the "untrusted comment: " prefix is neither kept nor verified.
Result<MinisignSignature> parse_minisign_signature(std::string_view base64) {
  auto text = decode_file_text(base64);
  if (!text) return fail(std::move(text.error()));
  const auto lines = split_lines(*text);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with(trusted_prefix)) {
    return fail(std::string(kInvalidEncoding));
  }
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto signature_bytes = decode_line(lines[1], 74);
  if (!signature_bytes) return fail(std::move(signature_bytes.error()));
  auto global_bytes = decode_line(lines[3], 64);
  if (!global_bytes) return fail(std::move(global_bytes.error()));

  MinisignSignature signature;
  const auto& raw = *signature_bytes;
  if (raw[0] == 'E' && raw[1] == 'd') {
    signature.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    // A capital 'D' means the signature was made over a hash of the data, which verify_minisign
    // must then compute first.
    signature.prehashed = true;
  } else {
    return fail(std::string(kUnexpectedAlgorithm));
  }
  std::copy_n(raw.begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, signature.signature.begin());
  // Copied out because the lines point into the local `text`. It is not trimmed, since the global
  // signature covers its exact bytes.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  std::copy_n(global_bytes->begin(), 64, signature.global_signature.begin());
  return signature;
}

Status verify_minisign(std::span<const unsigned char> data, const MinisignPublicKey& key,
                       const MinisignSignature& signature) {
  // The id is just a label that allows a clearer error for the wrong key; the proof is in the
  // checks below.
  if (key.key_id != signature.key_id) return fail(std::string(kOtherKey));
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return fail(std::string(kVerificationFailed));

  bool valid;
  if (signature.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    // Unkeyed BLAKE2b at its full 64 bytes; another digest length would give a different hash and
    // no signature would match.
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    valid = ed25519_verify(signature.signature, digest, key.key);
  } else {
    valid = ed25519_verify(signature.signature, data, key.key);
  }
  if (!valid) return fail(std::string(kVerificationFailed));

  // The trusted comment is signed together with the signature, so neither
  // can be swapped for another file's.
  std::vector<unsigned char> global_message(signature.signature.begin(), signature.signature.end());
  // The order matters: the 64 signature bytes first, then the comment without its prefix.
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(signature.global_signature, global_message, key.key)) {
    return fail(std::string(kVerificationFailed));
  }
  return {};
}

}  // namespace quillory::updater
