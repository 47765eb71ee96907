/*
 * Tests the updater's path from a server answer to an installable release: the manifest JSON is
 * read, its version is ordered against the running one, and an archive is picked by platform key.
 * Further tests cover how the HTTP status is judged ahead of the body, what makes a check refuse
 * before any request, and whether the bundle on disk already holds the offered release. Two
 * parameterised suites run tables of manifests through reading and choosing, while the rest are
 * plain tests. What the tests share is constant data: the key list and a few JSON strings. Error
 * texts are compared in full, so rewording one in the updater breaks the matching case here.
 */
#include "updater/release.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/app_configuration.hpp"
#include "platform/fake/fake_app.hpp"
#include "tests/support/test_support.hpp"
#include "tests/updater/support.hpp"

namespace quillory::updater {
namespace {

// The order is the order of preference: the "-app" key is tried before the plain one. The expected
// text of the no_entry_for_this_build case quotes both keys in this order.
const std::vector<std::string> kKeys = {"linux-x86_64-app", "linux-x86_64"};

// Dereferences the parse result unchecked, so the text has to be a valid version. Texts that may
// fail to parse go through parse_release_version or read_manifest instead.
config::Version version(std::string_view text) { return *config::Version::parse(text); }

// One manifest text and the exact error it should give. The name becomes the suffix of the test's
// name, so it has to be unique in the table and made of letters, digits and underscores.
struct ManifestCase {
  const char* name;
  std::string json;
  // Empty: the manifest reads.
  std::string error;
};

class ManifestTexts : public ::testing::TestWithParam<ManifestCase> {};

// An empty expected error selects the success branch; anything else must match the error text
// exactly.
TEST_P(ManifestTexts, ReadOrRefuseWithTheirText) {
  auto manifest = read_manifest(GetParam().json);
  if (GetParam().error.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is touched
    // only when there is an error to show.
    EXPECT_TRUE(manifest.has_value()) << manifest.error().text;
  } else {
    ASSERT_FALSE(manifest.has_value());
    // Mismatch means the text is JSON but does not fit a manifest. Text that is not JSON gives
    // NotJson, which is tested separately below.
    EXPECT_EQ(manifest.error().kind, ManifestError::Kind::Mismatch);
    EXPECT_EQ(manifest.error().text, GetParam().error);
  }
}

// A bare run of members without braces. Cases append it after a comma and close the object
// themselves, so it works only as the last part of a manifest.
const std::string kArchive = R"("url":"https://example.com/a.tar.gz","signature":"c2ln")";

// "name" and "version" fill the same field, so giving both counts as a duplicate `version`. A null
// still counts as given: notes as null and then "x" is refused, while an unknown key may repeat. A
// top-level archive is needed only when there is no platforms map. Entries for other platforms are
// checked too, so a darwin entry without a signature refuses a manifest whose linux entry is
// complete.
INSTANTIATE_TEST_SUITE_P(
    Updater, ManifestTexts,
    ::testing::Values(
        ManifestCase{"one_archive", R"({"version":"1.2.0",)" + kArchive + "}", ""},
        ManifestCase{"name_in_place_of_version", R"({"name":"1.2.0",)" + kArchive + "}", ""},
        ManifestCase{"version_given_twice", R"({"version":"1.2.0","version":"1.3.0",)" + kArchive + "}",
                     "duplicate field `version`"},
        ManifestCase{"name_and_version", R"({"name":"1.2.0","version":"1.2.0",)" + kArchive + "}",
                     "duplicate field `version`"},
        ManifestCase{"notes_given_twice", R"({"version":"1.2.0","notes":null,"notes":"x",)" + kArchive + "}",
                     "duplicate field `notes`"},
        ManifestCase{"unknown_key_given_twice", R"({"version":"1.2.0","x":1,"x":[2,{"y":3}],)" + kArchive + "}", ""},
        ManifestCase{"missing_version", "{" + kArchive + "}", "missing field `version`"},
        ManifestCase{"version_is_a_number", R"({"version":5,)" + kArchive + "}",
                     "invalid type: integer `5`, expected a string"},
        ManifestCase{"notes_is_an_object", R"({"version":"1.2.0","notes":{},)" + kArchive + "}",
                     "invalid type: map, expected a string"},
        ManifestCase{"version_without_patch", R"({"version":"0.2",)" + kArchive + "}",
                     "invalid version: \"0.2\" is not major.minor.patch"},
        ManifestCase{"date_without_time", R"({"version":"1.2.0","pub_date":"2025-07-24",)" + kArchive + "}",
                     "invalid value for `pub_date`: premature end of input"},
        ManifestCase{"no_url", R"({"version":"1.2.0","signature":"c2ln"})",
                     "the `url` field was not set on the updater response"},
        ManifestCase{"no_signature", R"({"version":"1.2.0","url":"https://example.com/a"})",
                     "the `signature` field was not set on the updater response"},
        ManifestCase{"url_not_a_url", R"({"version":"1.2.0","url":"a.tar.gz","signature":"c2ln"})",
                     "invalid value: string \"a.tar.gz\", expected a URL: relative URL without a base"},
        ManifestCase{"platforms_without_top_level_archive",
                     R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://e.com/a","signature":"s"}}})",
                     ""},
        ManifestCase{"other_platform_without_signature",
                     R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://e.com/a","signature":"s"},)"
                     R"("darwin-aarch64":{"url":"https://e.com/b"}}})",
                     "missing field `signature`"},
        ManifestCase{
            "entry_url_given_twice",
            R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://e.com/a","url":"https://e.com/b","signature":"s"}}})",
            "duplicate field `url`"},
        ManifestCase{"platform_given_twice",
                     R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://e.com/a","signature":"s"},)"
                     R"("linux-x86_64":{"url":"https://e.com/b","signature":"t"}}})",
                     "duplicate field `linux-x86_64`"},
        ManifestCase{"entry_is_a_string", R"({"version":"1.2.0","platforms":{"linux-x86_64":"x"}})",
                     "invalid type: string \"x\", expected a platform entry object"},
        ManifestCase{"platforms_is_a_list", R"({"version":"1.2.0","platforms":[]})",
                     "invalid type: sequence, expected a map"},
        ManifestCase{"manifest_is_a_list", "[1]", "invalid type: sequence, expected an update manifest object"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the lenient side of reading: leading "v"s are dropped, unknown nested members are
// skipped, and null stands for absent in the optional fields.
TEST(UpdaterManifest, KeepsWhatTheCallersNeed) {
  auto manifest = read_manifest(
      R"({"version":"vv0.2.0","notes":"","pub_date":null,"platforms":null,"url":"https://e.com/a","signature":"s",)"
      R"("extra":{"deep":[1,2,3]}})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text;
  EXPECT_EQ(manifest->version.to_string(), "0.2.0");
  // Empty notes stay present as an empty string; only null, as in the second manifest below, or a
  // missing key gives no notes.
  EXPECT_EQ(manifest->notes, std::optional<std::string>(""));
  EXPECT_FALSE(manifest->date.has_value());
  // With platforms null, the manifest falls back on its top-level url and signature, which is why
  // both are given here.
  EXPECT_FALSE(manifest->platforms.has_value());
  ASSERT_TRUE(manifest->archive.has_value());
  EXPECT_EQ(manifest->archive->url, "https://e.com/a");

  auto null_notes = read_manifest(R"({"version":"1.0.0","notes":null,"url":"https://e.com/a","signature":"s"})");
  ASSERT_TRUE(null_notes.has_value());
  EXPECT_FALSE(null_notes->notes.has_value());
}

TEST(UpdaterManifest, NotJsonAndTooDeepAreDecodingFailures) {
  // Builds a valid manifest whose unknown member "x" holds the given number of nested arrays; two
  // levels give "x":[[]]. The depth limit therefore applies to members the reader otherwise
  // ignores.
  auto nest = [](std::size_t levels) {
    return R"({"version":"1.0.0","url":"https://e.com/a","signature":"s","x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(read_manifest(nest(kMaxJsonDepth - 1)).has_value());  // the object itself is one level
  // One array more than the case above. With the limit of 512 named in the message, 511 arrays
  // plus the object make 512 levels and pass, while 512 arrays make 513 and fail.
  auto deep = read_manifest(nest(kMaxJsonDepth));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, ManifestError::Kind::NotJson);
  EXPECT_EQ(deep.error().text, "JSON nested more than 512 levels deep");

  // In turn: nothing at all, an unclosed object, plain words, text after a complete object, and a
  // string holding the byte 0xff, which cannot occur in UTF-8.
  for (std::string_view text : {"", "{", "not json", R"({"version":"1.0.0"} trailing)", "{\"version\":\"\xff\"}"}) {
    auto manifest = read_manifest(text);
    ASSERT_FALSE(manifest.has_value()) << text;
    EXPECT_EQ(manifest.error().kind, ManifestError::Kind::NotJson) << text;
  }
}

TEST(UpdaterVersion, OrdersReleasesWithTheBuildPartBreakingTies) {
  // Each newer than the one before it.
  const std::vector<std::string_view> ascending = {"0.9.9",        "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                                   "1.0.0-beta",   "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                                                   "1.0.0-rc.1+5", "1.0.0",        "1.0.0+2",       "1.0.0+10",
                                                   "1.0.0+a",      "1.0.0+a.1",    "1.0.1",         "1.9.0",
                                                   "1.10.0",       "2.0.0"};
  // Compares neighbours only, in both directions, so the list must stay sorted for a new entry to
  // mean anything. Numeric parts compare as numbers, which puts beta.2 before beta.11 and +2
  // before +10, and a numeric build part sorts below one with letters. A build part never lifts a
  // pre-release over its release: rc.1+5 is still below 1.0.0.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(release_order(version(ascending[i]), version(ascending[i + 1])) < 0)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(release_order(version(ascending[i + 1]), version(ascending[i])) > 0);
  }
  // Leading zeros in a numeric build part do not count, so these two tie although their texts
  // differ.
  EXPECT_TRUE(release_order(version("1.0.0+007"), version("1.0.0+7")) == 0);
  EXPECT_EQ(parse_release_version("vvv1.4.0")->to_string(), "1.4.0");
  EXPECT_FALSE(parse_release_version("V1.4.0").has_value());  // only lower-case "v" is dropped
}

TEST(UpdaterDate, WritesTheCommandTextForm) {
  // The hour loses its leading zero, and the fraction drops trailing zeros but keeps at least one
  // digit: .250 becomes .25 and no fraction becomes .0. Ten fractional digits come out as nine.
  // The offset is kept, not converted to UTC, and gains a seconds part, so +02:00 is shown as
  // +02:00:00.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"2025-07-24T09:30:00Z", "2025-07-24 9:30:00.0 +00:00:00"},
      {"2025-07-24T17:05:30.25+02:00", "2025-07-24 17:05:30.25 +02:00:00"},
      {"2025-07-24T09:05:00Z", "2025-07-24 9:05:00.0 +00:00:00"},
      {"2025-07-24T00:00:01.250+00:00", "2025-07-24 0:00:01.25 +00:00:00"},
      {"2025-07-24T12:00:00.123456789Z", "2025-07-24 12:00:00.123456789 +00:00:00"},
      {"2025-07-24T12:00:00.1234567891Z", "2025-07-24 12:00:00.123456789 +00:00:00"},
      {"2025-07-24T12:00:00-05:30", "2025-07-24 12:00:00.0 -05:30:00"},
      {"2026-01-05t23:59:59z", "2026-01-05 23:59:59.0 +00:00:00"},
      {"2024-02-29T10:00:00+14:00", "2024-02-29 10:00:00.0 +14:00:00"},
  };
  for (const auto& [rfc3339, shown] : cases) {
    auto date = parse_release_date(rfc3339);
    ASSERT_TRUE(date.has_value()) << rfc3339 << ": " << date.error();
    EXPECT_EQ(format_release_date(*date), shown);
  }
}

TEST(UpdaterDate, RefusesWhatIsNotRfc3339) {
  // Each text breaks one rule: a missing time, a missing offset, a space in place of "T", a 29
  // February outside a leap year, month 13, hour 24, minute 60, a dot without digits, a one-digit
  // offset hour, trailing text and a two-digit year.
  for (std::string_view text :
       {"2025-07-24", "2025-07-24T09:30:00", "2025-07-24 09:30:00Z", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
        "2025-07-24T24:00:00Z", "2025-07-24T09:60:00Z", "2025-07-24T09:30:00.Z", "2025-07-24T09:30:00+5:00",
        "2025-07-24T09:30:00Zjunk", "25-07-24T09:30:00Z"}) {
    EXPECT_FALSE(parse_release_date(text).has_value()) << text;
  }
}

// A manifest, the running version and the expected outcome. A non-empty error takes precedence
// over url, so a row with both empty expects success with no release on offer.
struct ChoiceCase {
  const char* name;
  std::string manifest;
  std::string running;
  // Empty url: nothing newer.
  std::string url;
  std::string error;
};

class ReleaseChoices : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ReleaseChoices, PickTheArchiveForThisBuild) {
  auto manifest = read_manifest(GetParam().manifest);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text;
  // The result has two layers: the outer one carries an error, and the inner one is empty when the
  // manifest offers nothing newer. The three branches below tell these outcomes apart.
  auto choice = choose_release(*manifest, version(GetParam().running), kKeys);
  if (!GetParam().error.empty()) {
    ASSERT_FALSE(choice.has_value());
    EXPECT_EQ(choice.error(), GetParam().error);
  } else if (GetParam().url.empty()) {
    ASSERT_TRUE(choice.has_value()) << choice.error();
    EXPECT_FALSE(choice->has_value());
  } else {
    ASSERT_TRUE(choice.has_value()) << choice.error();
    ASSERT_TRUE(choice->has_value());
    EXPECT_EQ((*choice)->url, GetParam().url);
    // The key the archive was taken for, which its signed name must match;
    // the one archive for every platform stands for this build's own.
    const std::map<std::string, std::string> platform_of = {{"https://e.com/app", "linux-x86_64-app"},
                                                            {"https://e.com/plain", "linux-x86_64"},
                                                            {"https://e.com/top", "linux-x86_64"}};
    if (platform_of.contains(GetParam().url)) {
      EXPECT_EQ((*choice)->platform, platform_of.at(GetParam().url));
    }
  }
}

// Offers three archives with distinct urls and signatures, so the result shows which was taken.
// The plain key comes before the "-app" key here, so taking the first match in manifest order
// would fail app_key_first.
const std::string kBoth = R"({"version":"1.1.0","url":"https://e.com/top","signature":"t","platforms":{)"
                          R"("linux-x86_64":{"url":"https://e.com/plain","signature":"p"},)"
                          R"("linux-x86_64-app":{"url":"https://e.com/app","signature":"a"}}})";
// Has an entry for another architecture only and no top-level archive. It is an error for running
// version 1.0.0 but not for 1.1.0, since a manifest that is not newer needs no archive.
const std::string kOther =
    R"({"version":"1.1.0","platforms":{"linux-aarch64":{"url":"https://e.com/arm","signature":"s"}}})";

// The last two rows follow the release order: 1.0.0-beta.1 is below a running 1.0.0 and gives
// nothing, while 1.0.0+2 is above it and is offered.
INSTANTIATE_TEST_SUITE_P(
    Updater, ReleaseChoices,
    ::testing::Values(
        ChoiceCase{"app_key_first", kBoth, "1.0.0", "https://e.com/app", ""},
        ChoiceCase{"plain_key_alone",
                   R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"https://e.com/plain","signature":"p"}}})",
                   "1.0.0", "https://e.com/plain", ""},
        ChoiceCase{"one_archive_for_all", R"({"version":"1.1.0","url":"https://e.com/top","signature":"t"})", "1.0.0",
                   "https://e.com/top", ""},
        ChoiceCase{"no_entry_for_this_build", kOther, "1.0.0", "",
                   "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the "
                   "response `platforms` object"},
        ChoiceCase{"same_version_needs_no_entry", kOther, "1.1.0", "", ""},
        ChoiceCase{"pre_release_of_the_running_version",
                   R"({"version":"1.0.0-beta.1","url":"https://e.com/a","signature":"s"})", "1.0.0", "", ""},
        ChoiceCase{"build_of_the_running_version", R"({"version":"1.0.0+2","url":"https://e.com/a","signature":"s"})",
                   "1.0.0", "https://e.com/a", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdaterAnswer, TheStatusDecidesBeforeTheBody) {
  const auto current = version("1.0.0");
  const std::string url = "https://releases.example.com/latest.json";
  // Fixes the url, the running version and the keys, so the calls below differ only in status and
  // body.
  auto judge = [&](long status, std::string_view body) {
    return judge_manifest_answer(status, body, url, current, kKeys);
  };
  // Status 204 means no update, and the body is not looked at: unreadable text still gives success
  // with nothing on offer.
  auto none = judge(204, "not even json");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  for (long status : {404L, 500L, 301L, 100L}) {
    // The body would be a valid, newer release with status 200, so the refusal can only come from
    // the status.
    auto refused = judge(status, R"({"version":"9.0.0","url":"https://e.com/a","signature":"s"})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Could not fetch a valid release JSON from the remote");
  }
  // A body that is not JSON is reported with the manifest's url in place of the parser's own text.
  EXPECT_EQ(judge(200, "<html>").error(),
            "error decoding response body for url (https://releases.example.com/latest.json)");
  // A success status other than 200 still has its body read, and a mismatch passes on the reader's
  // text unchanged.
  EXPECT_EQ(judge(203, R"({"version":1})").error(), "invalid type: integer `1`, expected a string");
  auto offered = judge(200, kBoth);
  ASSERT_TRUE(offered.has_value() && offered->has_value());
  EXPECT_EQ((*offered)->choice.version, "1.1.0");
  // "a" is the signature of the "-app" entry in kBoth, which shows that the key order also holds
  // on this path.
  EXPECT_EQ((*offered)->choice.signature, "a");
}

TEST(UpdaterPlatform, KeysNameTheArchitecture) {
  EXPECT_EQ(platform_keys("aarch64"), (std::vector<std::string>{"linux-aarch64-app", "linux-aarch64"}));
  // The value depends on the machine running the tests, so only its presence is checked.
  EXPECT_FALSE(machine_architecture().empty());
}

TEST(UpdaterCheck, RefusesBeforeAnyRequest) {
  platform::fake::FakeApp app;
  // No UpdateClient is registered yet, so a bad url is reported ahead of anything that needs one.
  EXPECT_EQ(check(app, "latest.json").error(), "relative URL without a base");
  app.manage(std::make_shared<UpdateClient>(UpdateClient{"key", "/usr/bin/quillory"}));
  // Plain http is refused even for a loopback address. The expected text concerns the protocol,
  // not a failed connection.
  EXPECT_EQ(check(app, "http://127.0.0.1:1/latest.json").error(),
            "The configured updater endpoint must use a secure protocol like `https`.");
  // Never a path like /usr from /usr/bin.
  EXPECT_EQ(check(app, "https://127.0.0.1:1/latest.json").error(), "Failed to determine updater package extract path.");
}

// The bundle holds the offered release when its marker names it (or a newer
// one) and its program runs that version, newer than the running one. A
// marker that cannot be read or names an older version, or a program that
// falls short of its marker, leaves the release to be installed (again).
TEST(UpdaterCheck, TellsWhetherTheBundleAlreadyHoldsTheOfferedRelease) {
  // The cases share one directory and run one after another, so the loop has to clear what the
  // previous case wrote.
  const auto bundle = testing::fresh_test_dir("updater-installed");
  const auto running = version("0.1.4");
  // The marker is the text of the marker file, program is the content of bin/quillory, and
  // installed is the version expected back, or nothing when the release still has to be installed.
  const struct {
    std::string_view marker;  // empty: no marker at all
    std::string program;      // bin/quillory
    std::optional<std::string> installed;
  } cases[] = {
      {"com.quillory.app 0.1.5\nbin\n", testing::program_stating("0.1.5"), "0.1.5"},
      {"com.quillory.app 0.2.0\n", testing::program_stating("0.2.0"), "0.2.0"},
      {"com.quillory.app 0.1.5+2\n", testing::program_stating("0.1.5+2"), "0.1.5+2"},
      {"com.quillory.app 0.1.4\n", testing::program_stating("0.1.4"), std::nullopt},
      {"com.quillory.app 0.1.5-rc.1\n", testing::program_stating("0.1.5-rc.1"), std::nullopt},
      {"com.quillory.app not-a-version\n", testing::program_stating("0.1.5"), std::nullopt},
      {"another.app 0.2.0\n", testing::program_stating("0.2.0"), std::nullopt},
      {"", testing::program_stating("0.1.5"), std::nullopt},
      // Labelled newer than what it runs: nothing to restart into.
      {"com.quillory.app 0.1.5\n", testing::program("before versions"), std::nullopt},
      {"com.quillory.app 0.1.5\n", testing::program_stating("0.1.4"), std::nullopt},
      {"com.quillory.app 0.1.5\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, so this also works on the first pass and
    // after a case without a marker or program.
    std::filesystem::remove(bundle / kBundleMarker);
    std::filesystem::remove_all(bundle / "bin");
    // An empty marker or program leaves its file absent, which differs from writing an empty file.
    if (!c.marker.empty()) testing::write_bytes(bundle / kBundleMarker, c.marker);
    if (!c.program.empty()) testing::write_bytes(bundle / "bin/quillory", c.program);
    // The offered version is 0.1.5 in each case. A marker and program at 0.2.0 return 0.2.0, the
    // version held rather than the one offered, while 0.1.5-rc.1 returns nothing because it sorts
    // below 0.1.5.
    EXPECT_EQ(installed_at_least(bundle, version("0.1.5"), running), c.installed) << c.marker;
  }
  // Reached even after a mismatch, because EXPECT_EQ records the failure and lets the test go on.
  std::filesystem::remove_all(bundle);
}

}  // namespace
}  // namespace quillory::updater
