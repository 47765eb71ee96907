/*
 * Drives the updater's automatic cycle and its check and install commands against a fake app whose
 * clock and task queues move only when a test moves them. A test scripts the answers, calls start
 * or a command, runs the work with advance or settle, then compares the recorded calls, log lines,
 * restarts and lock state. The cycle and the commands share one coordinator lock: it is free again
 * after a refusal or failure and stays held once a restart is asked for. The remaining tests cover
 * duration parsing, the JSON of a check result and the dispatcher's command table.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "config/app_configuration.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/log.hpp"
#include "tests/support/test_support.hpp"
#include "updater.hpp"

namespace quillory::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::fake::FakeApp;
using CheckAnswer = Result<std::optional<AvailableRelease>>;

// Leaves installed_version, notes and date unset, so by default the offer is one the bundle does
// not hold yet; tests that need those fields fill them in afterwards.
AvailableRelease release(std::string version) {
  AvailableRelease r;
  r.version = std::move(version);
  r.current_version = "0.1.4";
  r.download_url = "https://releases.example.com/quillory.tar.gz";
  r.signature = "c2ln";
  // The restart target is derived from this path: the tests expect the app to restart into
  // /opt/quillory/bin/quillory.
  r.bundle_path = "/opt/quillory";
  return r;
}

// A release server, an idle test and an installer that do what the test
// queues up, and remember how they were asked.
class UpdaterTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so the directory is removed
  // in that case too.
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, so it has to be emptied before each of them, or log_lines() would also
    // return records of an earlier test.
    directory_ = fs::temp_directory_path() / ("quillory-updater-" + std::to_string(::getpid()));
    fs::remove_all(directory_);
    log::Config config;
    config.directory = directory_;
    config.console = false;
    ASSERT_TRUE(log::init(config));
    // The updater finds its lock through the app, while the fixture keeps a pointer to the same
    // coordinator. That is how a test can hold the lock itself or look at its state.
    app_.manage(coordinator_);
    auto configuration = config::load_app_configuration();
    ASSERT_TRUE(configuration.has_value());
    app_.manage(std::make_shared<config::AppConfiguration>(std::move(*configuration)));
  }
  void TearDown() override {
    // Logging ends before its directory is deleted, so no record is written into a directory that
    // is going away.
    log::shutdown();
    fs::remove_all(directory_);
  }

  // The lambdas read the fixture's members when they are called, not when this function runs. A
  // test can therefore change answers_ or install_error_ after start() and the running cycle picks
  // up the new values.
  UpdateOperations operations() {
    return {.check = [this](platform::App&, std::string_view endpoint) -> CheckAnswer {
              endpoints_.emplace_back(endpoint);
              // An empty queue means there is no newer release, which is different from a failed
              // check.
              if (answers_.empty()) return std::nullopt;
              auto answer = answers_.front();
              // The last answer stays in the queue and is repeated. With one release queued, both
              // the first check and the one under the lock see it; with {release, release,
              // nullopt}, the third check and those after it find nothing.
              if (answers_.size() > 1) answers_.pop_front();
              return answer;
            },
            .install = [this](const AvailableRelease& r) -> InstallResult {
              installed_.push_back(r.version);
              EXPECT_TRUE(coordinator_->lock.is_locked());  // never installs without the lock
              if (install_error_) return fail(*install_error_);
              // An empty value means this install put the offered release in place itself; a
              // version means the bundle was found already holding that one.
              return InstallOutcome{found_installed_};
            },
            .is_idle =
                [this](platform::App&) {
                  ++idle_tests_;
                  // Unlike answers_, idle results are used up one by one, and an exhausted queue
                  // counts as idle. A test that lists too few values therefore lets the update go
                  // ahead rather than stall.
                  if (idle_.empty()) return true;
                  bool idle = idle_.front();
                  idle_.pop_front();
                  return idle;
                },
            .restart_runs_newer = [this](const AvailableRelease&, std::string_view marked) -> Status {
              // Recorded before the refusal is considered, so refused restarts are counted as
              // well.
              restart_checks_.emplace_back(marked);
              if (restart_refusal_) return fail(*restart_refusal_);
              return {};
            }};
  }

  // Runs worker jobs and main-thread work until none is left.
  void settle() {
    // A worker job may queue main-thread work and the other way round, so the loop ends only after
    // a pass in which both ran nothing. The sum calls both functions on every pass; a logical "or"
    // would skip the second whenever the first had work.
    while (app_.run_spawned() + app_.run_main() > 0) {
    }
  }
  // Moving the clock only makes timers due; settle() then runs what they started, so that
  // expectations after this call see the finished result.
  void advance(std::chrono::milliseconds by) {
    app_.advance(by);
    settle();
  }

  // Returns all records since SetUp, not just the new ones, so a test that reads the log twice has
  // to count the earlier lines in.
  std::vector<std::string> log_lines() { return testing::log_records(directory_); }

  const BuildConstants constants_{"a2V5", "https://releases.example.com/latest.json"};
  fs::path directory_;
  FakeApp app_;
  std::shared_ptr<UpdaterCoordinator> coordinator_ = std::make_shared<UpdaterCoordinator>();
  std::deque<CheckAnswer> answers_;
  std::deque<bool> idle_;
  std::optional<std::string> install_error_;
  // What the installation finds another one put in place meanwhile.
  std::optional<std::string> found_installed_;
  // Why a restart into the bundle would not run a newer version.
  std::optional<std::string> restart_refusal_;
  std::vector<std::string> restart_checks_;
  std::vector<std::string> endpoints_;
  std::vector<std::string> installed_;
  int idle_tests_ = 0;
};

// Both lines name 1.1.0, so they match only in tests that offer that version.
constexpr std::string_view kAvailable = "info quillory_desktop_lib::updater automatic update available: 1.1.0";
constexpr std::string_view kInstalled =
    "info quillory_desktop_lib::updater automatic update 1.1.0 installed; restarting";

TEST_F(UpdaterTest, CycleChecksAfterTheDelayAndInstallsWhenIdle) {
  answers_ = {release("1.1.0")};
  start(app_, constants_, operations(), {});
  // One millisecond short of the default delay, then exactly on it: this pins the first check to
  // 30s, neither earlier nor later.
  advance(30s - 1ms);
  EXPECT_TRUE(endpoints_.empty());
  advance(1ms);

  // First check, idle at once, then under the lock: re-test, second check, re-test.
  EXPECT_EQ(endpoints_.size(), 2u);
  EXPECT_EQ(idle_tests_, 3);
  EXPECT_EQ(installed_, std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(log_lines(), (std::vector<std::string>{std::string(kAvailable), std::string(kInstalled)}));
  EXPECT_EQ(app_.restarted_into(), fs::path("/opt/quillory/bin/quillory"));
  // Nothing may check or install again before the process ends.
  EXPECT_TRUE(coordinator_->lock.is_locked());
  // With no timer left, a later advance could not start another round.
  EXPECT_EQ(app_.pending_timers(), 0u);
}

// On a shared computer another user's app may have installed the release
// already: the cycle downloads nothing and asks nobody, and restarts into
// the bundle once the user is idle.
TEST_F(UpdaterTest, CycleRestartsIntoABundleThatAlreadyHoldsTheReleaseOnceIdle) {
  auto held = release("1.1.0");
  // Deliberately newer than the offered 1.1.0, to show that the log names the version the bundle
  // holds and not the one the server offered.
  held.installed_version = "1.2.0";
  answers_ = {held};
  // The first value keeps the cycle waiting at 30s; the rest let it through at 60s.
  idle_ = {false, true, true, true};
  start(app_, constants_, operations(), {});
  advance(30s);
  EXPECT_EQ(app_.restarts(), 0);  // the user is busy
  EXPECT_FALSE(coordinator_->lock.is_locked());
  advance(30s);
  EXPECT_TRUE(installed_.empty());
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{
                "info quillory_desktop_lib::updater automatic update 1.2.0 already installed; restarting"});
  EXPECT_EQ(app_.restarted_into(), fs::path("/opt/quillory/bin/quillory"));
  EXPECT_TRUE(coordinator_->lock.is_locked());
}

TEST_F(UpdaterTest, CycleWaitsWithoutTheLockWhileTheUserIsBusy) {
  answers_ = {release("1.1.0")};
  // The values fall as follows: busy at 30s, busy at 60s, idle at 90s, then idle at both re-tests
  // under the lock. The install needs the last three in a row.
  idle_ = {false, false, true, true, true};
  start(app_, constants_, operations(), {});
  advance(30s);
  EXPECT_EQ(endpoints_.size(), 1u);
  EXPECT_FALSE(coordinator_->lock.is_locked());  // a command may take it meanwhile
  advance(30s);
  EXPECT_EQ(idle_tests_, 2);
  EXPECT_TRUE(installed_.empty());
  advance(30s);
  // The waiting itself asks the server nothing. The second request is the check repeated under the
  // lock, since the release may have changed during a long wait.
  EXPECT_EQ(endpoints_.size(), 2u);
  EXPECT_EQ(installed_, std::vector<std::string>{"1.1.0"});
}

TEST_F(UpdaterTest, CycleGivesUpQuietlyWhenTheUserComesBackOrTheReleaseGoes) {
  // Busy at the re-test under the lock; then, six hours later, the release is withdrawn.
  answers_ = {release("1.1.0"), release("1.1.0"), std::nullopt};
  // The first value lets the cycle take the lock and the second stops it there, before the second
  // check. The queue is then empty, so the user counts as idle in the next round.
  idle_ = {true, false};
  start(app_, constants_, operations(), {});
  advance(30s);
  EXPECT_EQ(endpoints_.size(), 1u);
  EXPECT_FALSE(coordinator_->lock.is_locked());

  // Giving up costs a whole period: the next check comes six hours later, not at the 30s pace used
  // while the user is busy.
  advance(6h - 1ms);
  EXPECT_EQ(endpoints_.size(), 1u);
  advance(1ms);
  // Check 2 still finds the release, check 3 under the lock finds it withdrawn.
  EXPECT_EQ(endpoints_.size(), 3u);
  EXPECT_TRUE(installed_.empty());
  // Even the "available" line is missing, although two checks found a release: it is written only
  // once the check under the lock has confirmed the offer.
  EXPECT_TRUE(log_lines().empty());
  EXPECT_FALSE(coordinator_->lock.is_locked());
}

TEST_F(UpdaterTest, CycleLogsEachFailureOnceAndTriesAgainAPeriodLater) {
  answers_ = {fail("error sending request for url (https://releases.example.com/latest.json)")};
  // The first value is the delay before the first check and the last the period between rounds, as
  // the two advances below show.
  start(app_, constants_, operations(), {10ms, 20ms, 1000ms});
  advance(10ms);
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"warning quillory_desktop_lib::updater automatic update check failed: "
                                     "error sending request for url "
                                     "(https://releases.example.com/latest.json)"});

  // A release that will not verify: one Info record, one Warn record, lock free again.
  answers_ = {release("1.1.0")};
  install_error_ = "The signature verification failed";
  // The failed check did not end the cycle: its timer was set again for a full period.
  advance(1000ms);
  auto lines = log_lines();
  // Fatal, because the lines are indexed next. The count includes the warning from the first
  // round.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], kAvailable);
  EXPECT_EQ(lines[2],
            "warning quillory_desktop_lib::updater automatic update check failed: The signature "
            "verification failed");
  EXPECT_FALSE(coordinator_->lock.is_locked());
  EXPECT_EQ(app_.restarts(), 0);
}

TEST_F(UpdaterTest, CycleWaitsForTheLockAndUsesTheTrimmedEndpoint) {
  // Taken before the cycle starts, to show that even the first check needs the lock and not only
  // the install.
  auto held = coordinator_->lock.lock();
  // Trimming covers Unicode spaces as well as ASCII ones: the endpoint is wrapped in an
  // ideographic space and a no-break space.
  start(app_, trimmed_constants("\t a2V5 \n", "\u3000https://releases.example.com/latest.json\u00a0"), operations(),
        {});
  advance(30s);
  EXPECT_TRUE(endpoints_.empty());
  held.release();
  // The clock does not move here. The delay has already run out, so releasing the lock is enough
  // to let the check go ahead.
  settle();
  EXPECT_EQ(endpoints_, std::vector<std::string>{"https://releases.example.com/latest.json"});
}

TEST_F(UpdaterTest, NoCycleWithoutKeyOrEndpoint) {
  // A value made only of white space counts as missing after trimming, including the em space in
  // the last key. Either missing value alone is enough to keep the cycle off.
  for (auto constants : {trimmed_constants("", "https://e.com/latest.json"), trimmed_constants("a2V5", " \n\t"),
                         trimmed_constants("\u2003", "https://e.com/latest.json")}) {
    start(app_, constants, operations(), {});
    EXPECT_EQ(app_.pending_timers(), 0u);
  }
}

TEST(UpdaterDurations, TestBuildsMayShortenThePauses) {
  // Spaces and commas both separate the numbers, which are whole milliseconds. Exactly three are
  // needed: fewer, more, a negative one or one with a unit rejects the whole text instead of
  // falling back for a single value.
  EXPECT_EQ(parse_cycle_durations("200 100 5000"), (CycleDurations{200ms, 100ms, 5000ms}));
  EXPECT_EQ(parse_cycle_durations("200,100,5000"), (CycleDurations{200ms, 100ms, 5000ms}));
  for (std::string_view bad : {"", "200 100", "200 100 5000 1", "200 -1 5000", "2s 1 1"})
    EXPECT_FALSE(parse_cycle_durations(bad).has_value()) << bad;
  testing::ScopedEnv env("QY_TEST_UPDATER_DELAYS", "1 2 3");
  EXPECT_EQ(cycle_durations(), (CycleDurations{1ms, 2ms, 3ms}));
}

// ---------------------------------------------------------------- commands

struct Answers {
  // The callbacks append rather than overwrite, so a command that answered twice would show up in
  // the size.
  std::vector<Result<UpdateCheckResult>> checks;
  std::vector<std::string> install_failures;
};

TEST_F(UpdaterTest, CommandsInABuildWithoutUpdatesAnswerAtOnce) {
  auto held = coordinator_->lock.lock();  // never waited for
  Answers answers;
  const BuildConstants none = trimmed_constants(" ", "https://e.com/latest.json");
  check_for_updates(app_, none, operations(), [&](auto r) { answers.checks.push_back(r); });
  install_available_update(app_, none, operations(), [&](auto e) { answers.install_failures.push_back(e); });
  // There is no settle() before this, so both answers must have been given inside the calls
  // themselves, without a worker job and with the lock still held by the test.
  ASSERT_EQ(answers.checks.size(), 1u);
  EXPECT_EQ(to_json(*answers.checks[0]), R"({"status":"disabled","currentVersion":"0.1.4"})");
  EXPECT_EQ(answers.install_failures, std::vector<std::string>{"updates are not available in this development build"});
  EXPECT_TRUE(endpoints_.empty());
}

TEST_F(UpdaterTest, CheckCommandReportsUnderTheLock) {
  auto with_notes = release("1.2.0");
  with_notes.notes = "Faster \"captures\"";
  // The fraction and the offset must survive: 17:05:30.25+02:00 comes out as 17:05:30.25
  // +02:00:00, not converted to UTC.
  with_notes.date = *parse_release_date("2025-07-24T17:05:30.25+02:00");
  // Each command makes one check, so the three calls below get these answers in order.
  answers_ = {std::nullopt, with_notes, fail("Could not fetch a valid release JSON from the remote")};

  auto held = coordinator_->lock.lock();
  std::vector<std::string> answers;
  auto record = [&](Result<UpdateCheckResult> r) { answers.push_back(r ? to_json(*r) : "error: " + r.error()); };
  check_for_updates(app_, constants_, operations(), record);
  settle();
  EXPECT_TRUE(answers.empty());  // waits for whoever holds the lock
  held.release();
  settle();
  check_for_updates(app_, constants_, operations(), record);
  settle();
  check_for_updates(app_, constants_, operations(), record);
  settle();
  EXPECT_EQ(answers,
            (std::vector<std::string>{R"({"status":"upToDate","currentVersion":"0.1.4"})",
                                      R"({"status":"available","currentVersion":"0.1.4","version":"1.2.0",)"
                                      R"("notes":"Faster \"captures\"","date":"2025-07-24 17:05:30.25 +02:00:00"})",
                                      "error: Could not fetch a valid release JSON from the remote"}));
  EXPECT_FALSE(coordinator_->lock.is_locked());
  EXPECT_TRUE(installed_.empty());
  // A failed manual check is reported to its caller only; the cycle, by contrast, logs its failed
  // checks.
  EXPECT_TRUE(log_lines().empty());
}

// The bundle already holds the release: the check says so, and the install
// command only restarts into it, with nothing downloaded or installed.
TEST_F(UpdaterTest, CommandsRestartIntoABundleThatAlreadyHoldsTheRelease) {
  auto held = release("1.2.0");
  // Set so that the expected JSON can show that the "installed" status leaves the notes out.
  held.notes = "Faster captures";
  held.installed_version = "1.2.0";
  answers_ = {held};
  std::vector<std::string> answers;
  check_for_updates(app_, constants_, operations(),
                    [&](Result<UpdateCheckResult> r) { answers.push_back(r ? to_json(*r) : "error: " + r.error()); });
  settle();
  EXPECT_EQ(answers, std::vector<std::string>{R"({"status":"installed","currentVersion":"0.1.4","version":"1.2.0"})"});
  EXPECT_FALSE(coordinator_->lock.is_locked());
  EXPECT_EQ(app_.restarts(), 0);

  // The callback carries failures only. On success the app restarts, so a caller must not wait for
  // an answer.
  install_available_update(app_, constants_, operations(), [&](std::string e) { answers.push_back(e); });
  settle();
  EXPECT_EQ(answers.size(), 1u);  // never answered
  EXPECT_TRUE(installed_.empty());
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             "info quillory_desktop_lib::updater manual update 1.2.0 already installed; restarting"});
  EXPECT_EQ(app_.restarted_into(), fs::path("/opt/quillory/bin/quillory"));
  EXPECT_TRUE(coordinator_->lock.is_locked());
}

TEST(UpdaterCheckResult, LeavesOutWhatTheReleaseDoesNotHave) {
  UpdateCheckResult bare{UpdateCheckResult::Kind::Available, "1.0.0", "1.1.0", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(bare), R"({"status":"available","currentVersion":"1.0.0","version":"1.1.0"})");
  // Empty notes are still notes: an empty string is written out, while an absent value drops the
  // key altogether.
  bare.notes = "";
  EXPECT_EQ(to_json(bare), R"({"status":"available","currentVersion":"1.0.0","version":"1.1.0","notes":""})");
}

TEST_F(UpdaterTest, InstallCommandFailsWithTheStepsTextAndFreesTheLock) {
  // The page may have seen a release earlier, but the install command checks again for itself, and
  // here that check finds nothing.
  answers_ = {std::nullopt};
  std::vector<std::string> failures;
  auto record = [&](std::string e) { failures.push_back(std::move(e)); };
  install_available_update(app_, constants_, operations(), record);
  settle();
  answers_ = {release("1.2.0")};
  // The step's text must reach both the caller and the log unchanged, backquotes included.
  install_error_ = "`Download request failed with status: 404 Not Found`";
  install_available_update(app_, constants_, operations(), record);
  settle();
  EXPECT_EQ(failures, (std::vector<std::string>{"the update is no longer available; check again",
                                                "`Download request failed with status: 404 Not Found`"}));
  EXPECT_FALSE(coordinator_->lock.is_locked());
  EXPECT_EQ(app_.restarts(), 0);
  // Each refusal is in the log with its reason, whatever became of the page.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "warning quillory_desktop_lib::updater manual update failed: the update is no longer "
                             "available; check again",
                             "warning quillory_desktop_lib::updater manual update failed: `Download request failed "
                             "with status: 404 Not Found`"}));
}

TEST_F(UpdaterTest, InstallCommandRestartsIntoTheNewBundleHoldingTheLock) {
  answers_ = {release("1.3.0")};
  std::vector<std::string> failures;
  install_available_update(app_, constants_, operations(), [&](std::string e) { failures.push_back(e); });
  settle();
  // The queue of idle answers was left empty, so this test says nothing about a busy user; it
  // covers the lock, the log line and the restart.
  EXPECT_TRUE(failures.empty());  // never answered
  EXPECT_EQ(installed_, std::vector<std::string>{"1.3.0"});
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"info quillory_desktop_lib::updater manual update 1.3.0 installed; restarting"});
  EXPECT_EQ(app_.restarted_into(), fs::path("/opt/quillory/bin/quillory"));
  EXPECT_TRUE(coordinator_->lock.is_locked());
}

TEST(UpdaterCommands, TheDispatcherKnowsEveryCommand) {
  const std::vector<std::string_view> listed = {
      // capture and hand-over
      "get_frame", "overlay_ready", "select_region", "cancel_capture", "take_capture_ready", "reveal_capture_popup",
      "get_captures", "add_context", "remove_capture", "take_compose_start", "get_medium_hint", "start_capture_cmd",
      "start_compose_cmd", "test_capture", "hide_popup",
      // popup and compose-group geometry
      "set_popup_layout", "set_popup_content_height", "set_popup_compose_height", "set_compose_history_height",
      "focus_compose_popup", "resume_popup",
      // secondary windows
      "open_settings", "hide_settings", "open_history", "hide_history", "open_feedback", "hide_feedback",
      "open_report_issue", "hide_report_issue", "open_onboarding", "open_terms_onboarding", "hide_onboarding",
      // hot keys and tray
      "hotkey_status", "current_hotkey", "set_hotkey", "suspend_hotkey", "resume_hotkey", "refresh_tray_menu",
      // naming a key a page knows by its position only (a dead key)
      "hotkey_key_name",
      // permissions
      "accessibility_status", "request_accessibility", "screen_recording_status", "request_screen_recording",
      "open_accessibility_settings", "open_screen_recording_settings",
      // account, terms, diagnostics, analytics, updates and restart
      "auth_secret_get", "auth_secret_set", "auth_secret_delete", "accept_terms_locally", "track_analytics",
      "collect_diagnostic_logs", "check_for_updates", "install_available_update", "relaunch_app"};
  // A fixed count makes adding or dropping a command a deliberate change in two places.
  ASSERT_EQ(listed.size(), 54u);
  auto sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  // The list above is grouped for reading, so a copy is sorted. The comparison is exact:
  // command_names() has to return its names in sorted order, with none missing, extra or repeated.
  EXPECT_EQ(commands::command_names(), sorted);
}

TEST(UpdaterCommands, TheDispatcherRunsTheCheckAsATaskOfItsOwn) {
  FakeApp app;
  app.manage(std::make_shared<UpdaterCoordinator>());
  auto responder = std::make_shared<testing::CapturedAnswer>();
  platform::CommandCall call{"check_for_updates", platform::Json::object(), "settings", responder};
  // The return value says that the dispatcher knew the command; the outcome itself arrives through
  // the responder.
  ASSERT_TRUE(commands::invoke_handler(app, call));
  // This build has no key or endpoint: "disabled", answered at once, as written JSON.
  ASSERT_TRUE(responder->answer.has_value());
  // Two layers are opened in turn: whether an answer came at all, then whether it was a success.
  ASSERT_TRUE(responder->answer->has_value());
  auto* written = std::get_if<platform::JsonText>(&**responder->answer);
  ASSERT_NE(written, nullptr);
  // Only the start is compared, so the test does not depend on the version this build reports.
  EXPECT_TRUE(written->text.starts_with(R"({"status":"disabled","currentVersion":)")) << written->text;

  auto install = std::make_shared<testing::CapturedAnswer>();
  platform::CommandCall install_call{"install_available_update", platform::Json::object(), "settings", install};
  ASSERT_TRUE(commands::invoke_handler(app, install_call));
  ASSERT_TRUE(install->answer.has_value());
  EXPECT_EQ(install->answer->error(), "updates are not available in this development build");
}

// A bundle whose program would run no newer version than this one (its
// marker labelled newer by hand, or it is the very program running): no
// path restarts into it, the cycle says so once per offered version, and the
// commands answer why, with the lock free again every time. One case for
// each way the bundle comes to hold the release.
struct NoRestartCase {
  std::string_view what;
  std::optional<std::string> marked_before;  // found by the check
  std::optional<std::string> found_after;    // found once downloaded
};
const NoRestartCase kNoRestartCases[] = {
    {"installed before the check", "1.1.0", std::nullopt},
    {"installed during the download", std::nullopt, "1.1.0"},
    {"installed by this very install", std::nullopt, std::nullopt},
};

// Each case gets a fresh fixture, so log lines and recorded calls do not carry over from one to
// the next.
class UpdaterNoRestart : public UpdaterTest, public ::testing::WithParamInterface<NoRestartCase> {};

TEST_P(UpdaterNoRestart, NoPathRestartsIntoABundleThatWouldRunTheSameVersion) {
  const NoRestartCase& c = GetParam();
  restart_refusal_ = "the bundle runs 0.1.4";
  const std::string warned =
      "warning quillory_desktop_lib::updater automatic update 1.1.0 not restarted into: the bundle runs 0.1.4";
  auto offered = release("1.1.0");
  // Empty in the last two cases, which sends the cycle through the download; when set, the cycle
  // goes straight to the restart check.
  offered.installed_version = c.marked_before;
  found_installed_ = c.found_after;
  answers_ = {offered};
  start(app_, constants_, operations(), {});
  // Two whole cycles: the second says nothing more.
  advance(30s);
  // One period after the refusal, the same version is offered again.
  advance(6h);
  EXPECT_EQ(app_.restarts(), 0);
  EXPECT_FALSE(coordinator_->lock.is_locked());
  // The check is repeated in each round even though the warning is not. In the last case neither
  // source names a version, so the offered 1.1.0 is what gets passed.
  EXPECT_EQ(restart_checks_, (std::vector<std::string>{"1.1.0", "1.1.0"}));
  // The "available" line belongs to the download path, so it appears in both rounds there and not
  // at all when the bundle was already marked. The warning appears once in either case.
  const std::vector<std::string> expected =
      c.marked_before ? std::vector<std::string>{warned}
                      : std::vector<std::string>{std::string(kAvailable), warned, std::string(kAvailable)};
  EXPECT_EQ(log_lines(), expected);

  std::vector<std::string> answers;
  check_for_updates(app_, constants_, operations(),
                    [&](Result<UpdateCheckResult> r) { answers.push_back(r ? to_json(*r) : "error: " + r.error()); });
  settle();
  install_available_update(app_, constants_, operations(), [&](std::string e) { answers.push_back(e); });
  settle();
  ASSERT_EQ(answers.size(), 2u);
  // Only a bundle marked beforehand makes the check itself fail. In the other two cases the check
  // does not see the bundle as holding the release, and the refusal comes from the install
  // command.
  if (c.marked_before) {
    EXPECT_EQ(answers[0], "error: the bundle runs 0.1.4");
  }
  EXPECT_EQ(answers[1], "the bundle runs 0.1.4");
  EXPECT_EQ(app_.restarts(), 0);
  EXPECT_FALSE(coordinator_->lock.is_locked());
}

INSTANTIATE_TEST_SUITE_P(EachWayOfInstalling, UpdaterNoRestart, ::testing::ValuesIn(kNoRestartCases));

// Another install put the release in place while this one downloaded it:
// the installation says so, and the command and the cycle restart into it
// as they do when the check found it, logging the version the bundle holds.
TEST_F(UpdaterTest, AReleaseFoundInstalledOnceDownloadedIsOnlyRestartedInto) {
  // Differs from the offered 1.1.0 so the versions can be told apart below: the install is asked
  // for 1.1.0, while the restart check and the log use 1.2.0.
  found_installed_ = "1.2.0";
  answers_ = {release("1.1.0")};
  start(app_, constants_, operations(), {});
  advance(30s);
  EXPECT_EQ(installed_, std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(restart_checks_, std::vector<std::string>{"1.2.0"});
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                std::string(kAvailable),
                "info quillory_desktop_lib::updater automatic update 1.2.0 already installed; restarting"}));
  EXPECT_EQ(app_.restarted_into(), fs::path("/opt/quillory/bin/quillory"));
  EXPECT_TRUE(coordinator_->lock.is_locked());
}

}  // namespace
}  // namespace quillory::updater
