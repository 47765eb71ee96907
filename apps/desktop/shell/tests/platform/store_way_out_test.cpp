// The stores on the way out of the program: a write in progress lands, what
// auto-save still held back is written, and nothing is written afterwards,
// whichever step of a slow write the way out meets.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/store.hpp"
#include "tests/support/test_support.hpp"

namespace quillory::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quillory::testing::read_file;

std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".tmp")) found.push_back(entry.path().filename().string());
  }
  return found;
}

// Holds the first write that reaches `step` there, as a slow disk would,
// until the test lets it go; later writes pass.
class SlowStep {
 public:
  explicit SlowStep(WriteStep step) : step_(step) {}

  WriteStepHook hook() {
    return [this](WriteStep at) {
      std::unique_lock lock(mutex_);
      ++steps_;
      if (at != step_ || released_) return;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    };
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  const WriteStep step_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  int steps_ = 0;
};

class StoreWayOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("qy-store-way-out-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Json read_store() { return Json::parse(read_file(dir_ / "settings.json"), nullptr, false); }

  fs::path dir_;
};

const char* step_name(WriteStep step) {
  switch (step) {
    case WriteStep::Write:
      return "before the write";
    case WriteStep::Sync:
      return "during fsync";
    case WriteStep::Rename:
      return "during the rename";
  }
  return "?";
}

// Quit and a restart both end the loop this way; the next instance may
// start the moment loop_ended() returns. Each row meets auto-save's write
// of "theme" at one step, with or without a further change made meanwhile.
TEST_F(StoreWayOutTest, TheWayOutWaitsForTheWriteInProgressAndWritesWhatIsLeft) {
  struct Case {
    WriteStep step;
    bool change_during_write;
  };
  std::vector<Case> cases;
  for (WriteStep step : {WriteStep::Write, WriteStep::Sync, WriteStep::Rename}) {
    for (bool change : {false, true}) cases.push_back({step, change});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << step_name(c.step) << (c.change_during_write ? ", changed meanwhile" : ""));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    { std::ofstream(dir_ / "settings.json") << R"({"theme": "system"})"; }
    SlowStep slow(c.step);
    auto collection = std::make_shared<StoreCollection>(dir_, slow.hook());
    StoreFacility facility(collection);
    auto store = collection->open("settings.json");
    ASSERT_TRUE(store);
    (*store)->set("theme", "dark");
    ASSERT_TRUE(slow.wait_held()) << "auto-save never wrote";
    if (c.change_during_write) (*store)->set("fontSize", 14);

    auto way_out = std::async(std::launch::async, [&] { facility.loop_ended(); });
    // It must not return while the write is held, however long that is.
    EXPECT_EQ(way_out.wait_for(300ms), std::future_status::timeout) << "the way out did not wait for the write";
    slow.release();
    ASSERT_EQ(way_out.wait_for(30s), std::future_status::ready);

    // What the next instance reads.
    Json expected = {{"theme", "dark"}};
    if (c.change_during_write) expected["fontSize"] = 14;
    EXPECT_EQ(read_store(), expected);
    EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
    StoreCollection next(dir_);
    auto reread = next.open("settings.json");
    ASSERT_TRUE(reread);
    EXPECT_EQ((*reread)->snapshot(), expected);

    // From here on the file is the next instance's: a late change of this
    // one is neither auto-saved nor saved on request.
    const int steps = slow.steps();
    (*store)->set("theme", "light");
    EXPECT_FALSE((*store)->save());
    facility.before_restart();
    std::this_thread::sleep_for(kStoreAutoSaveDelay * 3);
    EXPECT_EQ(slow.steps(), steps);
    EXPECT_EQ(read_store(), expected);
  }
}

// A write already landed and nothing changed since: the way out writes
// nothing more (the next instance may be writing by then), and a store
// opened after it reads but never writes.
TEST_F(StoreWayOutTest, ClosedStoresWriteNothingMore) {
  SlowStep slow(WriteStep::Sync);
  slow.release();
  StoreCollection collection(dir_, slow.hook());
  auto store = collection.open("settings.json");
  ASSERT_TRUE(store);
  (*store)->set("theme", "dark");
  ASSERT_TRUE((*store)->save());
  const int steps = slow.steps();
  ASSERT_TRUE(collection.close());
  EXPECT_EQ(slow.steps(), steps);

  auto late = collection.open("history.json");
  ASSERT_TRUE(late);
  (*late)->set("entries", Json::array());
  EXPECT_FALSE((*late)->save());
  EXPECT_FALSE(collection.flush());
  EXPECT_FALSE(fs::exists(dir_ / "history.json"));
}

}  // namespace
}  // namespace quillory::platform
