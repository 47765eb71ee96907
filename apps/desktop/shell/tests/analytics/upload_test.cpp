/*
 * Checks what IngestionClient puts on the wire, holds in its queue and keeps on disk, using local
 * test servers. track() queues an event; a flush, called by the test or made by the uploader that
 * start() launches, posts the queue in batches, and the answer decides whether a batch leaves the
 * queue. stop() ends the uploader without sending and, if a file is configured, leaves the events
 * there for the next client given the same path. The last test follows an event all the way from
 * the free track() function through AnalyticsFacility.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "analytics.hpp"
#include "platform/fake/fake_app.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_support.hpp"

namespace quillory::analytics {
namespace {

using quillory::testing::LoopbackServer;
using namespace std::chrono_literals;

constexpr const char* kKey = "A-EU-0123456789";

// The base address overrides the region in the key, so a client with an EU key still posts to the
// loopback server.
ClientOptions options_for(const LoopbackServer& server) {
  ClientOptions options;
  options.app_version = "1.2.3";
  options.base_url = server.base_url();
  options.flush_interval = 1h;  // only explicit flushes, unless a test says otherwise
  options.request_timeout = 5s;
  return options;
}

Json body_of(const LoopbackServer::Request& request) { return Json::parse(request.body); }

std::vector<std::string> names_in(const Json& batch) {
  std::vector<std::string> names;
  // at() throws when an event has no eventName, so a malformed event fails the test instead of
  // adding an empty name.
  for (const auto& event : batch) names.push_back(event.at("eventName").get<std::string>());
  return names;
}

struct UrlCase {
  const char* key;
  std::optional<std::string> base;
  Result<std::string> url;
};

class IngestionUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(IngestionUrl, FollowsTheKeysRegionOrTheGivenBase) {
  // Whole results are compared, so a refusal has to match in its text as well.
  EXPECT_EQ(ingestion_url(GetParam().key, GetParam().base), GetParam().url);
}

// Without a base, the key is trimmed and must have exactly three parts with digits last: "A-EU-"
// and "A-EU-1-2" both fail on form, while "A-XX-0123456789" passes that and fails on region. With
// a base the region is not looked up, so "A-XX-1" is accepted, and the base's trailing slash is
// not doubled before /api.
INSTANTIATE_TEST_SUITE_P(
    Analytics, IngestionUrl,
    ::testing::Values(
        UrlCase{"A-EU-0123456789", std::nullopt, "https://eu.aptabase.com/api/v0/events"},
        UrlCase{"A-US-0123456789", std::nullopt, "https://us.aptabase.com/api/v0/events"},
        UrlCase{" A-EU-0123456789\n", std::nullopt, "https://eu.aptabase.com/api/v0/events"},
        UrlCase{"A-XX-0123456789", std::nullopt, fail("the analytics app key names an unknown region \"XX\"")},
        UrlCase{"B-EU-0123456789", std::nullopt, fail("the analytics app key is not of the form A-<region>-<digits>")},
        UrlCase{"A-EU", std::nullopt, fail("the analytics app key is not of the form A-<region>-<digits>")},
        UrlCase{"A-EU-", std::nullopt, fail("the analytics app key is not of the form A-<region>-<digits>")},
        UrlCase{"A-EU-1-2", std::nullopt, fail("the analytics app key is not of the form A-<region>-<digits>")},
        UrlCase{"A-XX-1", std::string("http://127.0.0.1:9/"), "http://127.0.0.1:9/api/v0/events"},
        UrlCase{"A-EU-1", std::string("file:///tmp"),
                fail("the analytics address \"file:///tmp\" is not an http or https address")}));

TEST(AnalyticsUpload, SendsOneBatchWithTheEnvelopeTheServiceExpects) {
  LoopbackServer server;
  IngestionClient client(kKey, options_for(server));

  ASSERT_TRUE(client.track("app_started", std::nullopt));
  ASSERT_TRUE(client.track("capture_selected", Json::parse(R"({"additive":"true","capture_count":2})")));
  // The client was never started: flush() does the sending itself and returns once the answer is
  // in, so the request can be examined right away.
  ASSERT_TRUE(client.flush());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v0/events");
  EXPECT_EQ(requests[0].headers["app-key"], kKey);
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");

  Json batch = body_of(requests[0]);
  ASSERT_TRUE(batch.is_array());
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(names_in(batch), (std::vector<std::string>{"app_started", "capture_selected"}));
  // An event tracked without properties has no props key at all, not a null one.
  EXPECT_FALSE(batch[0].contains("props"));
  EXPECT_EQ(batch[1]["props"], Json::parse(R"({"additive":"true","capture_count":2})"));
  for (const auto& event : batch) {
    // regex_match has to cover the whole string, so the time must carry exactly three decimals and
    // end in Z.
    EXPECT_TRUE(std::regex_match(event["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << event["timestamp"];
    EXPECT_TRUE(std::regex_match(event["sessionId"].get<std::string>(), std::regex(R"(\d{18})")));
    EXPECT_EQ(event["systemProps"]["appVersion"], "1.2.3");
    EXPECT_EQ(event["systemProps"]["isDebug"], false);
    // These values depend on the machine and the build, so just their presence as strings is
    // checked.
    for (const char* key : {"locale", "osName", "osVersion", "sdkVersion"}) {
      EXPECT_TRUE(event["systemProps"][key].is_string()) << key;
    }
  }
  // Both events come from one client and so share its session.
  EXPECT_EQ(batch[0]["sessionId"], batch[1]["sessionId"]);
  EXPECT_EQ(client.queued(), 0u);
}

TEST(AnalyticsUpload, SplitsTheQueueIntoBatches) {
  LoopbackServer server;
  auto options = options_for(server);
  options.max_batch = 2;
  IngestionClient client(kKey, options);
  for (const char* name : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(client.track(name, std::nullopt));

  // One flush() goes on until the queue is empty: five events at two per batch make posts of 2, 2
  // and 1, in the order they were tracked.
  ASSERT_TRUE(client.flush());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(names_in(body_of(requests[0])), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names_in(body_of(requests[1])), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(names_in(body_of(requests[2])), (std::vector<std::string>{"e"}));
}

TEST(AnalyticsUpload, KeepsEventsWhenTheServerOrNetworkFailsAndDropsThemWhenRefused) {
  // Atomic because the handler reads it on another thread while flush() blocks this one.
  std::atomic<int> status{503};
  LoopbackServer server([&](const LoopbackServer::Request&) { return LoopbackServer::Answer{status.load(), "", {}}; });
  IngestionClient client(kKey, options_for(server));
  ASSERT_TRUE(client.track("first", std::nullopt));
  ASSERT_TRUE(client.track("second", std::nullopt));

  // 503 and, below, 429 are taken as passing trouble: flush() reports failure and both events stay
  // queued for another attempt.
  EXPECT_FALSE(client.flush());
  EXPECT_EQ(client.queued(), 2u);

  status = 429;
  EXPECT_FALSE(client.flush());
  EXPECT_EQ(client.queued(), 2u);

  status = 200;
  EXPECT_TRUE(client.flush());
  EXPECT_EQ(client.queued(), 0u);
  auto requests = server.requests();
  // Three flushes made three requests, so a failed flush() does not retry by itself, and the last
  // one still carries both events in order.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(names_in(body_of(requests[2])), (std::vector<std::string>{"first", "second"}));

  // A 400 is final: the event is dropped and flush() counts as successful. If it were kept, the
  // same event would be sent and refused again on each flush.
  status = 400;
  ASSERT_TRUE(client.track("refused", std::nullopt));
  EXPECT_TRUE(client.flush());
  EXPECT_EQ(client.queued(), 0u);
}

TEST(AnalyticsUpload, AnUnreachableServiceKeepsTheEvents) {
  int closed_port;
  {
    // Started just to obtain a port number; once the server is destroyed at the end of the block,
    // connecting to that port fails.
    LoopbackServer gone;
    closed_port = gone.port();
  }
  ClientOptions options;
  options.base_url = "http://127.0.0.1:" + std::to_string(closed_port);
  options.request_timeout = 2s;
  IngestionClient client(kKey, options);
  ASSERT_TRUE(client.track("kept", std::nullopt));
  EXPECT_FALSE(client.flush());
  EXPECT_EQ(client.queued(), 1u);
}

TEST(AnalyticsUpload, TheQueueIsBounded) {
  LoopbackServer server;
  auto options = options_for(server);
  options.max_queued = 3;
  options.max_batch = 10;
  IngestionClient client(kKey, options);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.track("e", std::nullopt));

  // A full queue turns away the new event and keeps the older ones. With the uploader not started,
  // nothing drains the queue before the explicit flush below makes room.
  EXPECT_EQ(client.track("one_too_many", std::nullopt), fail("the analytics queue is full (3 events waiting)"));
  ASSERT_TRUE(client.flush());
  EXPECT_TRUE(client.track("room_again", std::nullopt));
}

TEST(AnalyticsUpload, AKeyWithoutAKnownRegionRefusesEvents) {
  // Construction accepts the bad key; the error comes back from track(). No base address is given
  // here, so the region has to be known.
  IngestionClient client("A-ZZ-0123456789", ClientOptions{});
  EXPECT_EQ(client.track("app_started", std::nullopt), fail("the analytics app key names an unknown region \"ZZ\""));
}

TEST(AnalyticsUpload, TheBackgroundUploaderSendsOnItsOwnAndTheNextRunSendsWhatWasLeftWhenStopped) {
  LoopbackServer server;
  auto options = options_for(server);
  options.flush_interval = 20ms;
  IngestionClient client(kKey, options);
  client.start();
  ASSERT_TRUE(client.track("ticked", std::nullopt));
  ASSERT_TRUE(server.wait_for_requests(1, 10s));

  // Stopping sends nothing: it keeps the queue on disk.
  const auto saved = quillory::testing::fresh_test_dir("analytics-saved") / "analytics-queue.jsonl";
  // At an hour's interval the uploader has no reason to send before stop() is called, so the event
  // is still queued at that point.
  options.flush_interval = 1h;
  options.saved_events = saved;
  IngestionClient slow(kKey, options);
  slow.start();
  ASSERT_TRUE(slow.track("on_the_way_out", std::nullopt));
  slow.stop();
  EXPECT_EQ(slow.track("after_stop", std::nullopt), fail("the analytics client has stopped"));
  // The first client is still ticking every 20 ms, but with an empty queue, and an empty queue
  // produces no request. That also makes index 1 below the next client's request.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(saved));

  // The next run sends them, before its own, and only once.
  options.flush_interval = 20ms;
  IngestionClient next(kKey, options);
  // Tracked before start(), so both events are waiting when the uploader first runs and go out
  // together, the saved one ahead.
  ASSERT_TRUE(next.track("next_run", std::nullopt));
  next.start();
  ASSERT_TRUE(server.wait_for_requests(2, 10s));
  EXPECT_EQ(names_in(body_of(server.requests()[1])), (std::vector<std::string>{"on_the_way_out", "next_run"}));
  // Sent, so no longer kept (the file goes once the answer is in).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The server has the request before the client has handled its answer, so the file's removal is
  // polled for instead of checked at once.
  while (std::filesystem::exists(saved) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(saved));
}

TEST(AnalyticsUpload, StoppingAbortsAnUploadThatGetsNoAnswerAndKeepsItsEvents) {
  // Offline behind a captive portal: connections are taken, never answered.
  // Quit and a restart stop the client; they must not wait for the
  // request's time-out, nor for a long last attempt.
  auto silent = std::make_shared<quillory::testing::SilentServer>();
  ClientOptions options;
  options.base_url = silent->base_url();
  options.flush_interval = 20ms;
  // Far longer than the 30 s allowed below, so a stop() that merely sat out the time-out could not
  // pass.
  options.request_timeout = 10min;
  auto client = std::make_shared<IngestionClient>(kKey, options);
  client->start();
  ASSERT_TRUE(client->track("held", std::nullopt));
  // Makes sure the upload is in flight; without this, stop() might be tested on an idle client.
  ASSERT_TRUE(silent->wait_for_connection(30s));

  // The lambda shares ownership of the client and the server, so both stay alive for a stop() that
  // is still running after the wait has given up and the test has returned.
  auto stopped = quillory::testing::returns_within(30s, [client, silent] {
    client->stop();
    return true;
  });
  ASSERT_TRUE(stopped) << "stop waited for the upload in flight";
  // No file is configured here, so the unsent event is looked for in memory.
  EXPECT_EQ(client->queued(), 1u);
}

TEST(AnalyticsUpload, StoppingWhileTheServicesNameNeverResolvesEndsAtOnceAndKeepsTheEvents) {
  // A dead name server: the upload hangs in its lookup, and stopping must
  // not wait for that.
  const auto saved = quillory::testing::fresh_test_dir("analytics-unresolved") / "analytics-queue.jsonl";
  ClientOptions options;
  options.base_url = "http://" + std::string(quillory::testing::kNeverResolves) + ":9";
  options.flush_interval = 20ms;
  options.request_timeout = 10min;
  options.saved_events = saved;
  auto client = std::make_shared<IngestionClient>(kKey, options);
  // Read before start(), so that a lookup already hanging for another reason is not taken for this
  // client's.
  const int hanging = quillory::testing::qy_never_resolves_hanging();
  client->start();
  ASSERT_TRUE(client->track("held", std::nullopt));
  ASSERT_TRUE(quillory::testing::wait_for_hanging_lookup(hanging, 30s)) << "no upload looked up the service";

  auto stopped = quillory::testing::returns_within(10s, [client] {
    client->stop();
    return true;
  });
  ASSERT_TRUE(stopped) << "stop waited for the lookup";
  // The file holds one JSON object per line; the second getline must fail, which shows that the
  // event was saved once.
  std::ifstream file(saved);
  std::string line;
  ASSERT_TRUE(std::getline(file, line)) << "nothing was kept";
  EXPECT_EQ(Json::parse(line).at("eventName"), "held");
  EXPECT_FALSE(std::getline(file, line));
}

TEST(AnalyticsUpload, AFullBatchIsSentWithoutWaitingForTheInterval) {
  LoopbackServer server;
  auto options = options_for(server);
  // The interval from options_for() is an hour, so within the 10 s wait it must be the second
  // event, filling the batch of two, that sets off the upload.
  options.max_batch = 2;
  IngestionClient client(kKey, options);
  client.start();
  ASSERT_TRUE(client.track("a", std::nullopt));
  ASSERT_TRUE(client.track("b", std::nullopt));
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  EXPECT_EQ(names_in(body_of(server.requests()[0])), (std::vector<std::string>{"a", "b"}));
}

TEST(AnalyticsUpload, ATrackedEventReachesTheServiceThroughTheFacility) {
  LoopbackServer server;
  auto options = options_for(server);
  options.saved_events = quillory::testing::fresh_test_dir("analytics-facility") / "analytics-queue.jsonl";
  {
    // The inner block is the first run: its facility and app are gone before another facility is
    // given the same file.
    platform::fake::FakeApp app;
    AnalyticsFacility facility(kKey, options);
    ASSERT_TRUE(facility.start(app));
    // start() registers the client with the app, which is how the track() calls below reach it.
    ASSERT_NE(app.state<Client>(), nullptr);

    track(app, CaptureSelected{true, 2}, kKey);
    track(app, GenerationSucceeded{GenerationTask::Refine, WorkflowSource::Compose, 3, 18446744073709551615u}, kKey);
    facility.loop_ended();  // Quit: what is queued waits on disk
  }
  // Neither the hour-long interval nor the end of the loop has sent anything, so the request seen
  // later must come from the second facility.
  EXPECT_TRUE(server.requests().empty());

  // The next launch sends it.
  platform::fake::FakeApp app;
  options.flush_interval = 20ms;
  AnalyticsFacility next(kKey, options);
  ASSERT_TRUE(next.start(app));
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared as text: the numbers must arrive exactly, up to 2^64 - 1.
  Json batch = body_of(requests[0]);
  EXPECT_EQ(names_in(batch), (std::vector<std::string>{"capture_selected", "generation_succeeded"}));
  EXPECT_EQ(batch[0]["props"].dump(), R"({"additive":"true","capture_count":2})");
  EXPECT_EQ(batch[1]["props"].dump(),
            R"({"duration_ms":18446744073709551615,"item_count":3,"source":"compose","task":"refine"})");
  // The raw body is searched too, so the check does not depend on how the parser reads and
  // reprints the number.
  EXPECT_NE(requests[0].body.find("18446744073709551615"), std::string::npos);
}

}  // namespace
}  // namespace quillory::analytics
