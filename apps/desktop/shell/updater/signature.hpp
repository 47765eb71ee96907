#pragma once

// Release signatures: strict standard base64 and Minisign keys and
// signatures (Ed25519, legacy or over a BLAKE2b-512 prehash). Pure functions,
// no I/O, so they can be fed anything.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quillory::updater {

// Standard alphabet, canonical padding required, no trailing bits. Errors:
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {offset}.", "Invalid padding".
Result<std::vector<unsigned char>> decode_base64(std::string_view text);

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512(data)
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<unsigned char, 64> global_signature{};
};

// Both take the base64 of the whole file a Minisign tool writes (.pub or
// .minisig), as the build key and the manifest carry them.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64);
Result<MinisignSignature> parse_minisign_signature(std::string_view base64);

// Checks the key id, the signature over `data` and the global signature
// over the signature and its trusted comment.
Status verify_minisign(std::span<const unsigned char> data, const MinisignPublicKey& key,
                       const MinisignSignature& signature);

}  // namespace quillory::updater
