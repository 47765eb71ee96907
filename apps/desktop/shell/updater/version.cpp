/*
 * Parses release versions and ranks them, letting build parts settle a tie.
 */
#include "updater/version.hpp"

namespace quillory::updater {

Result<config::Version> parse_release_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return config::Version::parse(text);
}

std::strong_ordering release_order(const config::Version& a, const config::Version& b) {
  if (auto c = a <=> b; c != 0) return c;
  // For 1.0.0+2 against 1.0.0, true <=> false gives greater; two empty builds are equal.
  if (a.build.empty() || b.build.empty()) return b.build.empty() <=> a.build.empty();
  return config::compare_identifiers(a.build, b.build);
}

}  // namespace quillory::updater
