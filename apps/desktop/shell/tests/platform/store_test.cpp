/*
 * Tests the JSON stores against real files: name checks, sharing, defaults, change announcements,
 * saving, crash behaviour and recovery from damaged files. Direct tests open stores through a
 * StoreCollection on a directory made for the test, change them, then compare the listener's
 * record or the file on disk with what is expected. The command tests reuse that directory but go
 * through StoreFacility, with a recording app in place of the shell, so arguments, answers and
 * forwarded events are checked as a page would see them. Stores have to be closed before the
 * directory is removed, because closing one can still write.
 */
#include "platform/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"

namespace quillory::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string rather than an error, so callers that parse
// the text without exceptions see a discarded value.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the next line of a test reads it. An existing file is truncated first.
void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Polls for a condition that a background thread makes true, for as long as
// a loaded machine may take.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, for a condition that became true during the final sleep or
  // on a thread that was held up.
  return condition();
}

// Posted, delayed and spawned work runs at once on the calling thread, and delays are ignored, so
// a test needs no event loop. Of what it is told, only emit_all is recorded; the mutex guards that
// list, and a test that reads it takes the same lock.
class RecordingApp final : public App {
 public:
  Window* window(std::string_view) override { return nullptr; }
  std::vector<Window*> windows() override { return {}; }
  Result<Window*> create_window(const WindowSettings&) override { return fail("no windows here"); }
  Status emit_to(std::string_view, std::string_view, const Json&) override { return {}; }
  void emit_all(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  void post_main(std::function<void()> fn) override { fn(); }
  void run_after(std::chrono::milliseconds, std::function<void()> fn) override { fn(); }
  void spawn(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  Status set_activation_policy(ActivationPolicy) override { return {}; }
  void quit(int) override {}
  void restart() override {}

  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the path, so tests of this fixture do not share files.
    // The directory is emptied first in case an earlier run was cut short and left something
    // behind.
    dir_ = fs::path(::testing::TempDir()) /
           ("qy-store-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// One announced change in a form that can be compared as part of a list. A deleted key has exists
// false and a null value, while a key set to null has exists true, so the two stay distinct.
struct Recorded {
  std::string key;
  bool exists;
  Json value;
  bool operator==(const Recorded&) const = default;
};

// GoogleTest finds this operator through the type's namespace and uses it to print the lists when
// a comparison fails.
std::ostream& operator<<(std::ostream& out, const Recorded& r) {
  return out << "{" << r.key << ", " << r.exists << ", " << r.value.dump() << "}";
}

TEST(StoreName, OnlyPlainFileNamesAreAccepted) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The name with a NUL inside is built with its length, 9; from a plain literal the string would
  // end at the NUL and become the harmless name "nul". The 201 letters test the length limit with
  // characters that are fine in themselves.
  const Case cases[] = {
      {"settings.json", true},
      {"learned-voice.json", true},
      {"a", true},
      {"x.y.z", true},
      {"", false},
      {"/etc/passwd", false},
      {"a/b.json", false},
      {"dir/", false},
      {"..", false},
      {"../settings.json", false},
      {"a..json", false},
      {".", false},
      {".hidden.json", false},
      {"a\\b.json", false},
      {"line\nbreak.json", false},
      {std::string("nul\0.json", 9), false},
      {std::string(201, 'a'), false},
  };
  for (const auto& c : cases) {
    auto valid = validate_store_name(c.name);
    EXPECT_EQ(valid.has_value(), c.valid) << c.name;
    if (!valid) {
      EXPECT_NE(valid.error().find("invalid store file name"), std::string::npos);
    }
  }
}

TEST_F(StoreTest, OneSharedInstancePerName) {
  StoreCollection collection(dir_);
  auto a = collection.open("settings.json");
  auto b = collection.open("settings.json");
  auto c = collection.open("history.json");
  ASSERT_TRUE(a && b && c);
  // This get() is the smart pointer's own, so the line compares the addresses of the two instances
  // and not values held in the store.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->resource_id(), (*b)->resource_id());
  EXPECT_NE((*a)->resource_id(), (*c)->resource_id());
  EXPECT_EQ(collection.find("settings.json"), *a);
  EXPECT_EQ(collection.by_id((*c)->resource_id()), *c);
  EXPECT_EQ(collection.find("nothing.json"), nullptr);
  EXPECT_EQ(collection.by_id(999), nullptr);

  // A change through one handle is what every other holder sees.
  (*a)->set("theme", "dark");
  EXPECT_EQ((*b)->get("theme"), Json("dark"));
}

// Opening a name that is already open hands back the live instance without looking at the disk, so
// an outside edit shows up only after reload().
TEST_F(StoreTest, TheFileIsReadOnlyWhenTheInstanceIsCreated) {
  write_file(dir_ / "settings.json", R"({"theme":"light"})");
  StoreCollection collection(dir_);
  auto store = collection.open("settings.json");
  ASSERT_TRUE(store);
  write_file(dir_ / "settings.json", R"({"theme":"dark"})");
  auto again = collection.open("settings.json");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("theme"), Json("light"));
  ASSERT_TRUE((*again)->reload());
  EXPECT_EQ((*again)->get("theme"), Json("dark"));
}

TEST_F(StoreTest, DefaultsFillMissingKeysAndResetReturnsToThem) {
  write_file(dir_ / "settings.json", R"({"theme":"dark","extra":1})");
  StoreCollection collection(dir_);
  auto store = collection.open("settings.json", {{"theme", "system"}, {"pasteOnCopy", true}});
  ASSERT_TRUE(store);
  Store& s = **store;
  EXPECT_EQ(s.get("theme"), Json("dark"));  // the file wins over the default
  EXPECT_EQ(s.get("pasteOnCopy"), Json(true));
  EXPECT_EQ(s.get("extra"), Json(1));

  // A later opener's defaults add keys the instance had no default for.
  ASSERT_TRUE(collection.open("settings.json", {{"theme", "light"}, {"tone", "my-voice"}}));
  EXPECT_EQ(s.get("theme"), Json("dark"));
  EXPECT_EQ(s.get("tone"), Json("my-voice"));

  // Reset goes back to the merged defaults of both openers. The first opener's "system" stays
  // although the second one asked for "light", the second's "tone" is kept, and "extra" goes
  // because it came from the file and has no default.
  s.reset();
  EXPECT_EQ(s.snapshot(), (Json{{"theme", "system"}, {"pasteOnCopy", true}, {"tone", "my-voice"}}));
}

TEST_F(StoreTest, AnnouncesEachChangeOnce) {
  using Op = std::function<void(Store&)>;
  // An operation run on a store that starts from the defaults a=1 and b=2, with the exact sequence
  // of announcements it must cause. An empty list means the operation changed nothing and must
  // stay silent.
  struct Case {
    const char* what;
    Op op;
    std::vector<Recorded> expected;
  };
  const Json defaults = {{"a", 1}, {"b", 2}};
  const std::vector<Case> cases = {
      {"set a new key", [](Store& s) { s.set("c", 3); }, {{"c", true, 3}}},
      {"set a different value", [](Store& s) { s.set("a", "x"); }, {{"a", true, "x"}}},
      {"set an equal value", [](Store& s) { s.set("a", 1); }, {}},
      {"set null", [](Store& s) { s.set("a", nullptr); }, {{"a", true, nullptr}}},
      {"delete a key", [](Store& s) { EXPECT_TRUE(s.erase("a")); }, {{"a", false, nullptr}}},
      {"delete a missing key", [](Store& s) { EXPECT_FALSE(s.erase("zzz")); }, {}},
      {"clear", [](Store& s) { s.clear(); }, {{"a", false, nullptr}, {"b", false, nullptr}}},
      {"clear twice",
       [](Store& s) {
         // The first call announces both deletions; the second finds the store empty and must add
         // nothing.
         s.clear();
         s.clear();
       },
       {{"a", false, nullptr}, {"b", false, nullptr}}},
      {"reset after changes",
       [](Store& s) {
         // Four announcements follow from these three calls: a becomes 10, z appears as 0, then
         // the reset drops z, which has no default, before it puts a back to 1.
         s.set("a", 10);
         s.set("z", 0);
         s.reset();
       },
       {{"a", true, 10}, {"z", true, 0}, {"z", false, nullptr}, {"a", true, 1}}},
      {"reset unchanged", [](Store& s) { s.reset(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No file may survive from the previous case, or its contents would win over the defaults. The
    // collection creates the directory again if it has to save.
    fs::remove_all(dir_);
    StoreCollection collection(dir_);
    std::vector<Recorded> seen;
    auto store = collection.open("s.json", defaults, /*auto_save=*/false);
    ASSERT_TRUE(store);
    const auto id = (*store)->resource_id();
    // Set after the store is open, so the list holds only what the operation itself announces.
    collection.set_change_listener([&](const StoreChange& change) {
      EXPECT_EQ(change.resource_id, id);
      seen.push_back({change.key, change.exists, change.value});
    });
    c.op(**store);
    EXPECT_EQ(seen, c.expected);
  }
}

TEST_F(StoreTest, ReloadAnnouncesWhatTheFileChanged) {
  write_file(dir_ / "s.json", R"({"keep":1,"change":1,"drop":1})");
  StoreCollection collection(dir_);
  auto store = collection.open("s.json", Json::object(), false);
  ASSERT_TRUE(store);
  std::vector<Recorded> seen;
  collection.set_change_listener([&](const StoreChange& c) { seen.push_back({c.key, c.exists, c.value}); });
  write_file(dir_ / "s.json", R"({"keep":1,"change":2,"new":true})");
  ASSERT_TRUE((*store)->reload());
  // Removed keys are announced before new and changed ones, and "keep" is absent because its value
  // is the same in both versions of the file.
  EXPECT_EQ(seen, (std::vector<Recorded>{{"drop", false, nullptr}, {"change", true, 2}, {"new", true, true}}));
}

TEST_F(StoreTest, ListenerMayChangeTheStoreWithoutDeadlock) {
  StoreCollection collection(dir_);
  auto store = collection.open("s.json", Json::object(), false);
  ASSERT_TRUE(store);
  std::vector<std::string> order;
  collection.set_change_listener([&](const StoreChange& c) {
    order.push_back(c.key);
    // The listener calls back into the store that is announcing, which would hang if the store
    // held a non-recursive lock while it called out. The nested set announces "second", which does
    // not match the condition, so the recursion ends there.
    if (c.key == "first") (*store)->set("second", (*store)->get("first").value_or(nullptr));
  });
  (*store)->set("first", 1);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ((*store)->get("second"), Json(1));
}

TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  StoreCollection collection(dir_);
  auto store = collection.open("s.json");
  ASSERT_TRUE(store);
  // Atomic because the listener can run on several writer threads at the same time.
  std::atomic<int> announced{0};
  collection.set_change_listener([&](const StoreChange&) { ++announced; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value: the loop variable goes on changing while the thread runs, and a
    // reference would mix up the key prefixes. With them, 8 threads of 200 keys give 1600 distinct
    // keys, so one lost write or announcement shows in the counts.
    threads.emplace_back([&, t] {
      // Each write is followed by a length and an entries call whose results are dropped; they are
      // there to have reads overlap the other threads' writes.
      for (int i = 0; i < 200; ++i) {
        (*store)->set(std::to_string(t) + ":" + std::to_string(i), i);
        (void)(*store)->length();
        (void)(*store)->entries();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ((*store)->length(), 1600u);
  EXPECT_EQ(announced.load(), 1600);
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(Json::parse(read_file(dir_ / "s.json")).size(), 1600u);
}

TEST_F(StoreTest, AutoSaveWritesSoonAfterChangesAndOnClose) {
  {
    StoreCollection collection(dir_);
    auto store = collection.open("auto.json");
    ASSERT_TRUE(store);
    (*store)->set("theme", "dark");
    // The file appears some time after the change. Parsing without exceptions turns unreadable
    // text into a value that does not match, so the poll tries again where a throw would end the
    // test.
    EXPECT_TRUE(eventually([&] {
      return fs::exists(dir_ / "auto.json") &&
             Json::parse(read_file(dir_ / "auto.json"), nullptr, false) == Json{{"theme", "dark"}};
    }));
    // A change still inside the debounce window is written when the store closes.
    (*store)->set("theme", "light");
  }
  // Read only after the block has destroyed the collection, which is what forces out the pending
  // "light".
  EXPECT_EQ(Json::parse(read_file(dir_ / "auto.json")), (Json{{"theme", "light"}}));
}

TEST_F(StoreTest, WithoutAutoSaveOnlySaveWrites) {
  {
    StoreCollection collection(dir_);
    auto store = collection.open("manual.json", Json::object(), false);
    ASSERT_TRUE(store);
    (*store)->set("a", 1);
    // Flush succeeds here although it writes nothing: a store opened without auto-save is left
    // out, and closing it at the end of the block does not write it either.
    ASSERT_TRUE(collection.flush());
  }
  EXPECT_FALSE(fs::exists(dir_ / "manual.json"));

  StoreCollection collection(dir_);
  auto store = collection.open("manual.json", Json::object(), false);
  ASSERT_TRUE(store);
  (*store)->set("a", 2);
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(Json::parse(read_file(dir_ / "manual.json")), (Json{{"a", 2}}));
}

TEST_F(StoreTest, SaveCreatesAPrivateDirectoryAndLeavesNoTempFiles) {
  fs::path nested = dir_ / "app" / "data";
  StoreCollection collection(nested);
  auto store = collection.open("s.json", Json::object(), false);
  ASSERT_TRUE(store);
  (*store)->set("k", "v");
  ASSERT_TRUE((*store)->save());
  // Neither level of the nested path existed, so the save had to create them. The mask keeps the
  // ordinary permission bits, which must be exactly owner read, write and search.
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(nested)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"s.json"});
}

// What the file holds while the writer is frozen is what a kill at that
// moment would leave, so many freezes sample many kill points cheaply.
TEST_F(StoreTest, AKillDuringWritesNeverLeavesAPartialFile) {
  // In memory when possible: what a kill leaves does not depend on the file
  // system, and a disk's fsync would make every sample slow.
  if (fs::is_directory("/dev/shm")) {
    fs::remove_all(dir_);
    // The process id keeps concurrent runs apart in the shared memory file system. Because dir_
    // itself is changed, TearDown removes this directory and not the one made by SetUp.
    dir_ = fs::path("/dev/shm") / ("qy-store-kill-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // A value of 256 KiB makes each write long enough for the stops to have a fair chance of landing
  // in the middle of one.
  const std::string big(256 * 1024, 'x');
  {
    // A complete first version has to be on disk before the writer starts, so that even the
    // earliest sample finds a whole file. The collection is also closed before the fork, since a
    // child process gets only the thread that called fork.
    StoreCollection collection(dir_);
    auto store = collection.open("crash.json", Json::object(), false);
    ASSERT_TRUE(store);
    (*store)->set("blob", big + "0");
    (*store)->set("n", 0);
    ASSERT_TRUE((*store)->save());
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child writes until it is killed and must never return into the test runner it was copied
  // from; hence the _exit calls, which skip the parent's cleanup. Exit code 2 means the open
  // failed, 3 a save.
  if (child == 0) {
    StoreCollection collection(dir_);
    auto store = collection.open("crash.json", Json::object(), false);
    if (!store) ::_exit(2);
    for (int i = 1;; ++i) {
      (*store)->set("blob", big + std::to_string(i));
      (*store)->set("n", i);
      if (!(*store)->save()) ::_exit(3);
    }
  }

  // Blob and n are set one after the other but saved together, so a file with n equal to 7 must
  // have a blob that ends in "7". Any other pairing means two versions were mixed.
  auto check = [&](const char* when) -> ::testing::AssertionResult {
    Json saved = Json::parse(read_file(dir_ / "crash.json"), nullptr, false);
    if (saved.is_discarded() || !saved.is_object() || !saved.contains("n") || !saved.contains("blob")) {
      return ::testing::AssertionFailure() << "unreadable store file " << when;
    }
    if (saved["blob"].get<std::string>() != big + std::to_string(saved["n"].get<int>())) {
      return ::testing::AssertionFailure() << "mixed contents " << when;
    }
    return ::testing::AssertionSuccess();
  };
  // Parsing every sample would dominate the run; a whole file is the full
  // size and ends with the closing brace, a cut one does not.
  auto looks_whole = [&](const char* when) -> ::testing::AssertionResult {
    std::string text = read_file(dir_ / "crash.json");
    if (text.size() < big.size() + 20 || !text.starts_with("{") || !text.ends_with("}\n")) {
      return ::testing::AssertionFailure() << "cut store file (" << text.size() << " bytes) " << when;
    }
    return ::testing::AssertionSuccess();
  };

  ::testing::AssertionResult all_whole = ::testing::AssertionSuccess();
  int status = 0;
  for (int sample = 0; sample < 1000 && all_whole; ++sample) {
    // The wait varies so that the stops do not fall in step with the write loop: samples 0 to 3
    // wait 200, 537, 874 and 211 microseconds. As 337 and 1000 share no factor, the 1000 samples
    // use every wait from 200 to 1199 once.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (sample * 337) % 1000));
    ::kill(child, SIGSTOP);
    // Sending SIGSTOP does not wait for it to take effect. WUNTRACED makes waitpid report the
    // stop, so the file is read only once the child is really frozen; a child that has exited
    // instead fails WIFSTOPPED.
    if (::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) {
      all_whole = ::testing::AssertionFailure() << "the writer ended early: " << status;
      break;
    }
    all_whole = looks_whole("while the writer was stopped");
    ::kill(child, SIGCONT);
  }
  ::kill(child, SIGKILL);
  // Waits until the child is gone, so that nothing is still writing when the file is checked and
  // the store is opened again.
  while (::waitpid(child, &status, 0) == child && !WIFSIGNALED(status) && !WIFEXITED(status)) {
  }
  EXPECT_TRUE(all_whole);
  EXPECT_TRUE(check("after the kill"));

  // Temp files of the killed writer are cleared when the store is next opened.
  StoreCollection collection(dir_);
  ASSERT_TRUE(collection.open("crash.json"));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(StoreTest, DamagedFileIsMovedAsideAndDefaultsUsed) {
  // Valid JSON, only nested too deep to hold: reading it must not take the
  // program down at every start.
  const std::string too_deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Cut-off JSON, two valid documents that are not objects, an empty file, a byte that is not
  // valid UTF-8, and the deep nesting all have to take the same path: the file is set aside and
  // the store opens with defaults.
  const std::string contents[] = {"{\"theme\": \"dark\"", "[1, 2, 3]", "\"text\"", "", "{\"a\":\"\xff\"}", too_deep};
  fs::path log_dir = dir_ / "logs";
  log::Config config;
  config.directory = log_dir;
  config.console = false;
  // Logging goes to a file beside the data directory, not inside it, so clearing the data for each
  // case leaves the log alone.
  ASSERT_TRUE(log::init(config));
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    fs::path data = dir_ / "data";
    fs::remove_all(data);
    fs::create_directories(data);
    write_file(data / "settings.json", content);

    StoreCollection collection(data);
    auto store = collection.open("settings.json", {{"theme", "system"}});
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->snapshot(), (Json{{"theme", "system"}}));

    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(data)) {
      if (entry.path().filename().string().starts_with("settings.json.corrupt-")) backups.push_back(entry.path());
    }
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_file(backups[0]), content);  // the damaged data is kept byte for byte
    // Opening with defaults does not write them, so after the move no file of the original name
    // exists.
    EXPECT_FALSE(fs::exists(data / "settings.json"));
    // The log has to be on disk before it is searched for the backup's name, which is how a user
    // could find the old data.
    log::flush();
    EXPECT_NE(read_file(log_dir / "quillory.log").find(backups[0].filename().string()), std::string::npos);
  }
  log::shutdown();
}

TEST_F(StoreTest, TheFileGrowsInProportionToTheValue) {
  // As deep as a page can send: indenting every level would write a run of
  // blanks per line that grows with the depth (half a megabyte here).
  Json deep = Json::array();
  // 510 wraps around an empty array make 511 levels, so the compact text is 1022 characters: 511
  // opening and 511 closing brackets.
  for (int i = 0; i < 510; ++i) deep = Json::array({std::move(deep)});
  const std::string compact = deep.dump();
  {
    StoreCollection collection(dir_);
    auto store = collection.open("s.json");
    ASSERT_TRUE(store);
    (*store)->set("deep", deep);
    (*store)->set("theme", "dark");
    ASSERT_TRUE((*store)->save());
  }
  // The 64 bytes leave room for the two keys, the short value and the punctuation, 1086 bytes in
  // all as the bound; line breaks and indentation at every level would go far past it.
  EXPECT_LT(fs::file_size(dir_ / "s.json"), compact.size() + 64);
  // What was written reads back whole.
  StoreCollection again(dir_);
  auto store = again.open("s.json");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("deep"), deep);
  EXPECT_EQ((*store)->get("theme"), Json("dark"));
}

TEST_F(StoreTest, ASecondDamagedFileDoesNotReplaceTheFirstBackup) {
  // Two collections are needed because one would return its open instance for the second call and
  // never read "two".
  StoreCollection first(dir_);
  write_file(dir_ / "s.json", "one");
  ASSERT_TRUE(first.open("s.json"));
  StoreCollection second(dir_);
  write_file(dir_ / "s.json", "two");
  ASSERT_TRUE(second.open("s.json"));
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir_)) kept.push_back(read_file(entry.path()));
  // Directory order is unspecified, so the contents are sorted before the comparison.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"one", "two"}));
}

TEST_F(StoreTest, AnUnreadableFileIsAnErrorAndIsLeftAlone) {
  // Reading a directory fails, which differs from reading damaged text: the open returns an error,
  // moves nothing aside and registers no instance under the name.
  fs::create_directories(dir_ / "settings.json");  // a directory where the file should be
  StoreCollection collection(dir_);
  auto store = collection.open("settings.json");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find("settings.json"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir_ / "settings.json"));
  EXPECT_EQ(collection.find("settings.json"), nullptr);
}

TEST_F(StoreTest, OpenRefusesBadNamesAndDefaults) {
  StoreCollection collection(dir_);
  EXPECT_FALSE(collection.open("../escape.json"));
  EXPECT_FALSE(collection.open("s.json", Json::array({1})));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.json"));
}

// ---- page commands ----

class StoreCommandTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    collection_ = std::make_shared<StoreCollection>(dir_);
    facility_ = std::make_unique<StoreFacility>(collection_);
    ASSERT_TRUE(facility_->start(app_));
  }
  void TearDown() override {
    // Closing the stores writes pending auto-saves; do it before the
    // directory goes.
    facility_.reset();
    collection_.reset();
    // Starting the facility registered the collection with the app, which keeps a reference of its
    // own. Until that is replaced by null the stores stay open and could write after the directory
    // is removed.
    app_.manage<StoreCollection>(nullptr);
    StoreTest::TearDown();
  }
  // The facility's answer has two layers: an empty outer value means the operation is not its own,
  // and the inner result holds the answer or an error. The first case becomes an ordinary failure
  // here, so tests look at one result.
  Result<Json> call(std::string_view op, const Json& args) {
    auto answer = facility_->handle(app_, op, args, "settings");
    if (!answer) return fail("<no such operation>");
    return *answer;
  }

  RecordingApp app_;
  std::shared_ptr<StoreCollection> collection_;
  std::unique_ptr<StoreFacility> facility_;
};

TEST_F(StoreCommandTest, RegistersTheCollectionAndForwardsChangesToEveryPage) {
  EXPECT_EQ(facility_->name(), "store");
  EXPECT_EQ(app_.state<StoreCollection>(), collection_);
  auto rid = call("load", {{"path", "settings.json"}, {"defaults", {{"theme", "system"}}}, {"autoSave", true}});
  ASSERT_TRUE(rid);
  ASSERT_TRUE(call("set", {{"rid", *rid}, {"key", "theme"}, {"value", "dark"}}));
  // The shell's own writes reach the pages too.
  (*collection_->open("settings.json"))->erase("theme");
  std::lock_guard lock(app_.mutex);
  // Exactly two, one for the page's set and one for the shell's erase; loading with defaults
  // announces nothing.
  ASSERT_EQ(app_.events.size(), 2u);
  EXPECT_EQ(app_.events[0].first, "store://change");
  EXPECT_EQ(app_.events[0].second, (Json{{"resourceId", *rid}, {"key", "theme"}, {"exists", true}, {"value", "dark"}}));
  EXPECT_EQ(app_.events[1].second,
            (Json{{"resourceId", *rid}, {"key", "theme"}, {"exists", false}, {"value", nullptr}}));
}

TEST_F(StoreCommandTest, AnswersEveryOperation) {
  auto rid = call("load", {{"path", "s.json"}, {"defaults", {{"a", 1}}}, {"autoSave", false}});
  ASSERT_TRUE(rid);
  EXPECT_EQ(call("load", {{"path", "s.json"}}), *rid);
  EXPECT_EQ(call("get_store", {{"path", "s.json"}}), *rid);
  // Asking for a store that is not open answers null and does not create it.
  EXPECT_EQ(call("get_store", {{"path", "other.json"}}), Json(nullptr));

  const Json r = {{"rid", *rid}};
  auto with = [&](Json extra) {
    Json args = r;
    args.update(extra);
    return args;
  };
  EXPECT_EQ(call("set", with({{"key", "b"}, {"value", {{"nested", true}}}})), Json(nullptr));
  // The answer pairs the value with whether the key exists, so a missing key, null and false, can
  // be told from a key that holds null.
  EXPECT_EQ(call("get", with({{"key", "b"}})), Json::array({{{"nested", true}}, true}));
  EXPECT_EQ(call("get", with({{"key", "zz"}})), Json::array({nullptr, false}));
  EXPECT_EQ(call("has", with({{"key", "a"}})), Json(true));
  EXPECT_EQ(call("keys", r), Json::array({"a", "b"}));
  EXPECT_EQ(call("values", r), Json::array({1, {{"nested", true}}}));
  EXPECT_EQ(call("entries", r), Json::array({Json::array({"a", 1}), Json::array({"b", {{"nested", true}}})}));
  EXPECT_EQ(call("length", r), Json(2));
  EXPECT_EQ(call("delete", with({{"key", "b"}})), Json(true));
  EXPECT_EQ(call("delete", with({{"key", "b"}})), Json(false));
  EXPECT_EQ(call("save", r), Json(nullptr));
  EXPECT_EQ(Json::parse(read_file(dir_ / "s.json")), (Json{{"a", 1}}));
  EXPECT_EQ(call("clear", r), Json(nullptr));
  EXPECT_EQ(call("length", r), Json(0));
  EXPECT_EQ(call("reset", r), Json(nullptr));
  EXPECT_EQ(call("keys", r), Json::array({"a"}));
  write_file(dir_ / "s.json", R"({"fromDisk":true})");
  EXPECT_EQ(call("reload", r), Json(nullptr));
  EXPECT_EQ(call("get", with({{"key", "fromDisk"}})), Json::array({true, true}));
  EXPECT_EQ(call("has", with({{"key", "a"}})), Json(true));  // defaults fill after a reload too
}

TEST_F(StoreCommandTest, BadArgumentsAreRefusedAndChangeNothing) {
  auto rid = call("load", {{"path", "s.json"}, {"defaults", {{"a", 1}}}, {"autoSave", false}});
  ASSERT_TRUE(rid);
  // Puts a file on disk, so that the comparison at the end has real contents to protect.
  ASSERT_TRUE(call("save", {{"rid", *rid}}));
  const std::string file_before = read_file(dir_ / "s.json");
  const Json before = (*collection_->open("s.json"))->snapshot();
  const auto id = rid->get<std::uint32_t>();

  struct Case {
    std::string op;
    Json args;
    std::string error_part;
  };
  // Each refusal is matched by part of its message, so a call that fails for another reason does
  // not pass. The number 4294967296 is 2 to the power 32, one more than a 32-bit id can hold; cut
  // down to 32 bits it would turn into 0 and not be refused for its range. A set without a value
  // is an error and not a set to null.
  const std::vector<Case> cases = {
      {"load", Json::object(), "missing argument: path"},
      {"load", {{"path", ""}}, "invalid store file name"},
      {"load", {{"path", "../s.json"}}, "invalid store file name"},
      {"load", {{"path", "sub/s.json"}}, "invalid store file name"},
      {"load", {{"path", 7}}, "path must be a string"},
      {"load", {{"path", "t.json"}, {"defaults", Json::array({1})}}, "defaults must be an object"},
      {"load", {{"path", "t.json"}, {"autoSave", "yes"}}, "autoSave"},
      {"get_store", {{"path", "a/b"}}, "invalid store file name"},
      {"get", {{"key", "a"}}, "missing argument: rid"},
      {"set", {{"rid", "1"}, {"key", "a"}, {"value", 2}}, "rid must be"},
      {"set", {{"rid", -1}, {"key", "a"}, {"value", 2}}, "rid must be"},
      {"set", {{"rid", 1.5}, {"key", "a"}, {"value", 2}}, "rid must be"},
      {"set", {{"rid", 4294967296LL}, {"key", "a"}, {"value", 2}}, "rid must be"},
      {"set", {{"rid", id + 100}, {"key", "a"}, {"value", 2}}, "unknown store resource id"},
      {"set", {{"rid", id}, {"key", 5}, {"value", 2}}, "key must be a string"},
      {"set", {{"rid", id}, {"value", 2}}, "missing argument: key"},
      {"set", {{"rid", id}, {"key", "a"}}, "missing argument: value"},
      {"delete", {{"rid", id}, {"key", Json::array({"a"})}}, "key must be a string"},
      {"clear", {{"rid", "x"}}, "rid must be"},
      {"reset", Json::object(), "missing argument: rid"},
      {"keys", Json::array(), "must be an object"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.op, c.args);
    ASSERT_FALSE(answer) << c.op << " " << c.args.dump();
    EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << answer.error();
  }
  EXPECT_EQ((*collection_->open("s.json"))->snapshot(), before);
  EXPECT_EQ(read_file(dir_ / "s.json"), file_before);
  // The name itself is valid, so this shows that the other arguments are checked before a store is
  // opened.
  EXPECT_EQ(collection_->find("t.json"), nullptr);
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "s.json.escape"));
  std::lock_guard lock(app_.mutex);
  EXPECT_TRUE(app_.events.empty());
}

TEST_F(StoreCommandTest, ARestartWritesPendingChangesFirst) {
  auto store = collection_->open("settings.json");
  ASSERT_TRUE(store);
  (*store)->set("theme", "dark");  // auto-save would write it only ~100 ms later
  facility_->before_restart();
  // Read at once with no polling: the write must be finished when before_restart returns. The
  // search text includes the space after the colon, so it also depends on how the file is laid
  // out.
  EXPECT_NE(read_file(dir_ / "settings.json").find("\"theme\": \"dark\""), std::string::npos);
}

TEST_F(StoreCommandTest, UnknownOperationsAreNotClaimed) {
  // The outer value is empty, which lets a caller tell an operation the facility does not know
  // from one that it ran and that failed.
  EXPECT_FALSE(facility_->handle(app_, "load_everything", Json::object(), "settings").has_value());
}

}  // namespace
}  // namespace quillory::platform
