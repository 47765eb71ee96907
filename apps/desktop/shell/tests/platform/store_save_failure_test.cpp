// A change the stores could not write to a full or read-only data folder:
// the user is told (once per failure, taken back once a save works), the way
// out tries once more and logs the real cause, and nothing says a save
// happened that did not. The folder is a real small tmpfs in a mount
// namespace of the test's own, so the errors are the kernel's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_app.hpp"
#include "platform/fake/fake_notifier.hpp"
#include "platform/store.hpp"
#include "tests/support/test_support.hpp"

namespace quillory::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillory::testing::log_records;
using quillory::testing::read_file;

enum class Fault { Full, ReadOnly };

struct FaultCase {
  Fault fault;
  const char* name;
  const char* cause;  // the kernel's words for it
};

const FaultCase kFaults[] = {
    {Fault::Full, "a full data folder", "No space left on device"},
    {Fault::ReadOnly, "a read-only data folder", "Read-only file system"},
};

template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != line.npos; });
}

std::string key_of(std::string_view file) { return "store-not-saved:" + std::string(file); }

class StoreSaveFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = quillory::testing::fresh_test_dir("qy-store-save-failure");
    fs::create_directories(root_ / "logs");
    // The mounts are this thread's and its later threads' alone (the
    // stores' savers among them), and go with the process.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "a mount namespace of the test's own is needed: " << std::strerror(errno);
    }
    log::Config config;
    config.directory = root_ / "logs";
    config.console = false;
    ASSERT_TRUE(log::init(config));
  }
  void TearDown() override {
    log::shutdown();
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
    fs::remove_all(root_);
  }

  // A fresh small data folder holding the two files, and a fresh notifier.
  void begin_case() {
    end_case();
    data_ = root_ / ("data-" + std::to_string(++cases_));
    fs::create_directories(data_);
    ASSERT_EQ(::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror(errno);
    mounted_ = true;
    notifier_ = std::make_shared<fake::FakeNotifier>();
    app_.manage<Notifier>(notifier_);
    std::ofstream(data_ / "settings.json") << R"({"theme": "light"})";
    std::ofstream(data_ / "history.json") << R"({"entries": []})";
  }
  void end_case() {
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

  void apply(Fault fault) {
    if (fault == Fault::Full) {
      std::ofstream filler(data_ / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
    } else {
      ASSERT_EQ(::mount(nullptr, data_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    }
  }
  void lift(Fault fault) {
    if (fault == Fault::Full) {
      fs::remove(data_ / "filler");
    } else {
      ASSERT_EQ(::mount(nullptr, data_.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
    }
  }
  Json on_disk(std::string_view file) { return Json::parse(read_file(data_ / file), nullptr, false); }
  std::vector<std::string> log_lines() { return log_records(root_ / "logs"); }

  fs::path root_, data_;
  bool mounted_ = false;
  int cases_ = 0;
  fake::FakeApp app_;
  std::shared_ptr<fake::FakeNotifier> notifier_;
};

// settings.json and history.json meet the fault together, as on a real full
// disk; each is told of under its own name.
TEST_F(StoreSaveFailureTest, AnUnsavedChangeIsToldOnceAndTheWayOutLogsItsRealCause) {
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.name);
    begin_case();
    {
      auto collection = std::make_shared<StoreCollection>(data_);
      auto facility = std::make_unique<StoreFacility>(collection);
      ASSERT_TRUE(facility->start(app_));
      auto settings = collection->open("settings.json");
      auto history = collection->open("history.json");
      ASSERT_TRUE(settings && history);
      apply(c.fault);

      (*settings)->set("theme", "dark");
      (*history)->set("entries", Json::array({{{"id", "a"}}}));
      ASSERT_TRUE(eventually([&] { return notifier_->shown().size() == 2; })) << "auto-save's failure was not told";
      for (const char* file : {"settings.json", "history.json"}) {
        SCOPED_TRACE(file);
        const auto notice = notifier_->shown().at(key_of(file));
        EXPECT_NE(notice.body.find((data_ / file).string()), std::string::npos) << notice.body;
        EXPECT_NE(notice.body.find(c.cause), std::string::npos) << notice.body;
      }
      // Shown as made, and the page asking to save hears that it was not.
      EXPECT_EQ((*settings)->get("theme"), Json("dark"));
      auto saved = run_store_command(*collection, "save", {{"rid", (*settings)->resource_id()}});
      ASSERT_TRUE(saved.has_value());
      ASSERT_FALSE(saved->has_value());
      EXPECT_NE(saved->error().find(c.cause), std::string::npos) << saved->error();
      // The same failure again is not told again.
      (*settings)->set("fontSize", 14);
      EXPECT_FALSE((*settings)->save());
      EXPECT_EQ(notifier_->times_shown(key_of("settings.json")), 1);

      // The way out tries once more, fails, says why, and tells the user the
      // change is gone.
      facility->loop_ended();
      const auto lost = notifier_->shown().at(key_of("settings.json"));
      EXPECT_NE(lost.body.find(c.cause), std::string::npos) << lost.body;
      EXPECT_NE(lost.body.find("lost"), std::string::npos) << lost.body;
      facility.reset();
    }
    const auto lines = log_lines();
    EXPECT_TRUE(contains(lines, "the latest changes to settings.json are lost: cannot save " +
                                    (data_ / "settings.json").string() + ": " + c.cause))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(contains(lines, "the latest changes to history.json are lost"));
    EXPECT_FALSE(contains(lines, "came after the stores were closed")) << ::testing::PrintToString(lines);
    // What the next instance reads: the loss is real, and it was told.
    EXPECT_EQ(on_disk("settings.json"), Json({{"theme", "light"}}));
  }
}

// Once a write works again the notice goes: through a later change, or
// through the way out's last try; a new failure after that is told anew.
TEST_F(StoreSaveFailureTest, ASaveThatWorksAgainTakesTheNoticeBack) {
  for (const auto& c : kFaults) {
    for (bool by_way_out : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (by_way_out ? ", saved by the way out" : ", saved by a change"));
      begin_case();
      {
        auto collection = std::make_shared<StoreCollection>(data_);
        StoreFacility facility(collection);
        ASSERT_TRUE(facility.start(app_));
        auto settings = collection->open("settings.json");
        ASSERT_TRUE(settings);
        apply(c.fault);
        (*settings)->set("theme", "dark");
        ASSERT_TRUE(eventually([&] { return notifier_->shown().contains(key_of("settings.json")); }));
        lift(c.fault);

        if (by_way_out) {
          facility.loop_ended();
          EXPECT_EQ(on_disk("settings.json"), Json({{"theme", "dark"}}));
          EXPECT_EQ(notifier_->shown().size(), 0u) << ::testing::PrintToString(notifier_->log());
        } else {
          (*settings)->set("fontSize", 14);
          ASSERT_TRUE(eventually([&] { return notifier_->shown().empty(); })) << "the notice stayed";
          EXPECT_EQ(on_disk("settings.json"), Json({{"theme", "dark"}, {"fontSize", 14}}));
          apply(c.fault);
          (*settings)->set("fontSize", 15);
          ASSERT_TRUE(eventually([&] { return notifier_->times_shown(key_of("settings.json")) == 2; }))
              << "a new failure was not told";
          lift(c.fault);
          facility.loop_ended();
          EXPECT_EQ(on_disk("settings.json"), Json({{"theme", "dark"}, {"fontSize", 15}}));
          EXPECT_EQ(notifier_->shown().size(), 0u);
        }
      }
      const auto lines = log_lines();
      EXPECT_TRUE(contains(lines, "saved again after an earlier failure")) << ::testing::PrintToString(lines);
      EXPECT_FALSE(contains(lines, "are lost")) << ::testing::PrintToString(lines);
    }
  }
}

}  // namespace
}  // namespace quillory::platform
