// Notifications as the desktop's notification server receives them: on a
// session bus of the test's own, with a server that records every call. A
// notice shown again replaces the first one, a withdrawn one is closed, and
// without a server nothing fails.

#include "platform/linux/dbus_notifier.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"

namespace quillory::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process whose first line of output is read back.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      for (const auto& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  std::string first_line() {
    char line[1024];
    if (!out_ || !std::fgets(line, sizeof line, out_)) return {};
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(quillory::testing::read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DbusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = quillory::testing::fresh_test_dir("qy-dbus-notifier");
    bus_ =
        std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    address_ = bus_->first_line();
    if (address_.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    // Read when the process first asks for the session bus.
    session_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
  }
  void start_server() {
    server_ = std::make_unique<Child>(std::vector<std::string>{QUILLORY_FAKE_NOTIFICATIONS, (dir_ / "calls").string()},
                                      std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_});
    ASSERT_EQ(server_->first_line(), "ready");
  }
  void TearDown() override {
    server_.reset();
    bus_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> server_;
  std::string address_;
  std::optional<quillory::testing::ScopedEnv> session_;
};

TEST_F(DbusNotifierTest, ANoticeShownAgainReplacesItsFirstAndAWithdrawnOneIsClosed) {
  start_server();
  DbusNotifier notifier;
  notifier.show("store-not-saved:settings.json", "Quillory could not save your changes", "first");
  notifier.show("store-not-saved:history.json", "Quillory could not save your changes", "other");
  notifier.show("store-not-saved:settings.json", "Quillory could not save your changes", "second");
  notifier.withdraw("store-not-saved:settings.json");
  // Nothing shown under this key: nothing to close.
  notifier.withdraw("never-shown");
  ASSERT_TRUE(notifier.drain(10s));
  EXPECT_EQ(lines_of(dir_ / "calls"), (std::vector<std::string>{
                                          "Notify\t1\t0\tQuillory could not save your changes\tfirst",
                                          "Notify\t2\t0\tQuillory could not save your changes\tother",
                                          "CloseNotification\t1",
                                          "Notify\t3\t0\tQuillory could not save your changes\tsecond",
                                          "CloseNotification\t3",
                                      }));
}

// A bare window manager has no notification server: the notices are only
// logged, and a server started later is used.
TEST_F(DbusNotifierTest, WithoutAServerNothingWaitsOrFails) {
  DbusNotifier notifier;
  notifier.show("store-not-saved:settings.json", "Quillory could not save your changes", "body");
  notifier.withdraw("store-not-saved:settings.json");
  EXPECT_TRUE(notifier.drain(10s));
  // A server that comes later is used.
  start_server();
  notifier.show("store-not-saved:settings.json", "Quillory could not save your changes", "again");
  ASSERT_TRUE(notifier.drain(10s));
  EXPECT_EQ(lines_of(dir_ / "calls"),
            std::vector<std::string>{"Notify\t1\t0\tQuillory could not save your changes\tagain"});
}

}  // namespace
}  // namespace quillory::platform
