/*
 * Checks that one instance runs at a time and that later launches hand it their arguments over a
 * Unix socket. A guard either becomes primary and serves the socket, hands its launch over, or
 * gives up when the lock holder does not answer; the facility wraps a guard in the app's life
 * cycle. That cycle has an order: start() takes the guard, app_ready() lets waiting hand-overs
 * through, way_out_began() stops accepting them, and loop_ended() lets the next instance in.
 * Handlers run on worker threads, so the tests collect messages in a locked inbox and wait on it.
 * Each test uses a socket directory of its own.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillory::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs spawned work on threads of its own, as the window layer's pool does.
class WorkerApp final : public App {
 public:
  // A std::thread destroyed while still joinable ends the process, so every worker is joined here.
  ~WorkerApp() override {
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.join();
  }
  Window* window(std::string_view) override { return nullptr; }
  std::vector<Window*> windows() override { return {}; }
  Result<Window*> create_window(const WindowSettings&) override { return fail("no windows here"); }
  Status emit_to(std::string_view, std::string_view, const Json&) override { return {}; }
  void emit_all(std::string_view, const Json&) override {}
  // Runs the work at once on the calling thread, as there is no main loop here; run_after()
  // likewise ignores its delay.
  void post_main(std::function<void()> fn) override { fn(); }
  void run_after(std::chrono::milliseconds, std::function<void()> fn) override { fn(); }
  void spawn(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    // Threads are kept and not detached, so the destructor can wait for them.
    workers_.emplace_back(std::move(fn));
  }
  bool on_main_thread() const override { return true; }
  Status set_activation_policy(ActivationPolicy) override { return {}; }
  void quit(int) override {}
  void restart() override {}

 private:
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Collects hand-overs and lets a test wait for them.
struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Handover> messages;
  // Grows together with messages: threads[i] is the thread that delivered messages[i].
  std::vector<std::thread::id> threads;

  void push(Handover message) {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(message));
    threads.push_back(std::this_thread::get_id());
    arrived.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so messages that came before the call count as
    // well. The result is false when fewer than count have arrived after 10 seconds.
    return arrived.wait_for(lock, 10s, [&] { return messages.size() >= count; });
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // The process id keeps parallel test runs apart and the counter keeps the tests of one run
  // apart.
  void SetUp() override {
    // Unix socket paths are short; keep them well inside the limit.
    dir_ = fs::path("/tmp") / ("qy-si-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    socket_ = dir_ / "app.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The handler refers to the inbox and does not copy it, so the inbox must outlive the guard. The
  // tests declare it first for that reason.
  SingleInstanceGuard::Handler into(Inbox& inbox) {
    return [&inbox](Handover message) { inbox.push(std::move(message)); };
  }

  // Static because googletest builds a new fixture object for each test; a plain member would
  // start at 0 every time.
  static inline int counter_ = 0;
  fs::path dir_;
  fs::path socket_;
};

TEST(Handover, EncodesOneLineAndDecodesOnlyTheRightShape) {
  // The last argument holds quotes and a newline, the characters that could break a format of one
  // message per line.
  std::string line = encode_handover({"/usr/bin/quillory", "--flag", "with \"quotes\"\nand newline"}, "/home/u");
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the arguments hold
  // The decoder takes the line without its final newline.
  auto decoded = decode_handover(line.substr(0, line.size() - 1));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, (std::vector<std::string>{"/usr/bin/quillory", "--flag", "with \"quotes\"\nand newline"}));
  EXPECT_EQ(decoded->cwd, "/home/u");

  // Text that is not JSON, a value that is not an object, a missing key and a wrong type, even
  // inside the list, are all refused.
  const char* refused[] = {
      "",
      "garbage",
      "[]",
      R"({"args":[]})",
      R"({"cwd":"/"})",
      R"({"args":"a","cwd":"/"})",
      R"({"args":[1],"cwd":"/"})",
      R"({"args":[],"cwd":5})",
  };
  for (const char* text : refused) EXPECT_FALSE(decode_handover(text)) << text;
}

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsToTheFirst) {
  WorkerApp app;
  Inbox inbox;
  SingleInstanceOptions first_options;
  first_options.socket_path = socket_;
  first_options.exit_process = [](int status) { FAIL() << "the first instance must not exit (" << status << ")"; };
  SingleInstanceFacility first(
      [&](App& called, std::vector<std::string> args, std::string cwd) {
        EXPECT_EQ(&called, &app);
        inbox.push({std::move(args), std::move(cwd)});
      },
      first_options);
  ASSERT_TRUE(first.start(app));
  // Without this call the hand-over would be held back and the wait below would fail.
  first.app_ready(app);
  EXPECT_EQ(first.name(), "single-instance");
  ASSERT_TRUE(first.guard() && first.guard()->listening());
  EXPECT_EQ(app.state<SingleInstanceGuard>(), first.guard());

  std::optional<int> exit_status;
  SingleInstanceOptions second_options;
  second_options.socket_path = socket_;
  second_options.args = std::vector<std::string>{"quillory", "--settings"};
  second_options.cwd = "/home/someone/work";
  // This replacement returns, unlike a real exit, so start() comes back and the test can look at
  // the status.
  second_options.exit_process = [&](int status) { exit_status = status; };
  SingleInstanceFacility second([](App&, std::vector<std::string>, std::string) { FAIL(); }, second_options);
  WorkerApp second_app;
  ASSERT_TRUE(second.start(second_app));

  EXPECT_EQ(exit_status, 0);
  // A launch that handed over must not register a guard with its app, or other code would take it
  // for the primary.
  EXPECT_EQ(second_app.state<SingleInstanceGuard>(), nullptr);
  ASSERT_TRUE(inbox.wait_for(1));
  // Declared last and so released first: the facilities above can stop their threads without one
  // of them waiting for this mutex.
  std::lock_guard lock(inbox.mutex);
  EXPECT_EQ(inbox.messages[0].args, (std::vector<std::string>{"quillory", "--settings"}));
  EXPECT_EQ(inbox.messages[0].cwd, "/home/someone/work");
  EXPECT_NE(inbox.threads[0], std::this_thread::get_id());  // on a worker, not the caller
}

TEST_F(SingleInstanceTest, ASecondProcessExitsWithStatusZero) {
  WorkerApp app;
  Inbox inbox;
  SingleInstanceOptions options;
  options.socket_path = socket_;
  SingleInstanceFacility first(
      [&](App&, std::vector<std::string> args, std::string cwd) {
        inbox.push({args, cwd});
      },
      options);
  ASSERT_TRUE(first.start(app));
  first.app_ready(app);

  std::fflush(nullptr);  // the child's exit flushes what it inherited
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child sets no exit_process, so the built-in one is what ends it.
    SingleInstanceOptions second;
    second.socket_path = socket_;
    second.args = std::vector<std::string>{"quillory", "from-child"};
    second.cwd = "/child/dir";
    // The default exit path: the process must end inside start().
    WorkerApp child_app;
    SingleInstanceFacility facility([](App&, std::vector<std::string>, std::string) {}, second);
    (void)facility.start(child_app);
    ::_exit(42);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Had start() returned, the child would have reached _exit(42), so a 0 shows that the process
  // ended inside it.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(inbox.wait_for(1));
  std::lock_guard lock(inbox.mutex);
  EXPECT_EQ(inbox.messages[0].args, (std::vector<std::string>{"quillory", "from-child"}));
  EXPECT_EQ(inbox.messages[0].cwd, "/child/dir");
}

TEST_F(SingleInstanceTest, AStaleSocketFromACrashIsReplaced) {
  {
    // What a crashed instance leaves: a bound socket file and nobody listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    // bind() creates the socket file and close() does not remove it, which leaves the same state
    // as a crash.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(socket_));

  Inbox inbox;
  SingleInstanceGuard guard(socket_);
  auto outcome = guard.acquire({{"a"}, "/"}, into(inbox));
  ASSERT_TRUE(outcome) << outcome.error();
  // A leftover file alone must not count as a running instance; the guard replaces it and becomes
  // primary.
  EXPECT_EQ(*outcome, SingleInstanceGuard::Outcome::Primary);

  // It really listens on the path now.
  SingleInstanceGuard second(socket_);
  // The handler is null because this guard hands its launch over and receives none itself.
  EXPECT_EQ(second.acquire({{"b"}, "/x"}, nullptr), SingleInstanceGuard::Outcome::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
}

TEST_F(SingleInstanceTest, SomethingElseAtTheSocketPathIsLeftAlone) {
  // A regular file stands where the socket belongs. The guard has to report an error, and reading
  // the text back shows that it neither deleted nor overwrote the file.
  std::ofstream(socket_) << "not a socket";
  SingleInstanceGuard guard(socket_);
  auto outcome = guard.acquire({{"a"}, "/"}, nullptr);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("not this user's socket"), std::string::npos);
  std::ifstream in(socket_);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a socket");

  // The facility runs on without the guard rather than refusing to start.
  WorkerApp app;
  SingleInstanceOptions options;
  options.socket_path = socket_;
  options.exit_process = [](int status) { FAIL() << "exit " << status; };
  SingleInstanceFacility facility([](App&, std::vector<std::string>, std::string) {}, options);
  // A launch that cannot be guarded still succeeds; the app just has no guard registered.
  EXPECT_TRUE(facility.start(app));
  EXPECT_EQ(app.state<SingleInstanceGuard>(), nullptr);
}

TEST_F(SingleInstanceTest, ReleaseLetsTheNextProcessBecomePrimary) {
  Inbox first_inbox;
  SingleInstanceGuard first(socket_);
  ASSERT_EQ(first.acquire({{"1"}, "/"}, into(first_inbox)), SingleInstanceGuard::Outcome::Primary);
  first.release();
  EXPECT_FALSE(first.listening());
  // The socket file has to go too, not only the listener behind it.
  EXPECT_FALSE(fs::exists(socket_));
  first.release();  // twice is harmless

  Inbox next_inbox;
  SingleInstanceGuard next(socket_);
  EXPECT_EQ(next.acquire({{"2"}, "/"}, into(next_inbox)), SingleInstanceGuard::Outcome::Primary);
  SingleInstanceGuard third(socket_);
  EXPECT_EQ(third.acquire({{"3"}, "/"}, nullptr), SingleInstanceGuard::Outcome::HandedOver);
  ASSERT_TRUE(next_inbox.wait_for(1));
  std::lock_guard lock(first_inbox.mutex);
  // The third launch went to the new primary. A message here would mean that the released guard
  // still received something.
  EXPECT_TRUE(first_inbox.messages.empty());
}

// A launch during start-up (a double click, autostart plus a manual start)
// waits for the windows it will open; one after the loop has ended becomes an
// instance of its own instead of being handed to a program on its way out.
TEST_F(SingleInstanceTest, HandOversWaitForSetupAndEndWithTheLoop) {
  WorkerApp app;
  Inbox inbox;
  SingleInstanceOptions options;
  options.socket_path = socket_;
  options.exit_process = [](int status) { FAIL() << "the first instance must not exit (" << status << ")"; };
  SingleInstanceFacility first(
      [&](App&, std::vector<std::string> args, std::string cwd) {
        inbox.push({std::move(args), std::move(cwd)});
      },
      options);
  // The guard listens from here on, but app_ready() is held back so that the launches below arrive
  // during start-up.
  ASSERT_TRUE(first.start(app));

  for (const char* arg : {"early-1", "early-2"}) {
    SingleInstanceGuard second(socket_);
    // The sender is told of success before the handler has run, so a launch during a slow start-up
    // need not wait for the windows.
    EXPECT_EQ(second.acquire({{arg}, "/"}, nullptr), SingleInstanceGuard::Outcome::HandedOver);
  }
  // Nothing signals that a message was not delivered, so a wrong early delivery is given time to
  // show.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(inbox.mutex);
    EXPECT_TRUE(inbox.messages.empty()) << "a hand-over ran before setup";
  }

  first.app_ready(app);
  ASSERT_TRUE(inbox.wait_for(2));
  SingleInstanceGuard later(socket_);
  EXPECT_EQ(later.acquire({{"later"}, "/"}, nullptr), SingleInstanceGuard::Outcome::HandedOver);
  ASSERT_TRUE(inbox.wait_for(3));
  {
    std::lock_guard lock(inbox.mutex);
    std::vector<std::string> order;
    for (const auto& m : inbox.messages) order.push_back(m.args.at(0));
    EXPECT_EQ(order.size(), 3u);
    // Only the last place is certain: "later" was sent after both early messages had arrived,
    // while those two may come in either order.
    EXPECT_EQ(order.back(), "later");
  }

  first.loop_ended();
  SingleInstanceGuard next(socket_);
  // With a patience of 200 ms this succeeds only if loop_ended() has let go of the guard by now.
  EXPECT_EQ(next.acquire({{"next"}, "/"}, nullptr, 200ms), SingleInstanceGuard::Outcome::Primary);
}

// A launch that meets the first instance on its way out (its stores still
// being written, say) neither starts beside it nor is handed to it: it waits
// until the first has let go, then runs itself. Each row is one moment of
// the first one's life; in every row exactly one instance runs in the end.
TEST_F(SingleInstanceTest, ALaunchDuringTheWayOutWaitsAndThenRunsItself) {
  enum class Moment { Running, WayOut, Released };
  for (Moment moment : {Moment::Running, Moment::WayOut, Moment::Released}) {
    SCOPED_TRACE(static_cast<int>(moment));
    WorkerApp first_app;
    Inbox inbox;
    SingleInstanceOptions first_options;
    first_options.socket_path = socket_;
    SingleInstanceFacility first(
        [&](App&, std::vector<std::string> args, std::string cwd) {
          inbox.push({std::move(args), std::move(cwd)});
        },
        first_options);
    ASSERT_TRUE(first.start(first_app));
    first.app_ready(first_app);
    // The two calls come in the order of a real shutdown: the first ends the taking of launches
    // but keeps the guard, the second gives it up. The last row makes both calls before the second
    // launch starts.
    if (moment != Moment::Running) first.way_out_began();
    if (moment == Moment::Released) first.loop_ended();

    std::optional<int> exited;
    WorkerApp second_app;
    SingleInstanceOptions second_options;
    second_options.socket_path = socket_;
    second_options.args = std::vector<std::string>{"second"};
    second_options.exit_process = [&](int status) { exited = status; };
    SingleInstanceFacility second([](App&, std::vector<std::string>, std::string) {}, second_options);
    // start() may block until the first instance has gone, so it runs on a thread of its own while
    // the test moves the first one along.
    auto launch = std::async(std::launch::async, [&] { return second.start(second_app); });

    if (moment == Moment::WayOut) {
      // However long the way out takes: the launch neither gives up nor
      // goes ahead while the first still holds the guard.
      EXPECT_EQ(launch.wait_for(1500ms), std::future_status::timeout);
      // This is what the waiting launch needs to go ahead.
      first.loop_ended();
    }
    ASSERT_EQ(launch.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(launch.get());
    if (moment == Moment::Running) {
      EXPECT_EQ(exited, 0);  // handed over: the first runs on and shows it
      ASSERT_TRUE(inbox.wait_for(1));
      first.loop_ended();
    } else {
      // The second launch was not told to exit: it holds the guard and listens itself.
      EXPECT_EQ(exited, std::nullopt);
      EXPECT_EQ(second_app.state<SingleInstanceGuard>(), second.guard());
      ASSERT_NE(second.guard(), nullptr);
      EXPECT_TRUE(second.guard()->listening());
      std::lock_guard lock(inbox.mutex);
      EXPECT_TRUE(inbox.messages.empty()) << "handed to an instance on its way out";
    }
    // Called in each row, so an instance that did become primary lets go of the socket before the
    // next row uses the same path.
    second.loop_ended();
  }
}

// Several launches at once while the first instance's way out takes its
// time (its stores on a slow disk, say): once it has gone, one of them runs
// and every other one hands its launch to that one, whatever order they
// wake in. None waits on behind the new instance to start by itself when
// that one is quit. Each one that waited long has said so.
TEST_F(SingleInstanceTest, LaunchesDuringASlowWayOutEndWithOneInstanceTakingTheOthers) {
  constexpr std::size_t kLaunches = 4;
  WorkerApp first_app;
  Inbox first_inbox;
  SingleInstanceOptions first_options;
  first_options.socket_path = socket_;
  SingleInstanceFacility first(
      [&](App&, std::vector<std::string> args, std::string cwd) {
        first_inbox.push({std::move(args), std::move(cwd)});
      },
      first_options);
  ASSERT_TRUE(first.start(first_app));
  first.app_ready(first_app);
  first.way_out_began();

  // The mutex guards exited and notices, which the launch's thread writes and the test reads. The
  // order of the members matters when they are destroyed: started goes first and waits for the
  // async call to end, then the facility goes, and the app it used goes after that.
  struct Launch {
    WorkerApp app;
    Inbox inbox;
    std::mutex mutex;
    std::optional<int> exited;
    std::vector<bool> notices;
    std::unique_ptr<SingleInstanceFacility> facility;
    std::shared_future<Status> started;
  };
  std::vector<std::unique_ptr<Launch>> launches;
  // Guards no data of its own; it pairs with the condition variable that tells the test of a new
  // notice.
  std::mutex noticed_mutex;
  std::condition_variable noticed;
  for (std::size_t i = 0; i < kLaunches; ++i) {
    auto launch = std::make_unique<Launch>();
    // The object lives on the heap, so this pointer stays valid when the unique_ptr moves into the
    // vector.
    Launch* self = launch.get();
    SingleInstanceOptions options;
    options.socket_path = socket_;
    options.args = std::vector<std::string>{"launch-" + std::to_string(i)};
    options.cwd = "/";
    options.exit_process = [self](int status) {
      std::lock_guard lock(self->mutex);
      self->exited = status;
    };
    // Short enough that each launch gives its notice while the first instance still holds the
    // guard.
    options.waiting_notice.after = 200ms;
    options.waiting_notice.show = [self, &noticed_mutex, &noticed](bool waiting) {
      {
        // This lock is released before noticed_mutex is taken. The waiting test holds
        // noticed_mutex while its predicate takes this one, so holding both here in the opposite
        // order could deadlock.
        std::lock_guard lock(self->mutex);
        self->notices.push_back(waiting);
      }
      // Taking the mutex before notifying closes the gap between the waiter's check and its sleep,
      // in which a notification would be lost.
      std::lock_guard lock(noticed_mutex);
      noticed.notify_all();
    };
    launch->facility = std::make_unique<SingleInstanceFacility>(
        [self](App&, std::vector<std::string> args, std::string cwd) {
          self->inbox.push({std::move(args), std::move(cwd)});
        },
        options);
    launches.push_back(std::move(launch));
  }
  // The vector is complete by now, so the references the threads take to its elements stay valid.
  for (auto& launch : launches)
    launch->started =
        std::async(std::launch::async, [&launch] { return launch->facility->start(launch->app); }).share();

  // The way out lasts until every launch has told the user it waits.
  auto all_noticed = [&] {
    return std::all_of(launches.begin(), launches.end(), [](const auto& launch) {
      std::lock_guard lock(launch->mutex);
      return !launch->notices.empty();
    });
  };
  {
    std::unique_lock lock(noticed_mutex);
    EXPECT_TRUE(noticed.wait_for(lock, 30s, all_noticed)) << "a launch waited without a notice";
  }
  // Lets all the waiting launches race for the guard at once.
  first.loop_ended();

  // Whatever happens, every launch ends before the test does: an instance
  // that runs is quit, which lets the next waiting one in.
  auto running = [](const Launch& launch) { return launch.facility->guard() && launch.facility->guard()->listening(); };
  auto settled = [&] {
    // Waiting for zero seconds only asks whether start() has returned and does not block.
    return std::all_of(launches.begin(), launches.end(),
                       [](const auto& launch) { return launch->started.wait_for(0s) == std::future_status::ready; });
  };
  // The bound turns a launch that hangs into a failed check; the clean-up at the end then gets it
  // out of the way.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Kept as one answer for the checks below, since a later settled() could give another.
  const bool all_ended = settled();
  EXPECT_TRUE(all_ended) << "a launch still waits behind the instance that runs now";

  Launch* primary = nullptr;
  std::size_t handed_over = 0;
  for (auto& launch : launches) {
    // Calling get() on a launch that still waits would block the test for good.
    if (!all_ended) break;
    EXPECT_TRUE(launch->started.get());
    std::lock_guard lock(launch->mutex);
    // Each launch showed its notice once and took it back once, whether it became primary or
    // handed over.
    EXPECT_EQ(launch->notices, (std::vector<bool>{true, false})) << "the notice did not go when the wait ended";
    if (running(*launch)) {
      EXPECT_EQ(primary, nullptr) << "two instances run";
      EXPECT_EQ(launch->exited, std::nullopt);
      primary = launch.get();
    } else {
      // A launch that does not run must have exited with 0, the status of a successful hand-over,
      // and not with a failure.
      EXPECT_EQ(launch->exited, 0);
      ++handed_over;
    }
  }
  if (all_ended) {
    ASSERT_NE(primary, nullptr) << "no launch runs";
    EXPECT_EQ(handed_over, kLaunches - 1);
    // The winner has held back the other launches since its start(); this delivers them, so with
    // four launches its inbox has to reach three.
    primary->facility->app_ready(primary->app);
    EXPECT_TRUE(primary->inbox.wait_for(kLaunches - 1));
  }
  {
    std::lock_guard lock(first_inbox.mutex);
    EXPECT_TRUE(first_inbox.messages.empty()) << "handed to an instance on its way out";
  }
  // Runs only when the wait above timed out. Quitting whichever instance runs lets the next one
  // in, round after round, until no start() is still blocked.
  while (!settled()) {
    for (auto& launch : launches)
      if (running(*launch)) launch->facility->loop_ended();
    std::this_thread::sleep_for(10ms);
  }
  // Ends the winner of the normal case, which the loop above does not touch when everything has
  // settled.
  for (auto& launch : launches) launch->facility->loop_ended();
}

TEST_F(SingleInstanceTest, BeforeRestartReleasesTheGuard) {
  WorkerApp app;
  SingleInstanceOptions options;
  options.socket_path = socket_;
  SingleInstanceFacility facility([](App&, std::vector<std::string>, std::string) {}, options);
  ASSERT_TRUE(facility.start(app));
  // A restarted program is a new launch, so the old one must let go first or the new one would
  // find the guard still held.
  facility.before_restart();
  SingleInstanceGuard next(socket_);
  EXPECT_EQ(next.acquire({{"x"}, "/"}, nullptr), SingleInstanceGuard::Outcome::Primary);
}

TEST_F(SingleInstanceTest, ALockHolderThatNeverListensEndsTheLaunchWithAFailure) {
  // An instance that holds the lock but does not answer (hung, or not ours).
  int holder = ::open((socket_.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(holder, 0);
  // flock() belongs to the open file and not to the process, so this lock shuts out the guard
  // below although both are in one process.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  SingleInstanceGuard guard(socket_);
  // Nobody listens on the socket and the lock stays held, so the guard gives up once its 200 ms
  // are over and does not wait on.
  EXPECT_EQ(guard.acquire({{"x"}, "/"}, nullptr, 200ms), SingleInstanceGuard::Outcome::NoAnswer);

  std::optional<int> exit_status;
  WorkerApp app;
  SingleInstanceOptions options;
  options.socket_path = socket_;
  options.patience = 200ms;
  options.exit_process = [&](int status) { exit_status = status; };
  SingleInstanceFacility facility([](App&, std::vector<std::string>, std::string) {}, options);
  EXPECT_TRUE(facility.start(app));
  // Status 1 sets this apart from a hand-over, which exits with 0. start() itself still reports
  // success, as the launch was dealt with.
  EXPECT_EQ(exit_status, 1);
  ::close(holder);
}

TEST_F(SingleInstanceTest, MalformedMessagesAreIgnoredAndServingContinues) {
  Inbox inbox;
  SingleInstanceGuard guard(socket_);
  ASSERT_EQ(guard.acquire({{"a"}, "/"}, into(inbox)), SingleInstanceGuard::Outcome::Primary);

  // Text that is not JSON, JSON with an argument of the wrong type, and a connection that closes
  // without sending anything.
  for (const char* junk : {"garbage\n", "{\"args\":[1],\"cwd\":\"/\"}\n", ""}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    (void)!::write(fd, junk, std::strlen(junk));
    ::shutdown(fd, SHUT_WR);
    char reply[8] = {};
    // read() gives 0 when the guard just closes the connection and a negative value when it is
    // reset. A positive count would be an acknowledgement, and a sender could take its launch for
    // delivered.
    EXPECT_LE(::read(fd, reply, sizeof reply), 0) << "a malformed message got an acknowledgement";
    ::close(fd);
  }

  SingleInstanceGuard second(socket_);
  // The same guard still serves after three bad connections.
  EXPECT_EQ(second.acquire({{"good"}, "/ok"}, nullptr), SingleInstanceGuard::Outcome::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  std::lock_guard lock(inbox.mutex);
  // Exactly one message shows that none of the malformed ones reached the handler.
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0].args, std::vector<std::string>{"good"});
}

TEST(SingleInstanceSocket, DefaultPathIsPerUserInTheRuntimeDirectory) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied into a string because the pointer from getenv() may no longer be valid once setenv()
  // changes the variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  std::string uid = std::to_string(::getuid());

  ::setenv("XDG_RUNTIME_DIR", "/run/user/test", 1);
  // The user id is part of the name in both places, which keeps users apart in the shared /tmp.
  EXPECT_EQ(default_single_instance_socket(), fs::path("/run/user/test/com.quillory.app-" + uid + ".sock"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(default_single_instance_socket(), fs::path("/tmp/com.quillory.app-" + uid + ".sock"));
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  // A relative runtime directory is treated like an unset one; otherwise the socket's place would
  // depend on the directory the app was started from.
  EXPECT_EQ(default_single_instance_socket(), fs::path("/tmp/com.quillory.app-" + uid + ".sock"));

  // Puts the variable back as it was, unset included, because later tests run in the same process.
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace quillory::platform
