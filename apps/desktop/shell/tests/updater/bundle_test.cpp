// What a release's marker and file list may say, and the refusals that
// name what is wrong with them rather than blaming the user's folder.

#include "updater/bundle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillory::updater {
namespace {

TEST(UpdaterBundleLists, ListsWithWindowsLineEndsOrLibrariesInThemNameTheRealCause) {
  const std::string crlf =
      "the bundle's .quillory-files ends its lines with CR LF (as Windows writes text); a release lists one path a "
      "line, each ending in LF alone";
  const struct {
    std::string_view what;
    std::string_view list;
    std::string expected;
  } cases[] = {
      {"CR LF line ends", "bin\r\nbin/quillory\r\n", crlf},
      {"one CR LF line among LF ones", "bin\nbin/quillory\r\nshare\n", crlf},
      {"a library named", "bin\nlib\nlib/libfmt.so.9\n",
       "the bundle's .quillory-files lists lib/libfmt.so.9, but a release lists lib alone, never what is in it"},
      {"a folder under lib named", "lib\nlib/gio/modules\n",
       "the bundle's .quillory-files lists lib/gio/modules, but a release lists lib alone, never what is in it"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bundle_file_list(c.list);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error(), c.expected) << c.what;
  }
  // What scripts/package writes still reads, lib alone and "library" aside.
  auto fine = parse_bundle_file_list("bin\nbin/quillory\nlib\nlibrary/x\nshare\n");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->size(), 5u);

  auto marker = parse_bundle_marker("com.quillory.app 1.2.3\r\nbin\r\n");
  ASSERT_FALSE(marker);
  EXPECT_EQ(
      marker.error(),
      "the bundle's .quillory-bundle ends its lines with CR LF (as Windows writes text); a release lists one path "
      "a line, each ending in LF alone");
}

}  // namespace
}  // namespace quillory::updater
