/*
 * Checks that text and version values convert into each other without loss, that malformed text
 * gives an error instead of a value, and that comparison follows semantic-versioning precedence.
 * One test walks a table of accepted texts and then a list of refused ones; the other parses a
 * rising ladder and compares neighbours in both directions.
 */
#include "config/version.hpp"

#include <gtest/gtest.h>

namespace {

using quillory::config::Version;

TEST(Version, ParsesSemanticVersions) {
  const std::pair<const char*, Version> good[] = {
      {"0.1.4", {0, 1, 4, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-rc-1+build.5", {1, 0, 0, "rc-1", "build.5"}},
      {"1.0.0+0017", {1, 0, 0, "", "0017"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const auto& [text, expected] : good) {
    auto v = Version::parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    EXPECT_EQ(v->major, expected.major) << text;
    EXPECT_EQ(v->minor, expected.minor) << text;
    EXPECT_EQ(v->patch, expected.patch) << text;
    EXPECT_EQ(v->pre, expected.pre) << text;
    EXPECT_EQ(v->build, expected.build) << text;
    // Printing must give back the exact input, so build text such as "0017" keeps its leading
    // zeros.
    EXPECT_EQ(v->to_string(), text);
  }
  // A leading zero is refused in a numeric pre-release part ("1.2.3-01") though build text may
  // have one. The last entry is one above the 64-bit maximum and must fail rather than wrap to 0.
  const char* bad[] = {"",          "1",      "1.2",    "1.2.3.4",    "v1.2.3",
                       "01.2.3",    "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-01",
                       "1.2.3-a_b", " 1.2.3", "1.2.x",  "-1.2.3",     "18446744073709551616.0.0"};
  for (const char* text : bad) EXPECT_FALSE(Version::parse(text).has_value()) << text;
}

TEST(Version, OrdersByPrecedence) {
  // Ascending, as the semantic-versioning rules rank them.
  const char* ascending[] = {"0.1.3",      "0.1.4-alpha",  "0.1.4-alpha.1", "0.1.4-alpha.beta",
                             "0.1.4-beta", "0.1.4-beta.2", "0.1.4-beta.11", "0.1.4-rc.1",
                             "0.1.4",      "0.1.10",       "0.2.0",         "1.0.0",
                             "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = Version::parse(ascending[i]);
    auto b = Version::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a);
  }
  // Build text takes no part in equality.
  EXPECT_EQ(*Version::parse("1.0.0+a"), *Version::parse("1.0.0+b"));
}

}  // namespace
