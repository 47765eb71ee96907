/*
 * Checks how log files are picked, ordered, joined under headers and shortened into one diagnostic
 * text. The directory tests fill a temporary folder with files whose times are set by hand, then
 * compare the listing from log_files or the joined answer from collect_logs. The parameterised
 * tests call keep_tail directly with small limits, and the last two tests drive the same cut
 * through collect_logs at its real limit. Three outcomes are kept apart throughout: a text,
 * success without a text, and an error naming the step that failed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diagnostics.hpp"

namespace quillory::diagnostics {
namespace {

namespace fs = std::filesystem;

using Answer = Result<std::optional<std::string>>;
Answer text(std::string collected) { return std::optional<std::string>(std::move(collected)); }
// Success with nothing to report, which differs from an error and also from an empty string.
const Answer kNull = std::optional<std::string>();

// Gives each test its own folder, named after the process id and the test, so test processes
// running side by side do not share files. The logs sit one level below root_, which leaves room
// for paths outside the log directory.
class LogDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quillory-diag-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left files that would show up in the
    // listing.
    fs::remove_all(root_);
    dir_ = root_ / "logs";
    fs::create_directories(dir_);
  }
  // One test takes away all permissions of dir_; without restoring them first, an ordinary user
  // could not list the folder to delete its contents.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(root_);
  }

  // Writes a file and dates it `seconds` after the epoch (0: the epoch).
  fs::path write(const std::string& name, const std::string& text, long seconds) {
    fs::path path = dir_ / name;
    // The temporary stream is closed at the end of this statement. The date has to be set
    // afterwards, because a later flush would move the modification time to now.
    std::ofstream(path, std::ios::binary) << text;
    date(path, seconds);
    return path;
  }

  static void date(const fs::path& path, long seconds) {
    timeval times[2] = {{seconds, 0}, {seconds, 0}};
    // lutimes changes a symbolic link itself rather than its target, so a link and its target can
    // carry different times.
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
  }

  // Reduces the listing to bare file names in the order log_files gave them. A failed listing is
  // reported as a test failure and yields an empty vector.
  std::vector<std::string> names(const fs::path& directory) {
    auto files = log_files(directory);
    EXPECT_TRUE(files) << files.error().message();
    std::vector<std::string> out;
    if (files) {
      for (const auto& f : *files) out.push_back(f.filename().string());
    }
    return out;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(LogDirectory, NothingToCollectGivesNull) {
  // A directory that does not exist counts as having no logs, not as a failure.
  EXPECT_EQ(collect_logs(root_ / "missing"), kNull);
  EXPECT_EQ(collect_logs(dir_), kNull);
  // One name has the wrong start and the other the wrong ending, so neither is collected.
  write("other.log", "x", 10);
  write("quillory.txt", "x", 10);
  EXPECT_EQ(collect_logs(dir_), kNull);
}

TEST_F(LogDirectory, AnEmptyCurrentFileGivesItsHeaderAlone) {
  write("quillory.log", "", 100);
  EXPECT_EQ(collect_logs(dir_), text("\n--- quillory.log ---\n"));
}

TEST_F(LogDirectory, JoinsTheFilesOldestFirstUnderTheirHeaders) {
  // Written newest first, so the expected order can come neither from the order of creation nor
  // from putting the undated name first.
  write("quillory.log", "current\n", 300);
  write("quillory_2026-01-02_10-00-00.log", "newer dated\n", 200);
  write("quillory_2026-01-01_10-00-00.log", "older dated\n", 100);

  EXPECT_EQ(collect_logs(dir_), text("\n--- quillory_2026-01-01_10-00-00.log ---\nolder dated\n"
                                     "\n--- quillory_2026-01-02_10-00-00.log ---\nnewer dated\n"
                                     "\n--- quillory.log ---\ncurrent\n"));
}

TEST_F(LogDirectory, PicksOnlyMatchingRegularFilesAndFollowsLinks) {
  write("quillory.log", "", 500);
  write("Quillory.log", "", 100);
  write("quillory.log.1", "", 100);
  write("quillory.LOG", "", 100);
  // The byte FF is not valid UTF-8, so this name is passed over although its start and ending both
  // fit.
  write("quillory\xFF.log", "", 100);
  fs::create_directory(dir_ / "quillory-dir.log");
  write("target.txt", "linked", 100);
  fs::create_symlink(dir_ / "target.txt", dir_ / "quillory-link.log");
  date(dir_ / "quillory-link.log", 400);  // the link's own time orders it
  // If the target's time counted, 900 would put the link after quillory.log at 500; with its own
  // time of 400 it comes first.
  date(dir_ / "target.txt", 900);
  // A link that leads nowhere is skipped and does not make the collection fail.
  fs::create_symlink(dir_ / "nowhere", dir_ / "quillory-dangling.log");

  EXPECT_EQ(names(dir_), (std::vector<std::string>{"quillory-link.log", "quillory.log"}));
  // "linked" has no line feed of its own, so the one that opens the next header ends its line and
  // no blank line appears.
  EXPECT_EQ(collect_logs(dir_), text("\n--- quillory-link.log ---\nlinked\n--- quillory.log ---\n"));
}

TEST_F(LogDirectory, EqualTimesKeepTheListingOrderAndTheEpochComesFirst) {
  write("quillory_b.log", "", 50);
  write("quillory_a.log", "", 50);
  write("quillory_epoch.log", "", 0);
  write("quillory.log", "", 60);

  auto listed = names(dir_);
  // Stops here on a wrong count, since the elements at 1 and 2 are read below.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed.front(), "quillory_epoch.log");
  EXPECT_EQ(listed.back(), "quillory.log");
  // The two files of equal time keep whatever order the directory gave them.
  std::vector<std::string> raw;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string n = entry.path().filename().string();
    if (n == "quillory_a.log" || n == "quillory_b.log") raw.push_back(n);
  }
  EXPECT_EQ((std::vector<std::string>{listed[1], listed[2]}), raw);
}

TEST_F(LogDirectory, InvalidUtf8IsReplaced) {
  // The lone FF and the cut-off pair E2 82 become one replacement character each, and the valid
  // four-byte character stays. ED A0 80 encodes a surrogate, which UTF-8 forbids, and gives three
  // replacements, one per byte.
  write("quillory.log", std::string("ok \xFF \xE2\x82 \xF0\x9F\x98\x80 \xED\xA0\x80 end"), 10);
  EXPECT_EQ(collect_logs(dir_), text("\n--- quillory.log ---\nok \xEF\xBF\xBD \xEF\xBF\xBD "
                                     "\xF0\x9F\x98\x80 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"));
}

TEST_F(LogDirectory, FailuresNameWhatFailed) {
  // The directory argument may itself be an error; it comes back with the failed step put in
  // front.
  EXPECT_EQ(collect_logs(fail("unknown path")), fail("resolve log directory: unknown path"));

  if (::geteuid() != 0) {  // root reads through any permission
    write("quillory.log", "x", 10);
    // This file is older and readable, so it would come first, yet its text is not returned once
    // the next file fails.
    write("quillory_1.log", "y", 5);
    ::chmod((dir_ / "quillory.log").c_str(), 0);
    EXPECT_EQ(collect_logs(dir_), fail("read quillory.log: Permission denied"));
    ::chmod(dir_.c_str(), 0);
    EXPECT_EQ(collect_logs(dir_), fail("read log directory: Permission denied"));
  }

  fs::path file = root_ / "not-a-dir";
  std::ofstream(file) << "x";
  EXPECT_EQ(collect_logs(file), fail("read log directory: Not a directory"));
}

TEST_F(LogDirectory, OneUnreadableFileFailsTheWholeCollection) {
  // Listed as a regular file, yet reading it fails, whoever runs the test.
  write("quillory.log", "fine", 30);
  write("quillory_1.log", "fine too", 10);
  // Reading this file starts at address 0 of the process, which is not mapped, so the kernel
  // answers with an input/output error even for root.
  fs::create_symlink("/proc/self/mem", dir_ / "quillory_2.log");
  // Time 20 places the bad file between the readable ones at 10 and 30, so a good file on either
  // side cannot rescue the answer.
  date(dir_ / "quillory_2.log", 20);

  EXPECT_EQ(collect_logs(dir_), fail("read quillory_2.log: Input/output error"));
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// One case for keep_tail: `limit` is the largest number of bytes to keep and `kept` is the
// expected rest. `name` becomes part of the test name, so it may hold just letters, digits and
// underscores.
struct Cut {
  const char* name;
  std::string text;
  std::size_t limit;
  std::string kept;
};

class TailCut : public ::testing::TestWithParam<Cut> {};

// The cut starts at size minus limit and moves forward, so the result may be shorter than the
// limit but not longer. "ab\ncd\nef" has 8 bytes; with limit 7 the cut is at 1, the next line feed
// is at 2, and the text from 3 on, "cd\nef", is kept.
TEST_P(TailCut, KeepsTheEndFromALineStart) { EXPECT_EQ(keep_tail(GetParam().text, GetParam().limit), GetParam().kept); }

const std::string kEuro = "\xE2\x82\xAC";  // three bytes

INSTANTIATE_TEST_SUITE_P(
    Diagnostics, TailCut,
    ::testing::Values(Cut{"at_the_limit_whole", "ab\ncd", 5, "ab\ncd"},
                      Cut{"one_over_cuts_after_the_line_feed", "ab\ncd\nef", 7, "cd\nef"},
                      Cut{"cut_on_a_line_feed_starts_right_after_it", "abc\ndef", 4, "def"},
                      Cut{"no_line_feed_after_the_cut_keeps_the_middle_of_a_line", "abcdef", 4, "cdef"},
                      // cut = 2, inside the euro sign: moves to its end, then past the line feed
                      Cut{"inside_a_character_then_past_the_line_feed", "a" + kEuro + "x\nyz", 6, "yz"},
                      // cut inside the euro sign and no line feed later: starts at the next character
                      Cut{"inside_a_character_without_a_line_feed", "a" + kEuro + "xyz", 5, "xyz"},
                      Cut{"on_a_character_start_is_kept", kEuro + kEuro + "q", 4, kEuro + "q"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogDirectory, TheAnswerKeepsTheLast200000BytesFromALineStart) {
  // Header "\n--- quillory.log ---\n" is 21 bytes; the body makes 200000 in all.
  std::string header = "\n--- quillory.log ---\n";
  // The length of the b run is worked out from header.size(), so header and body together land
  // exactly on the limit and nothing may be cut.
  std::string body = repeat('a', 99) + "\n" + repeat('b', 200000 - header.size() - 100);
  write("quillory.log", body, 10);
  auto whole = collect_logs(dir_);
  // The first check is for an error, the second for an answer without text; both must pass before
  // the double dereference below.
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(whole->value().size(), 200000u);
  EXPECT_EQ(**whole, header + body);

  // One byte more: the cut falls in the header, whose line goes with it.
  write("quillory.log", body + "c", 10);
  // The total is now 200001, so the cut is at 1, just past the header's opening line feed. The
  // next line feed closes the header, and the body remains whole.
  auto cut = collect_logs(dir_);
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ(**cut, body + "c");
}

TEST_F(LogDirectory, ACutThroughAMultiByteCharacterWithNoLineFeedAfterIt) {
  // 21 header bytes, 5 ASCII bytes and 66667 three-byte characters make
  // 200027 bytes: the cut (27) falls on the second byte of the first
  // character, moves to the start of the next one, and finds no line feed.
  const std::string euro = "\xE2\x82\xAC";
  std::string body = repeat('x', 5);
  for (int i = 0; i < 66667; ++i) body += euro;
  write("quillory.log", body, 10);

  std::string expected;
  // One character fewer than was written, as the first one was cut through. The result is 199998
  // bytes, two below the limit, because a character is not split to fill it.
  for (int i = 0; i < 66666; ++i) expected += euro;
  EXPECT_EQ(collect_logs(dir_), text(expected));
}

}  // namespace
}  // namespace quillory::diagnostics
