#pragma once

// A semantic version (major.minor.patch[-pre][+build]) with the precedence
// rules of Semantic Versioning 2.0.0: build metadata never affects ordering.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quillory::config {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty for a release
  std::string build;  // dot-separated identifiers, empty when absent

  // Strict: no leading "v", no blanks, no leading zeros in numbers.
  static Result<Version> parse(std::string_view text);

  std::string to_string() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  // Precedence equality: "1.0.0+a" == "1.0.0+b".
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Compares two dot-separated identifier lists as pre-release parts compare:
// numeric identifiers as numbers and below alphanumeric ones, alphanumeric
// ones in ASCII order, and with all shared ones equal the longer list higher.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b);

}  // namespace quillory::config
