/*
 * Turns version text into numbers plus identifier lists, and back, and ranks two versions. Parsing
 * peels the text from the right: the build part at the first plus, the pre-release at the first
 * dash, then exactly three numbers. The same dot splitter feeds the parser and the comparison, and
 * it keeps empty pieces so that the checks can reject them. Ordering goes number by number and
 * looks at the pre-release lists only on a tie; build text is stored and printed but not compared.
 */
#include "config/version.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

namespace quillory::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// False for an empty string, so an empty part counts as no number.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    // With no dot left, npos as the count takes the whole remainder. The result has at least one
    // part: "" gives one empty part and "1..2" gives "1", "" and "2".
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

Result<std::uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (!all_digits(part)) return fail("invalid version: " + std::string(what) + " is not a number");
  if (part.size() > 1 && part.front() == '0')
    return fail("invalid version: " + std::string(what) + " has a leading zero");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The digits were checked above, so what fails here is a value past 64 bits, such as
  // 18446744073709551616.
  if (ec != std::errc() || end != part.data() + part.size())
    return fail("invalid version: " + std::string(what) + " is too large");
  return value;
}

Status check_identifiers(std::string_view list, bool pre_release) {
  for (std::string_view id : split_dots(list)) {
    if (id.empty()) return fail("invalid version: empty identifier");
    for (char c : id)
      if (!is_identifier_char(c)) return fail("invalid version: unexpected character in \"" + std::string(id) + "\"");
    // A lone "0" passes, "01" fails, and "01a" passes because it is not a number. Build
    // identifiers may keep leading zeros.
    if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0')
      return fail("invalid version: pre-release number \"" + std::string(id) + "\" has a leading zero");
  }
  return {};
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // A release outranks any of its pre-releases.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  return compare_identifiers(a, b);
}

}  // namespace

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  auto left = split_dots(a);
  auto right = split_dots(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    bool ln = all_digits(left[i]);
    bool rn = all_digits(right[i]);
    // Digit strings are compared as text, so no length can overflow. "10" beats "9" by length 2
    // against 1, and "000" strips to an empty string, equal to "0".
    if (ln && rn) {
      // Without their leading zeros, longer digit strings are larger numbers.
      auto l = left[i].substr(std::min(left[i].find_first_not_of('0'), left[i].size()));
      auto r = right[i].substr(std::min(right[i].find_first_not_of('0'), right[i].size()));
      if (l.size() != r.size()) return l.size() <=> r.size();
      if (auto c = l.compare(r); c != 0) return c <=> 0;
    } else if (ln != rn) {
      return ln ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = left[i].compare(right[i]); c != 0) {
      return c <=> 0;
    }
  }
  return left.size() <=> right.size();
}

Result<Version> Version::parse(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The build part goes first because it may hold dashes: in "1.0.0+a-b" the dash must not start a
  // pre-release. A trailing "+" fails, as its empty list splits into one empty identifier.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (auto ok = check_identifiers(v.build, false); !ok) return std::unexpected(ok.error());
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (auto ok = check_identifiers(v.pre, true); !ok) return std::unexpected(ok.error());
  }
  auto parts = split_dots(core);
  if (parts.size() != 3) return fail("invalid version: \"" + std::string(text) + "\" is not major.minor.patch");
  auto major = parse_number(parts[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(parts[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(parts[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

}  // namespace quillory::config
