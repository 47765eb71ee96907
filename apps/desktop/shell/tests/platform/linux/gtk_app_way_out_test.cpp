// The real window layer's way out with a slow disk and a background job that
// never ends, so the process leaves through _Exit: the settings write in
// progress at Quit lands before the next launch may start and before the
// process ends. Needs an X display (scripts/session).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_builder.hpp"
#include "platform/single_instance.hpp"
#include "platform/store.hpp"
#include "tests/support/test_support.hpp"

namespace quillory::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json read_json(const fs::path& file) { return Json::parse(quillory::testing::read_file(file), nullptr, false); }

// The child: an app with the single-instance guard and the stores, whose
// first settings write quits the app from inside its fsync and then takes
// 1.5 s there, while a background job runs on for a minute.
[[noreturn]] void run_quitting_app(const fs::path& data, const fs::path& socket) {
  // The web context keeps its data under these: never the user's own.
  ::setenv("XDG_DATA_HOME", (data.parent_path() / "xdg-data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (data.parent_path() / "xdg-cache").c_str(), 1);
  std::atomic<App*> running{nullptr};
  std::atomic<bool> first{true};
  auto collection = std::make_shared<StoreCollection>(data, [&](WriteStep step) {
    if (step != WriteStep::Sync || !first.exchange(false)) return;
    running.load()->quit(0);
    std::this_thread::sleep_for(1500ms);
  });
  SingleInstanceOptions options;
  options.socket_path = socket;
  options.args = std::vector<std::string>{"first"};
  options.cwd = "/";
  AppBuilder builder;
  builder
      .facility(std::make_unique<SingleInstanceFacility>([](App&, std::vector<std::string>, std::string) {}, options))
      .facility(std::make_unique<StoreFacility>(collection));
  builder.setup([&](App& app) -> Status {
    running = &app;
    app.spawn([] { std::this_thread::sleep_for(60s); });
    auto settings = collection->open("settings.json");
    if (!settings) return fail(settings.error());
    (*settings)->set("theme", "dark");
    return {};
  });
  AppContext context;
  context.product_name = "Quillory";
  context.version = "0.0.0";
  context.identifier = "com.quillory.app";
  const int status = builder.run(std::move(context));
  // Returning at all means the job ended, which it cannot have.
  std::_Exit(status == 0 ? 10 : 11);
}

TEST(GtkAppWayOut, AStoreWriteInProgressLandsBeforeTheNextLaunchAndBeforeExit) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  const fs::path dir = quillory::testing::fresh_test_dir("qy-way-out");
  const fs::path data = dir / "data";
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"theme": "system"})";
  // Unix socket paths are short.
  const fs::path socket = fs::path("/tmp") / ("qy-way-out-" + std::to_string(::getpid()) + ".sock");

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) run_quitting_app(data, socket);

  // A second launch, again and again until it is an instance of its own: a
  // launch while the first still runs is handed to it; one on its way out
  // waits. Once it runs, the file must hold the change.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(socket)) << "the app never took the guard";
  std::optional<SingleInstanceGuard::Outcome> outcome;
  SingleInstanceGuard next(socket);
  while (std::chrono::steady_clock::now() < deadline) {
    auto tried = next.acquire({{"second"}, "/"}, nullptr, 200ms);
    ASSERT_TRUE(tried) << tried.error();
    if (*tried == SingleInstanceGuard::Outcome::Primary) {
      outcome = *tried;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(outcome, SingleInstanceGuard::Outcome::Primary);
  EXPECT_EQ(read_json(data / "settings.json"), (Json{{"theme", "dark"}})) << "the next launch read the old file";
  next.release();

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "did not leave through _Exit with status 0";
  EXPECT_EQ(read_json(data / "settings.json"), (Json{{"theme", "dark"}}));
  for (const auto& entry : fs::directory_iterator(data)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillory::platform
