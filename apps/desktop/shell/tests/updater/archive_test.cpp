// Unpacking release archives from memory: layout, modes and times of a good
// archive, and every hostile entry refused with nothing written outside.

#include "updater/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"
#include "updater/support.hpp"

namespace quillory::updater {
namespace {

namespace fs = std::filesystem;
using testing::TarGz;

class UpdaterArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_test_dir("updater-archive");
    into_ = dir_ / "extract";
    fs::create_directory(into_);
  }
  void TearDown() override { (void)remove_tree(dir_); }

  Status unpack(const TarGz& tar) {
    const auto bytes = tar.bytes();
    return unpack_archive(bytes, into_);
  }

  fs::path dir_;
  fs::path into_;
};

TEST_F(UpdaterArchive, DropsTheTopLevelDirectoryAndAppliesModesAndTimes) {
  TarGz tar;
  tar.dir("whatever-name/", 0750)
      .dir("whatever-name/bin/", 0555)
      .file("whatever-name/bin/quillory", "#!/bin/sh\n", 0755)
      .file("whatever-name/share/doc/notes.txt", "notes", 0600)  // parents not listed
      .file("whatever-name/bin/setuid", "x", 04755)
      .file("whatever-name/share/open.txt", "x", 0777)
      .dir("whatever-name/open/", 0777)
      .symlink("whatever-name/lib/current", "../bin/quillory")
      .symlink("whatever-name/here", ".");
  ASSERT_TRUE(unpack(tar));

  EXPECT_EQ(testing::read_bytes(into_ / "bin/quillory"), "#!/bin/sh\n");
  EXPECT_EQ(testing::read_bytes(into_ / "share/doc/notes.txt"), "notes");
  EXPECT_EQ(fs::read_symlink(into_ / "lib/current"), "../bin/quillory");
  EXPECT_EQ(testing::read_bytes(into_ / "lib/current"), "#!/bin/sh\n");
  struct stat info {};
  const std::vector<std::pair<fs::path, unsigned>> modes = {
      // The root is for everyone to enter, whatever its entry says.
      {into_, 0755},
      {into_ / "bin", 0555},
      {into_ / "bin/quillory", 0755},
      {into_ / "share/doc/notes.txt", 0600},
      // No set-ID bit, and nothing others may change, whatever the archive says.
      {into_ / "bin/setuid", 0755},
      {into_ / "share/open.txt", 0755},
      {into_ / "open", 0755}};
  for (const auto& [path, mode] : modes) {
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 07777, mode) << path;
    EXPECT_EQ(info.st_mtim.tv_sec, TarGz::kMtime) << path;
  }
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"extract"});
}

// The extraction directory is made owner-only; an archive that leaves out
// its top-level entry, or gives it fewer rights, must not leave it so.
TEST_F(UpdaterArchive, TheRootIsOpenToEveryoneWhateverTheArchiveHolds) {
  const struct {
    std::string_view what;
    TarGz tar;
  } cases[] = {
      {"no top-level entry", TarGz().dir("b/bin/").file("b/bin/quillory", "x", 0755)},
      {"an owner-only top-level entry", TarGz().dir("b/", 0700).file("b/bin/quillory", "x", 0755)},
  };
  for (const auto& c : cases) {
    fs::create_directory(into_);
    ::chmod(into_.c_str(), 0700);
    ASSERT_TRUE(unpack(c.tar)) << c.what;
    struct stat info {};
    ASSERT_EQ(::stat(into_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << c.what;
    fs::remove_all(into_);
  }
}

TEST_F(UpdaterArchive, ReadsOneFileBelowTheTopWithoutUnpacking) {
  TarGz tar;
  tar.dir("b/").file("b/sub/.marker", "deeper").file("b/.marker", "first").file("b/.marker", "second");
  const auto bytes = tar.bytes();
  EXPECT_EQ(read_top_level_file(bytes, ".marker", 100).value(), std::optional<std::string>("first"));
  EXPECT_EQ(read_top_level_file(bytes, ".other", 100).value(), std::nullopt);
  EXPECT_EQ(read_top_level_file(bytes, ".marker", 4).error(), "archive entry `b/.marker` is larger than 4 bytes");
  EXPECT_TRUE(testing::names_in(into_).empty());
}

TEST_F(UpdaterArchive, RefusesHostileEntriesAndRemovesTheExtractionDirectory) {
  const struct {
    std::string_view what;
    TarGz tar;
    std::string expected;
  } cases[] = {
      {"parent-directory entry", TarGz().dir("b/").file("b/../../evil", "x"),
       "archive entry `b/../../evil` has a parent-directory component"},
      {"absolute path", TarGz().dir("b/").file((dir_ / "evil").string(), "x"),
       "archive entry `" + (dir_ / "evil").string() + "` has an absolute path"},
      {"link escaping upwards", TarGz().dir("b/").symlink("b/link", "../evil"),
       "archive entry `b/link` is a symbolic link pointing outside the extraction directory"},
      {"absolute link", TarGz().dir("b/").symlink("b/link", dir_.string()),
       "archive entry `b/link` is a symbolic link pointing outside the extraction directory"},
      {"link one directory deep escaping through ..",
       TarGz().dir("b/").dir("b/sub/").symlink("b/sub/link", "../../evil"),
       "archive entry `b/sub/link` is a symbolic link pointing outside the extraction directory"},
      {"link leaving through another link", TarGz().dir("b/").symlink("b/up", ".").symlink("b/link", "up/../../evil"),
       "archive entry `b/link` is a symbolic link pointing outside the extraction directory"},
      {"file written through a link", TarGz().dir("b/").dir("b/sub/").symlink("b/link", "sub").file("b/link/x", "x"),
       "archive entry `b/link/x` would be written through a symbolic link"},
      {"file replacing a link", TarGz().dir("b/").file("b/t", "t").symlink("b/link", "t").file("b/link", "x"),
       "archive entry `b/link` would be written through a symbolic link"},
      {"hard link", TarGz().dir("b/").file("b/t", "t").hardlink("b/hard", "b/t"),
       "archive entry `b/hard` is a hard link"},
      {"fifo", TarGz().dir("b/").special("b/fifo", AE_IFIFO),
       "archive entry `b/fifo` is not a directory, regular file or symbolic link"},
      {"device", TarGz().dir("b/").special("b/dev", AE_IFCHR),
       "archive entry `b/dev` is not a directory, regular file or symbolic link"},
      {"top-level file", TarGz().file("lonely", "x"),
       "archive entry `lonely` stands for the top-level directory but is not a directory"},
  };
  for (const auto& c : cases) {
    fs::create_directory(into_);
    auto result = unpack(c.tar);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(into_))) << c.what;
    EXPECT_TRUE(testing::names_in(dir_).empty()) << c.what;
  }
}

TEST_F(UpdaterArchive, HandsEveryEntryToTheOwnerItIsGiven) {
  ::chmod(dir_.c_str(), 02755);  // a set-group-ID parent hands its group down
  TarGz tar;
  tar.dir("b/").file("b/deep/down/file", "x").symlink("b/link", "deep");
  ASSERT_TRUE(unpack_archive(tar.bytes(), into_, Owner{65534, 65533}));
  std::vector<fs::path> entries{into_};
  for (const auto& entry : fs::recursive_directory_iterator(into_)) entries.push_back(entry.path());
  EXPECT_EQ(entries.size(), 5u);
  for (const auto& path : entries) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, 65534u) << path;
    EXPECT_EQ(info.st_gid, 65533u) << path;
  }
}

TEST_F(UpdaterArchive, ReportsDamagedArchives) {
  // Incompressible content, so that half the archive ends inside it.
  std::string noise(64 * 1024, '\0');
  std::uint32_t seed = 7;
  for (auto& c : noise) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  auto bytes = testing::release_archive(noise).bytes();
  const std::vector<std::pair<std::string_view, std::vector<unsigned char>>> cases = {
      {"not an archive", std::vector<unsigned char>(100, 'x')},
      {"cut short", std::vector<unsigned char>(bytes.begin(), bytes.begin() + bytes.size() / 2)},
      {"empty", {}},
  };
  for (const auto& [what, archive] : cases) {
    fs::create_directory(into_);
    auto result = unpack_archive(archive, into_);
    ASSERT_FALSE(result) << what;
    EXPECT_FALSE(result.error().empty()) << what;
    EXPECT_FALSE(fs::exists(into_)) << what;
  }
}

TEST(UpdaterFileErrors, ReadLikeTheSystemsWithTheirCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace quillory::updater
