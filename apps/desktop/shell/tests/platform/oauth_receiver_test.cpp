/*
 * Drives a real listener over loopback sockets and checks what the browser side gets back as well
 * as what the app side is told. A test takes a port number that was just free, has the receiver
 * listen there for a window label, and sends raw HTTP text to it. A redirect or an unreadable
 * request is answered, raises one event on the fake app and ends the listener, while a favicon
 * probe is answered and leaves it running. Events arrive through the fake main thread, so a test
 * has to run that before it reads them. The request parser and the page commands are also checked
 * through tables of cases.
 */
#include "platform/oauth_receiver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_app.hpp"

namespace quillory::platform {
namespace {

using namespace std::chrono_literals;
using Kind = RedirectRequest::Kind;

// A socket that holds a loopback port for the length of a test.
class HeldPort {
 public:
  // Binding with port 0 lets the kernel pick an unused port, and getsockname() then reads back the
  // number it chose.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening, and not just binding, makes this look like a port another server really uses.
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { release(); }
  std::uint16_t port() const { return port_; }
  // Setting fd_ to -1 makes a second call do nothing, so the destructor cannot close a descriptor
  // number that has been reused since.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago.
std::uint16_t free_port() {
  // The number is copied into the return value before the destructor of held closes the socket, so
  // the caller gets a port that nothing in this function still holds.
  HeldPort held;
  return held.port();
}

int connect_to(const char* host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close() may overwrite errno, and the loopback test reads it after the call to tell a refused
    // connection from other failures.
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Sends a request and reads the whole answer (the receiver closes each connection).
std::optional<std::string> request(std::uint16_t port, const std::string& text) {
  // An empty optional means that no connection was made, which is how the tests see that the
  // listener is gone. A connection closed without an answer gives an empty string instead.
  int fd = connect_to("127.0.0.1", port);
  if (fd < 0) return std::nullopt;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // recv() returns 0 when the receiver closes the connection and a negative value on an error;
  // both end the loop, so the answer needs no Content-Length to be complete.
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

class OAuthReceiverTest : public ::testing::Test {
 protected:
  OAuthReceiverTest() { app.add_window("settings"); }

  // Waits for the receiver's event to reach the (fake) main thread.
  std::vector<fake::EmittedEvent> events_after_notification() {
    // The wait ends at the first event or after 10 seconds. The list is copied and not cleared, so
    // a test that calls this and later looks at app.emitted() still counts from its own start.
    EXPECT_TRUE(app.run_main_until([&] { return !app.emitted().empty(); }, 10s));
    return app.emitted();
  }

  fake::FakeApp app;
  // Declared after app and therefore destroyed before it, so the receiver never outlives the app
  // it was given.
  OAuthReceiver receiver;
};

TEST(OAuthRedirectRequest, ReadsTheRequestLine) {
  // The meaning of text depends on kind: the full URL for a redirect, a fixed message for an
  // invalid one, and nothing for an ignored request.
  struct Case {
    std::string head;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"GET /?code=abc&state=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Kind::Redirect,
       "http://127.0.0.1:51737/?code=abc&state=1"},
      {"GET / HTTP/1.1\r\n\r\n", Kind::Redirect, "http://127.0.0.1:51737/"},
      {"GET /cb?error=access_denied&error_description=No%20thanks HTTP/1.0\n\n", Kind::Redirect,
       "http://127.0.0.1:51737/cb?error=access_denied&error_description=No%20thanks"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", Kind::Ignored, ""},
      {"POST /?code=abc HTTP/1.1\r\n\r\n", Kind::Ignored, ""},
      {"HEAD / HTTP/1.1\r\n\r\n", Kind::Ignored, ""},
      {"GET http://elsewhere.example/?code=abc HTTP/1.1\r\n\r\n", Kind::InvalidUrl,
       "the sign-in redirect has an invalid URL"},
      {"GET /?code=a b HTTP/1.1\r\n\r\n", Kind::InvalidUrl, "the sign-in redirect has an invalid URL"},
      {"GET /?code=%zz HTTP/1.1\r\n\r\n", Kind::InvalidUrl, "the sign-in redirect has an invalid URL"},
      {"GET /?code=\x7f HTTP/1.1\r\n\r\n", Kind::InvalidUrl, "the sign-in redirect has an invalid URL"},
      {"hello\r\n\r\n", Kind::InvalidUrl, "the sign-in redirect request is malformed"},
      {"GET /?code=abc SPDY\r\n\r\n", Kind::InvalidUrl, "the sign-in redirect request is malformed"},
  };
  for (const auto& c : cases) {
    auto request = read_redirect_request(c.head, 51737);
    EXPECT_EQ(request.kind, c.kind) << c.head;
    EXPECT_EQ(request.text, c.text) << c.head;
  }
}

TEST_F(OAuthReceiverTest, ListensOnLoopbackOnlyAndAnswersTheLandingPage) {
  auto port = receiver.listen(app, {free_port()}, "<p>landing</p>", "settings");
  ASSERT_TRUE(port) << port.error();

  // Bound to 127.0.0.1, not to every address: another loopback address is refused.
  EXPECT_EQ(connect_to("127.0.0.2", *port), -1);
  // Refused, and not timed out or unreachable: the address exists on this machine but nothing
  // listens there.
  EXPECT_EQ(errno, ECONNREFUSED);

  auto answer = request(*port, get("/?code=c0de"));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  EXPECT_NE(answer->find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(answer->find("Referrer-Policy: no-referrer\r\n"), std::string::npos);
  // The blank line ends the headers, so this also shows that nothing is added before or after the
  // page passed to listen().
  EXPECT_TRUE(answer->ends_with("\r\n\r\n<p>landing</p>"));

  auto events = events_after_notification();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "settings");
  EXPECT_EQ(events[0].event, "oauth://url");
  // The payload carries the port really in use, so the page gets a complete URL and not just the
  // query.
  EXPECT_EQ(events[0].payload, Json("http://127.0.0.1:" + std::to_string(*port) + "/?code=c0de"));
}

TEST_F(OAuthReceiverTest, StopsAfterTheFirstNotification) {
  auto port = receiver.listen(app, {free_port()}, "ok", "settings");
  ASSERT_TRUE(port);
  ASSERT_TRUE(request(*port, get("/?code=first")));
  // Called for the wait alone: the first event has to be in before the second request is tried.
  events_after_notification();

  EXPECT_FALSE(request(*port, get("/?code=second"))) << "the receiver still listens";
  // Gives a wrongly posted second event the chance to show up before the count is checked.
  app.run_main();
  EXPECT_EQ(app.emitted().size(), 1u);
  // The port is free again for the next attempt.
  auto again = receiver.listen(app, {*port}, "ok", "settings");
  EXPECT_TRUE(again) << again.error();
}

TEST_F(OAuthReceiverTest, AnIdleConnectionAndAFaviconProbeDoNotStopTheRedirect) {
  auto port = receiver.listen(app, {free_port()}, "ok", "settings");
  ASSERT_TRUE(port);
  // Browsers open speculative connections that send nothing.
  int idle = connect_to("127.0.0.1", *port);
  // The idle connection stays open until the end of the test, so a receiver that served one
  // connection at a time would hang on it and never answer the requests below.
  ASSERT_GE(idle, 0);
  auto probe = request(*port, get("/favicon.ico"));
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->starts_with("HTTP/1.1 404")) << *probe;
  app.run_main();
  // The probe got its 404 but no event, so the sign-in is still pending.
  EXPECT_TRUE(app.emitted().empty());

  ASSERT_TRUE(request(*port, get("/?code=after")));
  auto events = events_after_notification();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Json("http://127.0.0.1:" + std::to_string(*port) + "/?code=after"));
  ::close(idle);
}

TEST_F(OAuthReceiverTest, AnUnreadableRequestNotifiesAnInvalidUrlWithoutEchoingIt) {
  auto port = receiver.listen(app, {free_port()}, "ok", "settings");
  ASSERT_TRUE(port);
  // The space inside the value splits the target, which makes the URL invalid. The expected
  // payload is a fixed message, so "secret value" does not reach the page.
  auto answer = request(*port, "GET /?code=secret value HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 400")) << *answer;
  auto events = events_after_notification();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "oauth://invalid-url");
  EXPECT_EQ(events[0].payload, Json("the sign-in redirect has an invalid URL"));
  // An invalid redirect ends the attempt just as a good one does.
  EXPECT_FALSE(request(*port, get("/?code=x")));
}

TEST_F(OAuthReceiverTest, TakesTheFirstFreePortOfTheList) {
  HeldPort taken;
  // Chosen while taken still holds its own port, so the two numbers differ and the receiver has to
  // move on to the second entry.
  std::uint16_t free = free_port();
  auto port = receiver.listen(app, {taken.port(), free}, "ok", "settings");
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(*port, free);
}

TEST_F(OAuthReceiverTest, FailsWhenEveryPortIsTaken) {
  HeldPort first, second;
  auto port = receiver.listen(app, {first.port(), second.port()}, "ok", "settings");
  ASSERT_FALSE(port);
  EXPECT_NE(port.error().find("no free port"), std::string::npos) << port.error();
  // The message names each port that was tried, so a user can find out what occupies them.
  EXPECT_NE(port.error().find(std::to_string(first.port())), std::string::npos) << port.error();
  EXPECT_NE(port.error().find(std::to_string(second.port())), std::string::npos) << port.error();
}

TEST_F(OAuthReceiverTest, CancelStopsTheListenerAndFreesThePort) {
  auto port = receiver.listen(app, {free_port()}, "ok", "settings");
  ASSERT_TRUE(port);
  receiver.cancel(*port);
  // Checked right after cancel() with no waiting: the socket has to be closed by the time the call
  // returns.
  EXPECT_EQ(connect_to("127.0.0.1", *port), -1);
  app.run_main();
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_TRUE(receiver.listen(app, {*port}, "ok", "settings"));
  receiver.cancel(*port);
  receiver.cancel(*port);  // twice, and for a port never used: harmless
  receiver.cancel(1);
}

TEST_F(OAuthReceiverTest, TwoAttemptsOwnTheirPortsSeparately) {
  auto a = receiver.listen(app, {free_port()}, "a", "settings");
  app.add_window("onboarding");
  auto b = receiver.listen(app, {free_port()}, "b", "onboarding");
  ASSERT_TRUE(a && b);
  // Cancelling the first attempt must leave the second one's socket, page and window label alone.
  receiver.cancel(*a);
  auto answer = request(*b, get("/?code=b"));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ends_with("b"));
  auto events = events_after_notification();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "onboarding");
}

TEST_F(OAuthReceiverTest, PageCommandsCheckTheirArguments) {
  struct Case {
    std::string op;
    Json args;
    std::string error;
  };
  const std::string ports_error = "ports must be a list of 1 to 16 port numbers";
  // 0 and 65536 lie just outside the valid range at either end, and "51737" as text is refused
  // rather than converted. A missing, empty or non-list ports value gives the same message.
  const std::vector<Case> cases = {
      {"start", Json::object(), ports_error},
      {"start", {{"ports", Json::array()}}, ports_error},
      {"start", {{"ports", 51737}}, ports_error},
      {"start", {{"ports", {0}}}, "each port must be a port number from 1 to 65535"},
      {"start", {{"ports", {65536}}}, "each port must be a port number from 1 to 65535"},
      {"start", {{"ports", {"51737"}}}, "each port must be a port number from 1 to 65535"},
      {"start", {{"ports", {51737}}, {"response", 5}}, "response must be text"},
      {"cancel", Json::object(), "missing argument: port"},
      {"cancel", {{"port", -1}}, "port must be a port number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    // The answer has two layers: the outer optional says whether the command is known, the inner
    // result whether it succeeded. Bad arguments therefore give a filled optional that holds an
    // error, and an unknown command gives an empty one.
    auto answer = receiver.handle(app, c.op, c.args, "settings");
    ASSERT_TRUE(answer.has_value()) << c.op;
    ASSERT_FALSE(answer->has_value()) << c.op << " " << c.args.dump();
    EXPECT_EQ(answer->error(), c.error) << c.args.dump();
  }
  EXPECT_FALSE(receiver.handle(app, "listen", Json::object(), "settings").has_value());
}

TEST_F(OAuthReceiverTest, PageCommandsStartAndCancel) {
  std::uint16_t free = free_port();
  auto started = receiver.handle(app, "start", {{"ports", {free}}, {"response", "<p>hi</p>"}}, "settings");
  ASSERT_TRUE(started && *started) << (started && !*started ? started->error() : "");
  EXPECT_EQ(**started, Json(free));
  // A favicon request proves that the listener runs without ending it, so there is still something
  // for cancel to stop.
  auto answer = request(free, get("/favicon.ico"));
  ASSERT_TRUE(answer);

  auto cancelled = receiver.handle(app, "cancel", {{"port", free}}, "settings");
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ(**cancelled, Json(nullptr));
  EXPECT_EQ(connect_to("127.0.0.1", free), -1);
}

}  // namespace
}  // namespace quillory::platform
