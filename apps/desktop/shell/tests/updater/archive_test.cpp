// Unpacking release archives from memory: layout, modes and times of a good
// archive, and every hostile entry refused with nothing written outside.

#include "updater/archive.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"
#include "tests/support/test_support.hpp"
#include "tests/updater/support.hpp"

namespace quillory::updater {
namespace {

namespace fs = std::filesystem;
using testing::TarGz;

// Builds archives in memory, unpacks them into extract/ below the test's own directory and
// inspects the file system, so that both the unpacked tree and anything left beside it are seen.
// After a refusal the tests expect an error and no extraction directory. The second fixture covers
// remove_tree, run in a forked child that has given up root, since permission bits do not hold
// root back. Handing files to another user and switching to that user both need root, so those
// tests depend on running with it.
class UpdaterArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_test_dir("updater-archive");
    into_ = dir_ / "extract";
    fs::create_directory(into_);
  }
  // Tests can leave directories without write permission, such as bin at 0555, which remove_tree
  // is made to get through.
  void TearDown() override { (void)remove_tree(dir_); }

  // Uses the form that names no owner; the ownership test calls unpack_archive itself.
  Status unpack(const TarGz& tar) {
    const auto bytes = tar.bytes();
    return unpack_archive(bytes, into_);
  }

  fs::path dir_;
  fs::path into_;
};

TEST_F(UpdaterArchive, DropsTheTopLevelDirectoryAndAppliesModesAndTimes) {
  TarGz tar;
  // The first path component is dropped, so whatever-name/bin/quillory lands at
  // extract/bin/quillory. The bin directory is listed as read-only before its files: applying 0555
  // at once would keep an unprivileged user from adding them. The link in lib goes up one level
  // and down into bin, and "." is the root itself, so both stay inside and are accepted.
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
  // Where the archive asks for more than 0755 the extra bits go: 04755 loses the set-ID bit and
  // 0777 loses write for group and others. Narrower modes such as 0600 and 0555 stay as given.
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
    // The mask 07777 below keeps the set-ID and sticky bits in the comparison, so one left behind
    // would fail the test.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 07777, mode) << path;
    // Adding an entry to a directory changes its time, so this holds for bin and the root only if
    // their times are set after their contents are written.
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
    // Does nothing on the first pass, where SetUp has made the directory, and makes a new one
    // after the removal at the end of a pass.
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
  // The deeper marker comes first and must be passed over, since only a file directly below the
  // top counts. Of the two entries with the same name the earlier one wins.
  tar.dir("b/").file("b/sub/.marker", "deeper").file("b/.marker", "first").file("b/.marker", "second");
  const auto bytes = tar.bytes();
  EXPECT_EQ(read_top_level_file(bytes, ".marker", 100).value(), std::optional<std::string>("first"));
  // A missing file is a success without a value, not an error.
  EXPECT_EQ(read_top_level_file(bytes, ".other", 100).value(), std::nullopt);
  // The content "first" has 5 bytes, one more than the limit of 4.
  EXPECT_EQ(read_top_level_file(bytes, ".marker", 4).error(), "archive entry `b/.marker` is larger than 4 bytes");
  EXPECT_TRUE(testing::names_in(into_).empty());
}

TEST_F(UpdaterArchive, RefusesHostileEntriesAndRemovesTheExtractionDirectory) {
  // Links are judged by where they lead. From b/sub, "../../evil" uses one step to reach the root
  // and the second to leave it. In "up/../../evil", up is the root itself, so the steps after it
  // leave as well. The absolute path and the link "../evil" aim at a name beside extract/, where
  // the listing of dir_ would show a stray file.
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
    // A refusal removes the directory, so each pass after the first needs a new one; on the first
    // pass this changes nothing.
    fs::create_directory(into_);
    auto result = unpack(c.tar);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    // symlink_status does not follow links, so even a dangling link left under this name would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(into_))) << c.what;
    EXPECT_TRUE(testing::names_in(dir_).empty()) << c.what;
  }
}

TEST_F(UpdaterArchive, HandsEveryEntryToTheOwnerItIsGiven) {
  ::chmod(dir_.c_str(), 02755);  // a set-group-ID parent hands its group down
  TarGz tar;
  tar.dir("b/").file("b/deep/down/file", "x").symlink("b/link", "deep");
  // User and group differ, so that swapping the two would show.
  ASSERT_TRUE(unpack_archive(tar.bytes(), into_, Owner{65534, 65533}));
  // The iterator does not yield the directory it starts from, so the root is added by hand.
  std::vector<fs::path> entries{into_};
  for (const auto& entry : fs::recursive_directory_iterator(into_)) entries.push_back(entry.path());
  // The root, deep, deep/down, deep/down/file and link. The two parents were never listed in the
  // archive, yet need the owner too. The iterator does not enter the link, so nothing is counted
  // twice.
  EXPECT_EQ(entries.size(), 5u);
  for (const auto& path : entries) {
    struct stat info {};
    // lstat looks at the link itself; stat would report the owner of what it points to.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, 65534u) << path;
    EXPECT_EQ(info.st_gid, 65533u) << path;
  }
}

TEST_F(UpdaterArchive, ReportsDamagedArchives) {
  // Incompressible content, so that half the archive ends inside it.
  std::string noise(64 * 1024, '\0');
  std::uint32_t seed = 7;
  // A fixed seed makes the same noise on every run. The unsigned product wraps round, and the top
  // 8 bits of each state become one byte.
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
    // Only that there is a text is checked, not its wording.
    EXPECT_FALSE(result.error().empty()) << what;
    EXPECT_FALSE(fs::exists(into_)) << what;
  }
}

TEST(UpdaterFileErrors, ReadLikeTheSystemsWithTheirCode) {
  // On Linux ENOENT is 2 and EACCES is 13, so the number in brackets is the errno value.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

// Removal: the trees an installation leaves (read-only directories
// included) go, and nothing a link names is ever removed or changed, not
// even when a link takes a directory's place in the middle of the removal.
class UpdaterRemoval : public ::testing::Test {
 protected:
  // Serves as both user and group id.
  static constexpr uid_t kNobody = 65534;

  void SetUp() override {
    dir_ = testing::fresh_test_dir("updater-removal");
    // Removing a name needs write permission on its parent, so the trees sit in home/, which is
    // handed over, while dir_ keeps its owner.
    home_ = dir_ / "home";
    fs::create_directory(home_);
  }
  void TearDown() override { (void)remove_tree(dir_); }

  // Hands everything below home/ to nobody, whose removal the tests run.
  void give_to_nobody() {
    ::chown(home_.c_str(), kNobody, kNobody);
    // Neither the iterator nor lchown follows links, so a link's target changes owner only if it
    // lies below home/ itself.
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      ::lchown(entry.path().c_str(), kNobody, kNobody);
    }
  }

  // Starts remove_tree(path) in a child process running as nobody.
  static pid_t remove_as_nobody(const fs::path& path) {
    const pid_t child = ::fork();
    // The group is changed first, because after setuid the process may no longer change it. The
    // child leaves through _exit so that it runs none of the test program's cleanup. It ends with
    // 0 for removed, 1 for failed and 99 if it could not switch user.
    if (child == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
      ::_exit(remove_tree(path) ? 0 : 1);
    }
    return child;
  }

  // A child ended by a signal gives -1, which cannot be mistaken for 0, 1 or 99.
  static int exit_status(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  fs::path home_;
};

TEST_F(UpdaterRemoval, RemovesReadOnlyDirectoriesAndNeverWhatALinkNames) {
  const fs::path tree = home_ / "tree";
  const fs::path outside = home_ / "outside";
  testing::write_bytes(tree / "bin/quillory", "x", fs::perms(0755));
  testing::write_bytes(tree / "locked/inner/file", "x");
  testing::write_bytes(outside / "file", "keep", fs::perms(0400));
  fs::create_directory_symlink(outside, tree / "to-outside");
  fs::create_symlink(outside / "file", tree / "locked/to-file");
  fs::create_directory_symlink(outside, home_ / "link");
  give_to_nobody();
  fs::permissions(outside, fs::perms(0500));
  // Without write permission no name can be taken out of a directory, so the removal has to change
  // modes on its way down.
  for (const auto& locked : {tree / "locked/inner", tree / "locked", tree / "bin"}) {
    fs::permissions(locked, fs::perms(0500));
  }
  fs::permissions(tree / "locked/inner", fs::perms(0));  // not even for its owner to read
  const auto kept = testing::snapshot(outside);

  EXPECT_EQ(exit_status(remove_as_nobody(tree)), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  // A link given as the path goes itself.
  EXPECT_EQ(exit_status(remove_as_nobody(home_ / "link")), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "link")));
  EXPECT_EQ(testing::snapshot(outside), kept);
  // A removal that followed a link would make this directory writable before emptying it, so the
  // mode is checked as well as the contents.
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0500));
  // A path that does not exist counts as removed.
  EXPECT_TRUE(remove_tree(home_ / "nothing-there"));
}

TEST_F(UpdaterRemoval, ALinkPutInADirectorysPlaceMeanwhileIsNeverFollowed) {
  // A directory its owner may not write to, whose entries therefore go only
  // once it is made writable, and beside it a decoy of the same shape.
  constexpr int kEntries = 500;
  const fs::path tree = home_ / "tree";
  const fs::path inner = tree / "inner";
  const fs::path decoy = home_ / "decoy";
  // The decoy gets the same names, so a removal that looked entries up by path after the swap
  // would find them there. More entries keep the removal inside the directory for longer.
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = "d" + std::to_string(i);
    fs::create_directories(inner / name);
    fs::create_directories(decoy / name);
  }
  give_to_nobody();
  // The decoy itself stays writable and belongs to nobody, so following the link really could
  // delete these directories.
  for (int i = 0; i < kEntries; ++i) fs::permissions(decoy / ("d" + std::to_string(i)), fs::perms(0500));
  fs::permissions(inner, fs::perms(0555));
  const auto decoy_before = testing::snapshot(decoy);

  // The moment the removal changes the directory's mode, it is swapped for
  // a link to the decoy.
  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  // Added after the test's own mode change, which would raise the event too, and before the fork,
  // so that the removal's change cannot be missed.
  ASSERT_GE(::inotify_add_watch(watch.get(), inner.c_str(), IN_ATTRIB), 0);
  const pid_t child = remove_as_nobody(tree);
  ASSERT_GT(child, 0);
  bool swapped = false;
  int status = -1;
  for (;;) {
    pollfd ready{watch.get(), POLLIN, 0};
    // Waits at most 20 ms, so that the child's end is noticed even if no event comes. The event is
    // never read, as the flag stops further polling after the first.
    if (!swapped && ::poll(&ready, 1, 20) > 0) {
      // The real directory stays in the tree under another name, while its old name now leads to
      // the decoy.
      fs::rename(inner, tree / "moved");
      fs::create_directory_symlink(decoy, inner);
      swapped = true;
    }
    int raw = 0;
    // With WNOHANG this returns 0 while the child is still running, and the loop goes round again.
    if (::waitpid(child, &raw, WNOHANG) == child) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      break;
    }
  }
  // Without the swap the checks below would pass and prove nothing.
  ASSERT_TRUE(swapped) << "the removal never changed the directory's mode";
  // Whether the removal calls itself successful after the swap is left open; only a failure to
  // switch user counts here.
  EXPECT_NE(status, 99) << "the child could not become nobody";
  EXPECT_EQ(testing::snapshot(decoy), decoy_before);
  EXPECT_TRUE(fs::is_symlink(inner));
}

}  // namespace
}  // namespace quillory::updater
