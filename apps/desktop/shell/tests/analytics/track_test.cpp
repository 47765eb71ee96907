/*
 * Watches two outputs of track(): the activity lines in a log file and the calls that reach a
 * recording client. The fixture empties a directory for each test; a test then starts the log,
 * registers a client with the fake app if it needs one, and tracks. The log must be started first,
 * because the lines are read back from that directory. The command tests take the same route from
 * a page's arguments, and the last test checks key trimming without the fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analytics.hpp"
#include "commands.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/log.hpp"
#include "tests/support/test_support.hpp"

namespace quillory::analytics {
namespace {

namespace fs = std::filesystem;

class RecordingClient final : public Client {
 public:
  struct Call {
    std::string name;
    std::optional<Json> properties;
  };

  Status track(std::string_view name, std::optional<Json> properties) override {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal is returned, so a refused event still counts in calls; the
    // silent-refusal test relies on that to see that the client was asked.
    calls.push_back({std::string(name), std::move(properties)});
    if (refusal) return fail(*refusal);
    return {};
  }

  std::mutex mutex_;
  std::vector<Call> calls;
  // Unset accepts each event; when set, its text is the error of every track() call.
  std::optional<std::string> refusal;
};

// Sends the log to a file of its own and reads back the lines of the
// analytics targets.
class TrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes that run at the same time. Tests within one process
    // share the path, so it is emptied before and after each.
    directory_ = fs::temp_directory_path() / ("quillory-track-" + std::to_string(::getpid()));
    fs::remove_all(directory_);
    // A value inherited from the environment would let debug lines into the exact comparisons
    // below.
    unsetenv("QY_DEBUG");
    client_ = std::make_shared<RecordingClient>();
  }

  void TearDown() override {
    // The log is shut down before the directory holding its file is removed, and each test that
    // needs it initialises it anew.
    log::shutdown();
    unsetenv("QY_DEBUG");
    fs::remove_all(directory_);
  }

  void start_log(bool debug_level) {
    log::Config config;
    config.directory = directory_;
    config.debug = debug_level;
    config.console = false;
    // A failed ASSERT in a helper leaves the helper but not the calling test, which runs on
    // already marked as failed.
    ASSERT_TRUE(log::init(config));
  }

  std::vector<std::string> log_lines() { return testing::log_records(directory_); }

  fs::path directory_;
  platform::fake::FakeApp app_;
  std::shared_ptr<RecordingClient> client_;
};

constexpr std::string_view kKey = "A-EU-0123456789";

TEST_F(TrackTest, LogsTheActivityLineAndHandsTheEventOver) {
  start_log(false);
  // Registered under the Client interface and not as RecordingClient, since the type argument is
  // what the app files the object under.
  app_.manage<Client>(client_);

  track(app_, AppStarted{}, kKey);
  track(app_, CaptureSelected{false, 1}, kKey);
  track(app_, ReplyCopied{CopiedTask::Suggest, WorkflowSource::Capture, ResultKind::Generated, std::nullopt}, kKey);

  EXPECT_EQ(log_lines(), (std::vector<std::string>{"info quillory_desktop::activity app_started",
                                                   "info quillory_desktop::activity capture_selected",
                                                   "info quillory_desktop::activity reply_copied"}));
  ASSERT_EQ(client_->calls.size(), 3u);
  EXPECT_EQ(client_->calls[0].name, "app_started");
  EXPECT_FALSE(client_->calls[0].properties.has_value());  // absent, not an empty object
  // Compared as text to pin the types: the bool arrives as the string "false", the count as the
  // bare number 1.
  EXPECT_EQ(client_->calls[1].properties->dump(), R"({"additive":"false","capture_count":1})");
  // Four fields went in and three keys come out: the one given as nullopt is left out instead of
  // being sent as null.
  EXPECT_EQ(client_->calls[2].properties->dump(), R"({"result_kind":"generated","source":"capture","task":"suggest"})");
}

TEST_F(TrackTest, ABlankKeyKeepsTheActivityLineButHandsNothingOver) {
  start_log(true);
  // With debug logging on and QY_DEBUG set, a refusal would show up as a line. The four activity
  // lines standing alone prove that a blank key is not handled as one.
  setenv("QY_DEBUG", "", 1);
  app_.manage<Client>(client_);

  for (std::string_view key : {"", "   ", "\t\n", "\xC2\xA0\xE3\x80\x80"}) track(app_, CaptureStarted{}, key);

  EXPECT_EQ(log_lines(), std::vector<std::string>(4, "info quillory_desktop::activity capture_started"));
  EXPECT_TRUE(client_->calls.empty());
}

TEST_F(TrackTest, ARefusalIsSilentWithoutQyDebug) {
  start_log(true);  // even at Debug level, only QY_DEBUG lets the failure through
  client_->refusal = "queue full";
  app_.manage<Client>(client_);

  track(app_, CaptureStarted{}, kKey);

  EXPECT_EQ(log_lines(), std::vector<std::string>{"info quillory_desktop::activity capture_started"});
  EXPECT_EQ(client_->calls.size(), 1u);
}

TEST_F(TrackTest, ARefusalBecomesADebugLineWithQyDebugSetEvenToNothing) {
  // Set before start_log(), whose level comes from debug_env(); at a level without debug the
  // second line expected below would not be written.
  setenv("QY_DEBUG", "", 1);
  start_log(log::debug_env());
  client_->refusal = "queue full";
  app_.manage<Client>(client_);

  track(app_, CaptureStarted{}, kKey);

  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "info quillory_desktop::activity capture_started",
                             "debug quillory_desktop_lib::analytics [analytics] failed to enqueue capture_started: "
                             "queue full"}));
}

TEST_F(TrackTest, AMissingClientIsTreatedAsARefusal) {
  setenv("QY_DEBUG", "1", 1);
  start_log(true);

  track(app_, ComposeStarted{}, kKey);

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info quillory_desktop::activity compose_started");
  // Just the start is compared, so the reason given after the colon may change freely.
  EXPECT_TRUE(
      lines[1].starts_with("debug quillory_desktop_lib::analytics [analytics] failed to enqueue compose_started: "))
      << lines[1];
}

// The page's road in: the command's argument reader and its exact refusals.
struct CommandCase {
  std::string name;
  Json args;
  std::optional<std::string> error;  // nullopt: answered null and tracked
};

class TrackAnalyticsCommand : public TrackTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(TrackAnalyticsCommand, AnswersNullOrTheReadersText) {
  const auto& c = GetParam();
  // No client is registered, so the activity line is what shows that the event was decoded and
  // tracked.
  start_log(false);
  auto responder = std::make_shared<quillory::testing::CapturedAnswer>();
  platform::CommandCall call{"track_analytics", c.args, "popup", responder};
  // True even for the refused arguments: the return value says the command was recognised, while
  // its outcome goes to the responder, which must be filled by the time this returns.
  ASSERT_TRUE(commands::invoke_handler(app_, call));
  ASSERT_TRUE(responder->answer.has_value());
  const auto& answer = *responder->answer;
  if (c.error) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), *c.error);
    EXPECT_TRUE(log_lines().empty());  // nothing tracked
  } else {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(std::get<Json>(*answer), Json(nullptr));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"info quillory_desktop::activity app_started"});
  }
}

// An empty object and an array both count as lacking the event key and get the same text. Once the
// key is there, the decoder's own message follows the same prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackAnalyticsCommand,
    ::testing::Values(
        CommandCase{"Tracked", Json{{"event", {{"name", "app_started"}}}}, std::nullopt},
        CommandCase{"NoEventKey", Json::object(),
                    "invalid args `event` for command `track_analytics`: command track_analytics missing required "
                    "key event"},
        CommandCase{"NoArgumentObject", Json::array(),
                    "invalid args `event` for command `track_analytics`: command track_analytics missing required "
                    "key event"},
        // Null is a value the decoder refuses in its own words, not a missing key.
        CommandCase{"NullEvent", Json{{"event", nullptr}},
                    "invalid args `event` for command `track_analytics`: invalid type: null, expected internally "
                    "tagged enum AnalyticsEvent"},
        CommandCase{"NoTag", Json{{"event", Json::object()}},
                    "invalid args `event` for command `track_analytics`: missing field `name`"}),
    [](const auto& info) { return info.param.name; });

TEST(AnalyticsKey, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t A-EU-1 \r\n"), "A-EU-1");
  // The literal is split because a \x escape takes in every hex digit after it: written together,
  // the A of the key would become part of \x83.
  EXPECT_EQ(trim_white_space("\xE2\x80\x83"
                             "A-EU-1"
                             "\xC2\x85"),
            "A-EU-1");
  // White space is cut at the ends and kept inside.
  EXPECT_EQ(trim_white_space("A - B"), "A - B");
  EXPECT_FALSE(key_configured("\xE2\x80\xA8 \xC2\xA0"));
  EXPECT_TRUE(key_configured(" x "));
}

}  // namespace
}  // namespace quillory::analytics
