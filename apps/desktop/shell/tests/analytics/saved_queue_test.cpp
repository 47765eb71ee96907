// The events one run leaves on disk for the next: they stay there until the
// service has taken them, and reading them costs little whatever the file
// holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_support.hpp"

namespace quillory::analytics {
namespace {

namespace fs = std::filesystem;
using quillory::testing::LoopbackServer;
using namespace std::chrono_literals;

constexpr const char* kKey = "A-EU-0123456789";

// One event as the client saves it.
Json saved_event(std::string_view name) {
  return Json{{"timestamp", "2026-01-01T00:00:00.000Z"},
              {"sessionId", "1767225600000000001"},
              {"eventName", name},
              {"systemProps",
               {{"isDebug", false},
                {"locale", "en-US"},
                {"osName", "Debian GNU/Linux"},
                {"osVersion", "12"},
                {"appVersion", "1.0.0"},
                {"sdkVersion", "quillory-shell@1"}}}};
}

std::string event_line(std::string_view name) { return saved_event(name).dump(); }

// The names in the saved file, in order; empty when there is no file.
std::vector<std::string> saved_names(const fs::path& file) {
  std::vector<std::string> names;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) names.push_back(Json::parse(line).at("eventName"));
  return names;
}

std::vector<std::string> names_sent(const LoopbackServer& server) {
  std::vector<std::string> names;
  for (const auto& request : server.requests()) {
    for (const auto& event : Json::parse(request.body)) names.push_back(event.at("eventName"));
  }
  return names;
}

template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The next run meets a service that answers its first upload with one
// status and later ones with another: until a saved event has been taken,
// a crash of that run (the file as it is at that moment) still has it.
TEST(AnalyticsSavedQueue, SavedEventsStayOnDiskUntilTheServiceHasTakenThem) {
  struct Case {
    const char* name;
    int first_status;
    int later_status;
    std::vector<std::string> taken;
    std::vector<std::string> still_saved;
  };
  const std::vector<Case> cases = {
      {"the service is down", 503, 503, {}, {"a", "b", "c", "d"}},
      {"every batch taken", 200, 200, {"a", "b", "c", "d", "e"}, {}},
      {"later batches fail for the server", 200, 503, {"a", "b"}, {"c", "d"}},
      {"later batches refused for good", 200, 400, {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = quillory::testing::fresh_test_dir("analytics-kept") / "analytics-queue.jsonl";
    std::ofstream(file) << event_line("a") << "\n"
                        << event_line("b") << "\n"
                        << event_line("c") << "\n"
                        << event_line("d") << "\n";
    std::mutex mutex;
    int answered = 0;
    std::vector<std::string> taken;
    LoopbackServer server([&](const LoopbackServer::Request& request) {
      std::lock_guard lock(mutex);
      const int status = answered++ == 0 ? c.first_status : c.later_status;
      if (status == 200) {
        for (const auto& event : Json::parse(request.body)) taken.push_back(event.at("eventName"));
      }
      return LoopbackServer::Answer{status, "", {}};
    });
    ClientOptions options;
    options.base_url = server.base_url();
    options.flush_interval = 1h;
    options.max_batch = 2;
    options.request_timeout = 5s;
    options.saved_events = file;
    IngestionClient client(kKey, options);
    client.start();
    ASSERT_TRUE(client.track("e", std::nullopt));
    client.flush();

    std::lock_guard lock(mutex);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(saved_names(file), c.still_saved);
    EXPECT_EQ(fs::exists(file), !c.still_saved.empty());
  }
}

// While an upload of the saved events hangs (no answer, no time-out yet),
// they are still on disk.
TEST(AnalyticsSavedQueue, AHangingUploadLeavesTheSavedEventsOnDisk) {
  const fs::path file = quillory::testing::fresh_test_dir("analytics-hanging") / "analytics-queue.jsonl";
  std::ofstream(file) << event_line("saved") << "\n";
  auto silent = std::make_shared<quillory::testing::SilentServer>();
  ClientOptions options;
  options.base_url = silent->base_url();
  options.flush_interval = 20ms;
  options.request_timeout = 10min;
  options.saved_events = file;
  auto client = std::make_shared<IngestionClient>(kKey, options);
  client->start();
  ASSERT_TRUE(silent->wait_for_connection(30s));
  EXPECT_EQ(saved_names(file), std::vector<std::string>{"saved"});
  client->stop();
  // The way out writes the queue back: the event once, as it was.
  EXPECT_EQ(saved_names(file), std::vector<std::string>{"saved"});
}

// Lines that are not our events are skipped wherever they are and however
// long; a file bigger than the queue could ever make is read from its end,
// where the newest events are. A temporary file of a cut write goes.
TEST(AnalyticsSavedQueue, DamagedLinesAreSkippedAndStaleTemporaryFilesRemoved) {
  const fs::path dir = quillory::testing::fresh_test_dir("analytics-damaged");
  const fs::path file = dir / "analytics-queue.jsonl";
  {
    std::ofstream out(file);
    out << event_line("first") << "\n"
        << "not json\n"
        << "[1,2]\n"
        << R"({"no":"name"})"
        << "\n"
        << std::string(100 * 1024, 'x') << "\n"
        << "\n"
        << event_line("second") << "\n"
        << event_line("cut").substr(0, 40);
  }
  std::ofstream(dir / ".analytics-queue.jsonl.Ab12Cd.tmp") << "half";
  LoopbackServer server;
  ClientOptions options;
  options.base_url = server.base_url();
  options.flush_interval = 1h;
  options.saved_events = file;
  IngestionClient client(kKey, options);
  client.start();
  EXPECT_FALSE(fs::exists(dir / ".analytics-queue.jsonl.Ab12Cd.tmp"));
  ASSERT_TRUE(client.flush());
  EXPECT_EQ(names_sent(server), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(eventually([&] { return !fs::exists(file); }));
}

// A saved line of a shape the service refuses (a hand-edited file, an older
// client's) would have it refuse the whole batch, the good events sent with
// it: each such line is dropped alone and the good ones are sent and then
// leave the file. One row per way an event can be refused.
TEST(AnalyticsSavedQueue, AnEventTheServiceWouldRefuseIsDroppedAloneAndTheRestSent) {
  struct Case {
    const char* name;
    std::function<void(Json&)> damage;
  };
  const std::vector<Case> cases = {
      {"a property that is a boolean",
       [](Json& e) {
         e["props"] = {{"additive", true}};
       }},
      {"properties that are a list", [](Json& e) { e["props"] = Json::array({1}); }},
      {"no debug flag", [](Json& e) { e["systemProps"].erase("isDebug"); }},
      {"an app version that is a number", [](Json& e) { e["systemProps"]["appVersion"] = 1; }},
      {"a local time stamp", [](Json& e) { e["timestamp"] = "2026-01-01 00:00:00"; }},
      {"an empty session", [](Json& e) { e["sessionId"] = ""; }},
      {"a name that is a number", [](Json& e) { e["eventName"] = 7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = quillory::testing::fresh_test_dir("analytics-refused") / "analytics-queue.jsonl";
    Json bad = saved_event("bad");
    c.damage(bad);
    Json good_props = saved_event("with_props");
    good_props["props"] = {{"additive", "true"}, {"capture_count", 2}};
    std::ofstream(file) << event_line("a") << "\n"
                        << bad.dump() << "\n"
                        << good_props.dump() << "\n"
                        << event_line("b") << "\n";
    std::mutex mutex;
    std::vector<std::string> taken;
    LoopbackServer server([&](const LoopbackServer::Request& request) {
      std::lock_guard lock(mutex);
      for (const auto& event : Json::parse(request.body)) taken.push_back(event.dump());
      return LoopbackServer::Answer{200, "{}", {}};
    });
    ClientOptions options;
    options.base_url = server.base_url();
    options.flush_interval = 1h;
    options.saved_events = file;
    IngestionClient client(kKey, options);
    client.start();
    ASSERT_TRUE(client.flush());
    std::lock_guard lock(mutex);
    EXPECT_EQ(taken, (std::vector<std::string>{event_line("a"), good_props.dump(), event_line("b")}));
    EXPECT_FALSE(fs::exists(file));
  }
}

// A queue file of 400 MB, almost all of it one damaged line (a hole in the
// file reads as zeros), then two events. Reading it takes what a small file
// takes: run under a memory limit far below the file's size.
TEST(AnalyticsSavedQueue, AHugeDamagedFileIsReadWithinABoundedMemory) {
  const fs::path file = quillory::testing::fresh_test_dir("analytics-huge") / "analytics-queue.jsonl";
  {
    const std::string tail = "\n" + event_line("kept_1") + "\n" + event_line("kept_2") + "\n";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const off_t hole = 400LL * 1024 * 1024;
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the client and its thread, not for the damaged line.
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    rlimit limit{used + (256u << 20), used + (256u << 20)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    ClientOptions options;
    options.base_url = "http://127.0.0.1:9";
    options.flush_interval = std::chrono::hours(1);
    options.saved_events = file;
    IngestionClient client(kKey, options);
    client.start();
    ::_exit(client.queued() == 2 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the reader was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fs::remove_all(file.parent_path());
}

}  // namespace
}  // namespace quillory::analytics
