/*
 * Runs the HTTP client against small servers on the loopback interface and checks what a caller
 * gets back: an answer with any status, or a failure whose text starts with the method and
 * address. The later tests end requests early, through a request's own abort, through the call
 * that aborts all requests in flight, through a time-out or through a RequestsEnded scope. Those
 * requests are sent on another thread, and the test first waits until the request is really
 * connected or stuck in its host lookup before it ends it. The waits are bounded, so a request
 * that hangs is reported as a failed assertion.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/http_server.hpp"

namespace quillory::platform {
namespace {

using quillory::testing::LoopbackServer;
using namespace std::chrono_literals;

// A 404 is a successful result for the client: only a request that got no usable answer is an
// error, and judging the status is left to the caller.
TEST(HttpClient, AnswersAnyStatusWithItsBodyAndHeaders) {
  LoopbackServer server([](const LoopbackServer::Request& request) {
    return LoopbackServer::Answer{404, "no such " + request.path, {{"X-Reason", "missing"}}};
  });
  auto http = make_http_client();

  auto answer = http->get(server.base_url() + "/latest.json", {{"Accept", "application/json"}});

  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "no such /latest.json");
  // Header names are looked up regardless of case: the server sent "X-Reason" and the lookup uses
  // "x-reason". An absent header gives an empty optional, not an empty string.
  EXPECT_EQ(answer->header("x-reason"), "missing");
  EXPECT_EQ(answer->header("absent"), std::nullopt);
  // The server keeps header names in lowercase, so "Accept" has to be looked up as "accept".
  EXPECT_EQ(server.requests().at(0).headers.at("accept"), "application/json");
}

TEST(HttpClient, PostsTheBodyWithItsHeaders) {
  LoopbackServer server;
  auto http = make_http_client();
  std::string body(300000, 'x');  // large enough that a 100-continue round trip would show

  auto answer = http->post(server.base_url() + "/api/v0/events", body, {{"App-Key", "k"}});

  ASSERT_TRUE(answer) << answer.error();
  // This is a copy, not a reference, so the indexing with [] below may insert into the map without
  // touching the server's record.
  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.headers["app-key"], "k");
  // An Expect header would have the client hold back the body until the server sends an interim
  // 100 Continue, an extra round trip.
  EXPECT_EQ(request.headers.count("expect"), 0u);
}

TEST(HttpClient, StreamsTheBodyToAReceiver) {
  LoopbackServer server([](const LoopbackServer::Request&) {
    return LoopbackServer::Answer{200, std::string(100000, 'z'), {}};
  });
  auto http = make_http_client();
  std::string received;
  HttpRequest request;
  request.url = server.base_url() + "/archive.tar.gz";
  request.max_body_bytes = 10;  // limits only what the client keeps itself
  // Chunks may be cut anywhere, so they are joined before comparing. Returning true asks for more;
  // false ends the transfer, as the last case of the next test shows.
  request.on_body = [&](std::string_view chunk) {
    received += chunk;
    return true;
  };

  auto answer = http->send(request);

  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(received, std::string(100000, 'z'));
  // With a receiver set, the body goes only there. That is why a limit of 10 bytes does not stop
  // an answer of 100000 bytes.
  EXPECT_TRUE(answer->body.empty());
}

struct Refusal {
  const char* name;
  HttpRequest request;
  // Only the start is compared, because the rest of a message may come from the system, as for a
  // refused connection.
  std::string error_start;
};

TEST(HttpClient, FailsWithATextNamingTheRequest) {
  LoopbackServer slow([](const LoopbackServer::Request&) {
    // The delay must stay well above the 200 ms time-out set below, or the server could answer in
    // time and the request would succeed.
    std::this_thread::sleep_for(1500ms);
    return LoopbackServer::Answer{};
  });
  LoopbackServer big([](const LoopbackServer::Request&) {
    return LoopbackServer::Answer{200, std::string(5000, 'b'), {}};
  });
  // A server is started and destroyed only to learn a port on which nothing listens any more, so a
  // connection to it is refused at once.
  int closed_port;
  {
    LoopbackServer gone;
    closed_port = gone.port();
  }
  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";

  HttpRequest timeout;
  timeout.url = slow.base_url() + "/slow";
  timeout.timeout = 200ms;
  HttpRequest too_large;
  too_large.url = big.base_url() + "/big";
  too_large.max_body_bytes = 100;
  HttpRequest refused;
  refused.method = "POST";
  refused.url = closed;
  HttpRequest not_http;
  not_http.url = "file:///etc/passwd";
  HttpRequest injected;
  injected.url = big.base_url() + "/big";
  // The line break inside the value would begin a second header on the wire. The client must
  // refuse the request, and its error names the header but does not repeat the value.
  injected.headers = {{"X-Note", "a\r\nX-Evil: 1"}};
  HttpRequest stopped;
  stopped.url = big.base_url() + "/big";
  stopped.on_body = [](std::string_view) { return false; };

  for (const auto& [name, request, expected] : {
           Refusal{"timeout", timeout, "GET " + timeout.url + ": no answer within 200 ms"},
           Refusal{"too large", too_large, "GET " + too_large.url + ": the answer is larger than 100 bytes"},
           Refusal{"refused", refused, "POST " + closed + ": "},
           Refusal{"not http", not_http, "GET file:///etc/passwd: only http and https addresses are allowed"},
           Refusal{"header injection", injected, "GET " + injected.url + ": invalid header \"X-Note\""},
           Refusal{"stopped by receiver", stopped, "GET " + stopped.url + ": the transfer was stopped by its receiver"},
       }) {
    // Each case gets a new client, so no connection or state of a failed request can influence the
    // next one.
    auto answer = make_http_client()->send(request);
    ASSERT_FALSE(answer) << name;
    EXPECT_TRUE(answer.error().starts_with(expected)) << name << ": " << answer.error();
  }
}

TEST(HttpClient, AnAbortEndsARequestThatGetsNoAnswer) {
  // The request's own time-out is far away: only the abort can end it.
  struct Case {
    const char* name;
    std::function<void(HttpAbort&)> fire;
  };
  const Case cases[] = {
      {"its own abort", [](HttpAbort& abort) { abort.abort(); }},
      {"every request in flight", [](HttpAbort&) { abort_requests_in_flight(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The worker's lambda holds copies of these shared pointers, so the server, the request and
    // the client outlive the test body if an assertion leaves it early while send is still
    // running.
    auto silent = std::make_shared<quillory::testing::SilentServer>();
    auto request = std::make_shared<HttpRequest>();
    request->method = "POST";
    request->url = silent->base_url() + "/api/v0/events";
    request->timeout = 10min;
    request->abort = std::make_shared<HttpAbort>();
    auto kind = std::make_shared<std::optional<HttpFailure>>();
    // The callback owns its own reference to the result slot. The slot is read only after send has
    // returned, so the value is complete by then.
    request->on_failure = [kind](HttpFailure failure, std::string_view) { *kind = failure; };
    auto http = make_http_client();

    // The destructor of a future from std::async waits for its task. It is therefore kept behind a
    // shared pointer, of which the waiting lambda below holds a copy.
    auto answer = std::make_shared<std::future<Result<HttpResponse>>>(
        std::async(std::launch::async, [http, request, silent] { return http->send(*request); }));
    // Aborting before the connection stands would only show that an aborted request is refused,
    // not that a waiting one is woken.
    ASSERT_TRUE(silent->wait_for_connection(30s));
    c.fire(*request->abort);
    auto ended = quillory::testing::returns_within(30s, [answer] { return answer->get(); });
    ASSERT_TRUE(ended) << "the request was still waiting for its answer";
    // There are two layers: the outer value says that send returned within the time, the inner one
    // whether the request succeeded. Here it must have returned, and failed.
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error(), "POST " + request->url + ": the request was aborted");
    EXPECT_EQ(*kind, HttpFailure::Aborted);
  }

  // An abort that has fired refuses later requests at once; the abort of
  // the requests in flight leaves later ones alone.
  LoopbackServer server;
  HttpRequest late;
  late.url = server.base_url() + "/late";
  late.abort = std::make_shared<HttpAbort>();
  // Fired before the request is sent, the abort must still count, so an HttpAbort stays fired and
  // cannot serve for a further request.
  late.abort->abort();
  EXPECT_EQ(make_http_client()->send(late).error(), "GET " + late.url + ": the request was aborted");
  // The same request without its abort succeeds, although all requests in flight were aborted
  // earlier in this test. That call therefore leaves no lasting state behind.
  late.abort = nullptr;
  auto answered = make_http_client()->send(late);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->status, 200);
}

// Sends on a thread of its own; the future is ready once send has returned.
// A send that never returns leaves its thread behind rather than the test.
std::shared_future<Result<HttpResponse>> send_on_a_thread(std::shared_ptr<HttpRequest> request) {
  // The promise is shared because the thread is detached and may outlive this function. The shared
  // future allows get() to be called repeatedly, which the tests do for the check and again for
  // the error text.
  auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
  auto answer = promise->get_future().share();
  std::thread([request, promise] { promise->set_value(make_http_client()->send(*request)); }).detach();
  return answer;
}

// The port plays no part, since the request never gets past the lookup to a connection. Callers
// that want no abort of their own set the field to null afterwards.
std::shared_ptr<HttpRequest> request_to_a_host_that_never_resolves(std::chrono::milliseconds timeout) {
  auto request = std::make_shared<HttpRequest>();
  request->method = "POST";
  request->url = "http://" + std::string(quillory::testing::kNeverResolves) + ":9/api/v0/events";
  request->timeout = timeout;
  request->abort = std::make_shared<HttpAbort>();
  return request;
}

TEST(HttpClient, ARequestStillLookingUpItsHostEndsAtItsAbortOrTimeOut) {
  // The name server never answers: neither an abort nor the request's own
  // time-out may wait for the lookup.
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    // The nullptr in the time-out case makes an empty std::function. Calling that would throw,
    // hence the check before it is fired.
    std::function<void(HttpAbort&)> fire;  // none: the time-out ends it
    std::string reason;
    HttpFailure failure;
  };
  const Case cases[] = {
      {"its own abort", 10min, [](HttpAbort& abort) { abort.abort(); }, "the request was aborted",
       HttpFailure::Aborted},
      {"every request in flight", 10min, [](HttpAbort&) { abort_requests_in_flight(); }, "the request was aborted",
       HttpFailure::Aborted},
      {"its time-out", 300ms, nullptr, "no answer within 300 ms", HttpFailure::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_to_a_host_that_never_resolves(c.timeout);
    auto kind = std::make_shared<std::optional<HttpFailure>>();
    request->on_failure = [kind](HttpFailure failure, std::string_view) { *kind = failure; };
    // Read before the request starts, because lookups of earlier cases may still be hanging and
    // must not be taken for the new one.
    const int hanging = quillory::testing::qy_never_resolves_hanging();

    auto answer = send_on_a_thread(request);
    ASSERT_TRUE(quillory::testing::wait_for_hanging_lookup(hanging, 30s)) << "the request never looked up its host";
    if (c.fire) c.fire(*request->abort);
    // Ten seconds is far less than the ten minutes allowed to the abort cases, so being ready here
    // proves that the abort ended the request.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the request waited for the lookup";
    ASSERT_FALSE(answer.get());
    EXPECT_EQ(answer.get().error(), "POST " + request->url + ": " + c.reason);
    EXPECT_EQ(*kind, c.failure);
  }
}

// Three stages are checked: a request already under way when the scope opens, one sent inside the
// scope, and one sent after it has closed.
TEST(HttpClient, WhileRequestsAreEndedNoneRuns) {
  // The way out of the program: the request in flight ends, though its
  // lookup hangs, and a later one fails before it connects.
  auto resolving = request_to_a_host_that_never_resolves(10min);
  // Without an abort of its own and with ten minutes to go, the request can end only through the
  // RequestsEnded scope below.
  resolving->abort = nullptr;
  const int hanging = quillory::testing::qy_never_resolves_hanging();
  auto answer = send_on_a_thread(resolving);
  ASSERT_TRUE(quillory::testing::wait_for_hanging_lookup(hanging, 30s)) << "the request never looked up its host";
  LoopbackServer server;
  const std::string later = server.base_url() + "/later";
  {
    RequestsEnded ended;
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the request in flight went on";
    ASSERT_FALSE(answer.get());
    EXPECT_EQ(answer.get().error(), "POST " + resolving->url + ": the request was aborted");
    auto refused = make_http_client()->get(later);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "GET " + later + ": the request was aborted");
    // The error text alone would not show how far the request got; the server's empty record
    // proves that it never arrived.
    EXPECT_TRUE(server.requests().empty());
  }
  // The refusal lasts only as long as the RequestsEnded object. If its destructor did not lift it,
  // every later request of the process would fail.
  auto answered = make_http_client()->get(later);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->status, 200);
}

}  // namespace
}  // namespace quillory::platform
