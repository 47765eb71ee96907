/*
 * Exercises the file log through real files: rotation by size, pruning of dated files, filtering
 * by target and level, and the decoding of records sent by pages. The tests that touch the disk
 * share a fixture that gives each test its own directory and closes the log afterwards, since the
 * logger is process-wide state reached through free functions. Such a test opens the log, writes
 * records and reads the file back while the log is still open, so it relies on a record being in
 * the file by the time the logging call returns. The filter, environment and decoding tests are
 * plain tables that need no open log.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log_facility.hpp"
#include "tests/support/test_support.hpp"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using quillory::testing::ScopedEnv;

// 256 * 1024 bytes. The rotation tests hold only while this equals the limit the logger itself
// applies.
constexpr std::uintmax_t kLimit = 262144;

// Binary mode keeps the bytes as they were written. A file that cannot be opened reads as an empty
// string, so a check that some text is absent would also pass on a missing file; pair it with one
// for text that must be present.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the running test, so tests do not see each other's files.
    // Clearing it first removes what an aborted run left behind, which would otherwise count as
    // old logs.
    dir_ = fs::path(::testing::TempDir()) /
           ("qy-log-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Closed before the directory is deleted, so that the next test starts with no log open; the
    // test of records dropped before init depends on that.
    log::shutdown();
    fs::remove_all(dir_);
  }
  log::Config config(bool debug = false) const {
    log::Config c;
    c.directory = dir_;
    c.console = false;
    c.debug = debug;
    return c;
  }
  fs::path current() const { return dir_ / "quillory.log"; }
  // Directory order is unspecified, hence the sort. It goes by name as text, not by age: a suffix
  // _10 comes before _2. The underscore in the prefix keeps the current file out of the result.
  std::vector<fs::path> dated() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      auto name = entry.path().filename().string();
      if (name.starts_with("quillory_") && name.ends_with(".log")) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// Sequence numbers of "rec <n> " lines in a file.
std::vector<int> sequence_numbers(const fs::path& path) {
  std::vector<int> out;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    // For a line holding "rec 12 xxx" the text from at + 4 is "12 xxx", and stoi stops at the
    // space, giving 12. Lines without the marker are skipped.
    auto at = line.find("rec ");
    if (at != std::string::npos) out.push_back(std::stoi(line.substr(at + 4)));
  }
  return out;
}

TEST(LogFilter, PassesOnlyShellAndPageTargets) {
  struct Case {
    std::string_view target;
    bool passes;
  };
  // The passing targets start with one of two prefixes, compared with case. "quillory_desk" stops
  // short of the prefix, and "x_quillory_desktop" has it in the wrong place.
  const Case cases[] = {
      {"quillory_desktop", true},
      {"quillory_desktop_lib", true},
      {"quillory_desktop_lib::capture", true},
      {"quillory_desktop::activity", true},
      {"webview", true},
      {"webview:popup.tsx:12:4", true},
      {"", false},
      {"quillory", false},
      {"quillory_desk", false},
      {"Quillory_desktop", false},
      {"WebView", false},
      {"web", false},
      {"gtk", false},
      {"hyper::client", false},
      {"x_quillory_desktop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(log::log_filter(c.target), c.passes) << c.target;
}

TEST(LogDebugEnv, AnyValidTextTurnsDebugOn) {
  struct Case {
    std::optional<std::string> value;
    bool debug;
  };
  // Unset and set to empty differ: only the first leaves debug off. Bytes that are not valid UTF-8
  // count as no value. The accented word is split into two literals because the "b" after \xa9
  // would otherwise be read as a further hex digit.
  const Case cases[] = {
      {std::nullopt, false},
      {"", true},
      {"1", true},
      {"0", true},  // any value, even one that reads as "off"
      {"d\xc3\xa9"
       "bogue",
       true},
      {"\xff", false},
      {"abc\x80", false},
      {"\xc0\x80", false},          // overlong NUL
      {"\xed\xa0\x80", false},      // surrogate half
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // truncated sequence
  };
  for (const auto& c : cases) {
    ScopedEnv env("QY_DEBUG", c.value);
    EXPECT_EQ(log::debug_env(), c.debug) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

TEST_F(LogTest, RotatesBeforePassingTheLimitAndKeepsTwoDatedFiles) {
  ASSERT_TRUE(log::init(config()));
  // Even without the line prefix, 9000 records of this padding come to about 1.6 million bytes,
  // over six times the limit. That forces enough rotations for old files to be pruned as well.
  const std::string padding(170, 'x');
  int last = 0;
  std::uintmax_t longest = 0;
  for (int n = 1; n <= 9000; ++n) {
    log::info("quillory_desktop_lib::test", "rec {} {}", n, padding);
    last = n;
    // Checked after every record, because a file that passes the limit only briefly would be
    // missed at the end. A size of exactly the limit is allowed.
    auto size = fs::file_size(current());
    ASSERT_LE(size, kLimit) << "after record " << n;
    // An upper estimate of one line: 170 bytes of padding plus 200 for everything else, so 370. A
    // rotated file must therefore hold more than 262144 - 370 = 261774 bytes.
    longest = std::max<std::uintmax_t>(longest, 200 + padding.size());
  }

  auto files = dated();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    auto size = fs::file_size(file);
    EXPECT_LE(size, kLimit) << file;
    // It was only rotated because the next record would not fit.
    EXPECT_GT(size + longest, kLimit) << file;
  }

  // The two kept files are the newest: with the current file they hold an
  // unbroken run of records up to the last one.
  std::vector<int> kept;
  std::vector<std::vector<int>> per_file;
  for (const auto& file : files) per_file.push_back(sequence_numbers(file));
  // Vectors compare by their first element, so this orders the files by their first record number.
  // The name order from dated() would be wrong once several rotations share a second and differ
  // only in suffix.
  std::sort(per_file.begin(), per_file.end());
  for (const auto& numbers : per_file) kept.insert(kept.end(), numbers.begin(), numbers.end());
  auto now = sequence_numbers(current());
  kept.insert(kept.end(), now.begin(), now.end());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), last);
  // The run is checked across file boundaries too, so a record lost or written twice during a
  // rotation shows up here.
  for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << "gap at " << i;
  EXPECT_GT(kept.front(), 1);  // older records were rotated out
}

TEST_F(LogTest, PrunesOlderDatedFilesByTimeThenSuffixAndLeavesOthers) {
  // By age the four well-formed names run 2000-12-31, then 2001-01-01 with no suffix, _2 and _10.
  // The last two survive. The names without a valid stamp are neither counted nor deleted.
  const char* seeded[] = {
      "quillory_2001-01-01_00-00-00.log",
      "quillory_2001-01-01_00-00-00_2.log",
      "quillory_2001-01-01_00-00-00_10.log",  // newer than _2 although it sorts first as text
      "quillory_2000-12-31_23-59-59.log",
      "quillory-notes.log",
      "quillory_bad-stamp.log",
      "other.txt",
  };
  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const char* name : seeded) {
    std::ofstream(dir_ / name) << "old\n";
    fs::last_write_time(dir_ / name, written);  // equal times: the names decide
  }

  // No record is written in this test: opening the log must prune by itself, and it also creates
  // the current file.
  ASSERT_TRUE(log::init(config()));

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"quillory_2001-01-01_00-00-00_2.log", "quillory_2001-01-01_00-00-00_10.log",
                                         "quillory-notes.log", "quillory_bad-stamp.log", "other.txt", "quillory.log"}));
}

TEST_F(LogTest, PrunesByWriteTimeBeforeName) {
  // Written later under an earlier local time (the clock was set back).
  const auto now = fs::file_time_type::clock::now();
  // Names and write times run in opposite directions: the 2030 name was written three hours ago,
  // the 2028 one an hour ago. Pruning by name would drop 2028; pruning by write time drops 2030.
  std::ofstream(dir_ / "quillory_2030-01-01_00-00-00.log") << "old\n";
  fs::last_write_time(dir_ / "quillory_2030-01-01_00-00-00.log", now - std::chrono::hours(3));
  std::ofstream(dir_ / "quillory_2029-01-01_00-00-00.log") << "older name, newer file\n";
  fs::last_write_time(dir_ / "quillory_2029-01-01_00-00-00.log", now - std::chrono::hours(2));
  std::ofstream(dir_ / "quillory_2028-01-01_00-00-00.log") << "newest\n";
  fs::last_write_time(dir_ / "quillory_2028-01-01_00-00-00.log", now - std::chrono::hours(1));

  ASSERT_TRUE(log::init(config()));
  auto files = dated();
  ASSERT_EQ(files.size(), 2u);
  // dated() sorts by name, so the most recently written file comes first here.
  EXPECT_EQ(files[0].filename(), "quillory_2028-01-01_00-00-00.log");
  EXPECT_EQ(files[1].filename(), "quillory_2029-01-01_00-00-00.log");
}

TEST_F(LogTest, RecordLargerThanTheLimitIsWrittenNotLost) {
  ASSERT_TRUE(log::init(config()));
  std::string big(kLimit + 1000, 'b');
  log::info("quillory_desktop_lib::test", "{}", big);
  EXPECT_NE(read_file(current()).find(big), std::string::npos);
  EXPECT_TRUE(dated().empty());  // an empty file is never rotated
  log::info("quillory_desktop_lib::test", "after");
  // The oversized file is no longer empty and has no room left, so this short record moves it
  // aside and starts a new current file.
  EXPECT_EQ(dated().size(), 1u);
  EXPECT_NE(read_file(current()).find("after"), std::string::npos);
}

TEST_F(LogTest, AppendsToTheExistingFileAcrossRestarts) {
  ASSERT_TRUE(log::init(config()));
  log::info("quillory_desktop", "first run");
  log::shutdown();
  // Opening the log again must append; truncating would lose the first run's record.
  ASSERT_TRUE(log::init(config()));
  log::info("quillory_desktop", "second run");
  auto text = read_file(current());
  EXPECT_NE(text.find("first run"), std::string::npos);
  EXPECT_NE(text.find("second run"), std::string::npos);
}

TEST_F(LogTest, DropsRecordsBeforeInitFilteredTargetsAndLevelsBelowThreshold) {
  log::error("quillory_desktop", "before init");
  ASSERT_TRUE(log::init(config(/*debug=*/false)));
  log::error("gtk", "framework error");
  log::debug("quillory_desktop", "debug at info level");
  log::trace("quillory_desktop", "trace at info level");
  log::info("quillory_desktop_lib::capture", "kept info");
  log::error("webview:popup.tsx:9", "kept page error");
  auto text = read_file(current());
  EXPECT_EQ(text.find("before init"), std::string::npos);
  EXPECT_EQ(text.find("framework error"), std::string::npos);
  EXPECT_EQ(text.find("debug at info level"), std::string::npos);
  EXPECT_EQ(text.find("trace at info level"), std::string::npos);
  EXPECT_NE(text.find("kept info"), std::string::npos);
  EXPECT_NE(text.find("kept page error"), std::string::npos);
  EXPECT_NE(text.find("webview:popup.tsx:9"), std::string::npos);  // the target is recorded

  // A second init without a shutdown in between must take over the new threshold. Debug mode
  // lowers it to Debug and no further, so Trace stays off.
  ASSERT_TRUE(log::init(config(/*debug=*/true)));
  log::debug("quillory_desktop", "debug at debug level");
  EXPECT_NE(read_file(current()).find("debug at debug level"), std::string::npos);
  EXPECT_FALSE(log::enabled(log::Level::Trace));
}

TEST_F(LogTest, InitReportsAnUnusableDirectoryAndStillAcceptsRecords) {
  std::ofstream(dir_ / "file") << "x";
  auto c = config();
  // A path below a regular file can never be created, whatever rights the user has, so this fails
  // for root too, where a read-only directory might not.
  c.directory = dir_ / "file" / "logs";
  EXPECT_FALSE(log::init(c));
  log::info("quillory_desktop", "still fine");  // must not crash
}

TEST(PageLog, DecodesLevelsTargetsAndRefusesBadArguments) {
  struct Case {
    Json args;
    std::optional<log::Level> level;  // nullopt: refused
    std::string target;
  };
  // Levels are the whole numbers 1 to 5, from Trace up to Error. A null location counts as absent,
  // while one of another type refuses the whole record, as does a missing or non-text message.
  const Case cases[] = {
      {{{"level", 1}, {"message", "m"}}, log::Level::Trace, "webview"},
      {{{"level", 2}, {"message", "m"}}, log::Level::Debug, "webview"},
      {{{"level", 3}, {"message", "m"}}, log::Level::Info, "webview"},
      {{{"level", 4}, {"message", "m"}}, log::Level::Warn, "webview"},
      {{{"level", 5}, {"message", "m"}, {"location", "popup.tsx:3"}}, log::Level::Error, "webview:popup.tsx:3"},
      {{{"level", 5}, {"message", "m"}, {"location", nullptr}}, log::Level::Error, "webview"},
      {{{"level", 0}, {"message", "m"}}, std::nullopt, ""},
      {{{"level", 6}, {"message", "m"}}, std::nullopt, ""},
      {{{"level", "3"}, {"message", "m"}}, std::nullopt, ""},
      {{{"level", 3.5}, {"message", "m"}}, std::nullopt, ""},
      {{{"message", "m"}}, std::nullopt, ""},
      {{{"level", 3}}, std::nullopt, ""},
      {{{"level", 3}, {"message", 7}}, std::nullopt, ""},
      {{{"level", 3}, {"message", "m"}, {"location", 4}}, std::nullopt, ""},
      {Json::array(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto record = platform::decode_page_log(c.args);
    ASSERT_EQ(record.has_value(), c.level.has_value()) << c.args.dump();
    if (!record) {
      // A refusal has to carry a reason; its wording is left open.
      EXPECT_FALSE(record.error().empty());
      continue;
    }
    EXPECT_EQ(record->level, *c.level) << c.args.dump();
    EXPECT_EQ(record->target, c.target);
    EXPECT_EQ(record->message, "m");
  }
}

TEST_F(LogTest, FacilityWritesPageRecordsUnderTheWebviewTarget) {
  platform::LogFacility facility(config());
  struct NoApp final : platform::App {
    platform::Window* window(std::string_view) override { return nullptr; }
    std::vector<platform::Window*> windows() override { return {}; }
    Result<platform::Window*> create_window(const platform::WindowSettings&) override { return fail("none"); }
    Status emit_to(std::string_view, std::string_view, const Json&) override { return {}; }
    void emit_all(std::string_view, const Json&) override {}
    void post_main(std::function<void()> fn) override { fn(); }
    void run_after(std::chrono::milliseconds, std::function<void()> fn) override { fn(); }
    void spawn(std::function<void()> fn) override { fn(); }
    bool on_main_thread() const override { return true; }
    Status set_activation_policy(platform::ActivationPolicy) override { return {}; }
    void quit(int) override {}
    void restart() override {}
  } app;
  // The test never calls log::init, so the facility has to open the log from the config it was
  // given.
  ASSERT_TRUE(facility.start(app));
  EXPECT_EQ(facility.name(), "log");

  auto answer =
      facility.handle(app, "log", {{"level", 5}, {"message", "page failed"}, {"location", "history.tsx:8"}}, "history");
  // The answer has two layers. An empty outer value means the command is not one of this
  // facility's, as for "nope" below; a failed inner value means it is, but the arguments were
  // refused, as for level 9.
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  auto refused = facility.handle(app, "log", {{"level", 9}, {"message", "x"}}, "history");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  EXPECT_FALSE(facility.handle(app, "nope", Json::object(), "history").has_value());

  auto text = read_file(current());
  EXPECT_NE(text.find("webview:history.tsx:8"), std::string::npos);
  EXPECT_NE(text.find("page failed"), std::string::npos);
}

}  // namespace
}  // namespace quillory
