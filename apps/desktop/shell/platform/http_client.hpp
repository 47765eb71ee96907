#pragma once

// HTTP for the app modules (analytics uploads, the update feed): one request
// at a time per call, any thread, TLS verified against the system's trust
// store. An HTTP status is an answer, not a failure: only a request that got
// no complete answer fails.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quillory::platform {

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpResponse;

// Why a request got no complete answer, for callers whose texts depend on it.
enum class HttpFailure {
  NoAnswer,           // no connection, TLS refused, an invalid request: nothing came back
  TimedOut,           // `timeout` or the connect time-out ran out
  Stalled,            // slower than `minimum_speed` for a whole window
  TooLarge,           // more than max_body_bytes kept, or more than max_streamed_bytes streamed
  RedirectRefused,    // a redirect to an address the request may not go to
  BodyBrokeOff,       // the answer's head came, then its body broke off
  StoppedByReceiver,  // on_body returned false
  Aborted,            // its HttpAbort fired, or abort_requests_in_flight or RequestsEnded ended it
};

// Ends requests before their time: once abort() has run, every send that
// carries this object fails at once, the one in flight within moments
// rather than at its time-out, and any started later before it connects.
// Any thread.
class HttpAbort {
 public:
  void abort();
  bool aborted() const;

 private:
  friend class HttpAbortWatch;
  mutable std::mutex mutex_;
  bool aborted_ = false;
  std::vector<std::function<void()>*> wakers_;  // of the sends waiting on it
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  std::vector<HttpHeader> headers;
  std::string body;
  // The whole exchange, connection included; zero waits as long as the
  // transfer takes.
  std::chrono::milliseconds timeout{30000};
  bool follow_redirects = false;
  // When set, the response body is handed over piece by piece instead of
  // being kept; returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> on_body;
  // Called once before on_body's first chunk with the final answer's status
  // and headers (no body), e.g. to size a buffer by its Content-Length.
  std::function<void(const HttpResponse& head)> on_head;
  // A kept body larger than this fails the request rather than filling memory.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // A streamed body larger than this fails the request: refused by its
  // Content-Length before the first byte, and by the bytes received.
  std::optional<std::uint64_t> max_streamed_bytes;
  // The address and every redirect must be https: a redirect may never
  // step down to plain http.
  bool https_only = false;
  // Fails the request once fewer than bytes_per_second * window bytes
  // arrived within the last `window`, so that a half-open connection cannot
  // hold a transfer without a time-out forever.
  struct MinimumSpeed {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds window{0};
  };
  std::optional<MinimumSpeed> minimum_speed;
  // Called once before send fails, with the kind of failure and the address
  // it concerns: a refused redirect's target, otherwise the request's URL.
  std::function<void(HttpFailure failure, std::string_view url)> on_failure;
  // Ends the request early when it fires (see HttpAbort).
  std::shared_ptr<HttpAbort> abort;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, in arrival order
  std::string body;                 // empty when the request had on_body

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
  std::string user_agent = "Quillory";
  // Trust these certificates instead of the system's (test builds only).
  std::optional<std::filesystem::path> ca_file;
  // Trust these certificates besides the system's (test builds only).
  std::optional<std::filesystem::path> extra_ca_file;
  std::chrono::milliseconds connect_timeout{10000};
};

// Options for the running build: in test builds the environment variable
// QY_TEST_CA_FILE names a CA file to trust instead of the system's.
HttpClientOptions default_http_client_options(std::string user_agent = "Quillory");

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Fails with "{method} {url}: {reason}" when no complete answer arrived.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;

  Result<HttpResponse> get(std::string url, std::vector<HttpHeader> headers = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Result<HttpResponse> post(std::string url, std::string body, std::vector<HttpHeader> headers = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
};

// Makes every request of this process that is in flight now fail at once
// (new ones still run).
void abort_requests_in_flight();
// The way out of the program: while one of these lives, every request of
// this process in flight fails at once, as above, and every later one fails
// before it starts, so that nothing on the way out waits on the network.
// The window layer holds one from the end of its loop on.
class RequestsEnded {
 public:
  RequestsEnded();
  ~RequestsEnded();
  RequestsEnded(const RequestsEnded&) = delete;
  RequestsEnded& operator=(const RequestsEnded&) = delete;
};

// The libcurl client; safe to share between threads.
std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options = default_http_client_options());

}  // namespace quillory::platform
