/*
 * Sends HTTP requests through libcurl, blocking the calling thread until the answer is complete or
 * the transfer ends. CurlHttpClient::send sets up the handles, then drives them in a loop while
 * on_header, on_write and on_progress fill a Transfer or note in it why they stopped. After the
 * loop, send turns those notes and libcurl's code into a response or a failure. Other threads can
 * end a send through HttpAbort, abort_requests_in_flight or RequestsEnded: HttpAbortWatch
 * registers a waker with both registers for as long as the loop runs.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

namespace quillory::platform {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for negative values, which a plain char above
           // 127 may be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result points into the caller's buffer. Line ends are cut at the back only, which is where
// libcurl's header lines carry them, so a bare CRLF becomes empty and marks the end of a head.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Header and body state of one transfer.
struct Transfer {
  Transfer(const HttpRequest* request, CURL* easy) : request(request), easy(easy) {}

  // Both pointers are borrowed: the request and the easy handle must outlive the transfer, as they
  // do inside send.
  const HttpRequest* request;
  CURL* easy;
  HttpResponse response;
  // The flags set when a callback stops the transfer are needed because libcurl then reports only
  // a general write or callback error; send reads them to name the real cause.
  bool head_reported = false;
  bool body_too_large = false;
  bool aborted_by_caller = false;
  // The status of the answer whose headers are arriving, and whether the
  // final answer's head (not a redirect's, not a 1xx) has been read.
  long status = 0;
  bool final_head_done = false;
  std::optional<std::string> refused_redirect;
  std::uint64_t streamed = 0;
  // Stall watch: (time, bytes received) samples about a second apart,
  // reaching back one window.
  std::deque<std::pair<std::chrono::steady_clock::time_point, curl_off_t>> samples;
  bool stalled = false;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute address a Location header points to from the current one.
std::optional<std::string> resolve_location(CURL* easy, std::string_view location) {
  const char* current = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // The current address goes in first, because libcurl's URL parser resolves a relative one
  // against what the handle already holds: with the path /a/b, a Location of "c" gives /a/c.
  if (!url || current == nullptr || curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::string target(location);
  // Accepts schemes libcurl does not know, so that the refusal can still name such a target.
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* resolved = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return std::nullopt;
  // The text belongs to libcurl, so it is copied and then released with curl_free.
  std::string text(resolved);
  curl_free(resolved);
  return text;
}

// Called once for each header line, including the status line and the empty line that closes a
// head. Any return value other than the line's length makes libcurl end the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Every status line starts a new answer (redirects, 100 Continue): only
  // the final answer's headers are kept.
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();
    transfer->status = 0;
    // Takes the three characters after the first space: "HTTP/1.1 301 Moved" gives 301. A line
    // without a number leaves the status at 0, which never counts as a final head.
    if (auto space = line.find(' '); space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), transfer->status);
    }
  } else if (trim(line).empty()) {
    // With following on, 100, 301, 200 marks only the 200 as final. With following off, the 301 is
    // itself the final answer.
    const bool followed = transfer->request->follow_redirects && is_redirect(transfer->status);
    if (transfer->status >= 200 && !followed) transfer->final_head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto name = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    transfer->response.headers.push_back({std::string(name), std::string(value)});
    // Refused before libcurl follows it, naming where it would have gone.
    if (transfer->request->https_only && transfer->request->follow_redirects && is_redirect(transfer->status) &&
        equal_ignoring_case(name, "location")) {
      auto target = resolve_location(transfer->easy, value);
      if (!target || !target->starts_with("https://")) {
        // An address that cannot be resolved is refused as well, and is then reported as the
        // server wrote it.
        transfer->refused_redirect = target.value_or(std::string(value));
        return 0;
      }
    }
  }
  return size * count;
}

// Takes one piece of the body, either handing it to on_body or collecting it in the response. A
// streamed answer therefore leaves response.body empty.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  // The head is reported with the first piece of the body, when the headers of earlier answers
  // have already been cleared. The status must be fetched here because send fills it in only at
  // the end.
  if (transfer->request->on_head && !transfer->head_reported) {
    transfer->head_reported = true;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->response.status);
    transfer->request->on_head(transfer->response);
  }
  if (transfer->request->on_body) {
    // Counted before delivery: with a limit of 100 and 90 bytes passed on, a chunk of 20 is
    // withheld whole. Exactly 100 bytes are still allowed.
    transfer->streamed += chunk.size();
    if (transfer->request->max_streamed_bytes && transfer->streamed > *transfer->request->max_streamed_bytes) {
      transfer->body_too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!transfer->request->on_body(chunk)) {
      transfer->aborted_by_caller = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return chunk.size();
  }
  // Checked before appending, so the collected body never grows beyond max_body_bytes; reaching it
  // exactly is fine.
  if (transfer->response.body.size() + chunk.size() > transfer->request->max_body_bytes) {
    transfer->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->response.body.append(chunk);
  return chunk.size();
}

// libcurl calls this about once a second even while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  // Installed only when the request has a minimum_speed with a positive window, which is why it is
  // dereferenced unchecked below.
  auto* transfer = static_cast<Transfer*>(user);
  const auto& speed = *transfer->request->minimum_speed;
  const auto now = std::chrono::steady_clock::now();
  auto& samples = transfer->samples;
  // One sample a second keeps the queue short. Windows under two seconds are too small for that
  // spacing, so there each call adds a sample.
  if (samples.empty() || now - samples.back().first >= std::chrono::seconds(1) ||
      speed.window < std::chrono::seconds(2)) {
    samples.emplace_back(now, received);
  }
  // Keep the newest sample that is at least a window old as the base.
  while (samples.size() >= 2 && now - samples[1].first >= speed.window) samples.pop_front();
  const auto span = now - samples.front().first;
  // No verdict before a whole window has been observed, so a slow start gets that long to recover.
  if (span < speed.window) return 0;
  const auto seconds = std::chrono::duration<double>(span).count();
  // Compares with the time really covered: at 100 bytes a second and a span of 10.5 seconds, fewer
  // than 1050 new bytes count as a stall. Returning nonzero makes libcurl stop.
  if (static_cast<double>(received - samples.front().second) < static_cast<double>(speed.bytes_per_second) * seconds) {
    transfer->stalled = true;
    return 1;
  }
  return 0;
}

// Gives nullopt when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void global_init() {
  // Clients may be made on several threads at once, and libcurl's global setup must be finished
  // before any of them uses it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The sends in flight in this process, each by the call that wakes it, and
// how many RequestsEnded live (while any does, no send may start).
struct InFlight {
  // Guards both members below. The wakers are borrowed pointers, each owned by the HttpAbortWatch
  // that registered it.
  std::mutex mutex;
  std::vector<std::function<void()>*> wakers;
  int ended = 0;
};

InFlight& in_flight() {
  // Built on first use, so it is ready even for a caller that runs during static initialisation.
  static InFlight sends;
  return sends;
}

void remove_waker(std::mutex& mutex, std::vector<std::function<void()>*>& wakers, std::function<void()>* waker) {
  std::lock_guard lock(mutex);
  std::erase(wakers, waker);
}

}  // namespace

// One send's watch for an abort: marks the send aborted and wakes its wait.
// Leaving the registers under their locks means no waker ever runs on a
// send that has returned.
class HttpAbortWatch {
 public:
  HttpAbortWatch(CURLM* multi, std::shared_ptr<HttpAbort> abort) : abort_(std::move(abort)) {
    wake_ = [this, multi] {
      // The flag is set before the wake-up, so the loop finds it when its wait returns.
      // curl_multi_wakeup may be called from any thread, and if no wait is in progress it cuts the
      // next one short, so an abort between the loop's check and its wait is not lost. This runs
      // with a register's mutex held and must not lock that mutex itself.
      aborted_ = true;
      curl_multi_wakeup(multi);
    };
    {
      // Checked with the registration under one lock: a send either sees
      // the end or is woken by it.
      std::lock_guard lock(in_flight().mutex);
      if (in_flight().ended > 0) aborted_ = true;
      in_flight().wakers.push_back(&wake_);
    }
    if (abort_) {
      // Taken after the first lock has been released; the two registers are never locked together
      // here, so no lock order can go wrong.
      std::lock_guard lock(abort_->mutex_);
      if (abort_->aborted_) aborted_ = true;
      abort_->wakers_.push_back(&wake_);
    }
  }
  ~HttpAbortWatch() {
    // Waits for an abort that is walking the list at this moment, and only then lets wake_ be
    // destroyed.
    if (abort_) remove_waker(abort_->mutex_, abort_->wakers_, &wake_);
    remove_waker(in_flight().mutex, in_flight().wakers, &wake_);
  }
  HttpAbortWatch(const HttpAbortWatch&) = delete;
  HttpAbortWatch& operator=(const HttpAbortWatch&) = delete;

  bool aborted() const { return aborted_; }

 private:
  std::shared_ptr<HttpAbort> abort_;
  std::atomic<bool> aborted_{false};
  std::function<void()> wake_;
};

void HttpAbort::abort() {
  std::lock_guard lock(mutex_);
  // Flag and wakers change under one lock, so a send that registers later finds the flag set and
  // stops before its first step. Nothing here resets the flag: one HttpAbort ends every later send
  // that is given it.
  aborted_ = true;
  for (auto* wake : wakers_) (*wake)();
}

bool HttpAbort::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

// Ends only the sends registered at this moment; unlike RequestsEnded it leaves nothing behind
// that stops later ones.
void abort_requests_in_flight() {
  std::lock_guard lock(in_flight().mutex);
  for (auto* wake : in_flight().wakers) (*wake)();
}

RequestsEnded::RequestsEnded() {
  std::lock_guard lock(in_flight().mutex);
  // Raised under the same lock the wakers are registered with, so a send is either woken here or
  // sees the count. It is a count rather than a flag so that overlapping RequestsEnded objects
  // hold sends back until the last is gone.
  ++in_flight().ended;
  for (auto* wake : in_flight().wakers) (*wake)();
}

RequestsEnded::~RequestsEnded() {
  std::lock_guard lock(in_flight().mutex);
  --in_flight().ended;
}

namespace {

// Holds nothing but its options. Each send builds its own easy and multi handles, so sends on
// several threads do not share a transfer, and no connection is kept from one send to the next.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : options_(std::move(options)) { global_init(); }

  Result<HttpResponse> send(const HttpRequest& request) override {
    // Every failed send leaves through here: on_failure is told the kind and address first, then
    // the error text is built. The address is the request's own unless another is given, as for a
    // refused redirect.
    auto failure = [&](std::string_view reason, HttpFailure kind = HttpFailure::NoAnswer,
                       std::optional<std::string_view> url = std::nullopt) {
      if (request.on_failure) request.on_failure(kind, url.value_or(request.url));
      return fail(fmt::format("{} {}: {}", request.method, request.url, reason));
    };
    // Checked on the address as written, so the scheme must be in lower case. Redirect targets are
    // checked separately, in on_header and by libcurl's protocol list.
    if (request.https_only ? !request.url.starts_with("https://")
                           : !request.url.starts_with("http://") && !request.url.starts_with("https://")) {
      return failure(request.https_only ? "only https addresses are allowed"
                                        : "only http and https addresses are allowed");
    }
    EasyPtr easy(curl_easy_init());
    if (!easy) return failure("cannot start a transfer");

    SlistPtr headers;
    auto add_header = [&](const std::string& line) {
      // On failure curl_slist_append returns null and leaves the list intact, still owned by
      // headers. On success the result includes the old nodes, usually under the same pointer, so
      // ownership is released first; a plain reset would free the list just extended.
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown) {
        (void)headers.release();
        headers.reset(grown);
      }
      return grown != nullptr;
    };
    for (const auto& header : request.headers) {
      // A line break would start another header line, and a colon would move the end of the name.
      if (header.name.find_first_of(":\r\n") != std::string::npos ||
          header.value.find_first_of("\r\n") != std::string::npos) {
        return failure(fmt::format("invalid header \"{}\"", header.name));
      }
      // curl drops a header given as "Name:" unless it ends in ';'.
      std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      if (!add_header(line)) return failure("out of memory");
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    if (!add_header("Expect:")) return failure("out of memory");

    CURL* h = easy.get();
    Transfer transfer(&request, h);
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    const char* protocols = request.https_only ? "https" : "http,https";
    // Makes libcurl itself refuse other protocols, for the first address and for redirects.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl resolves names on a thread of its own, and ending a transfer
    // (an abort, its time-out) would otherwise wait for that lookup however
    // long the resolver takes: the thread is left to finish on its own.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    // Zero means no overall limit to libcurl, and negative values are turned into that. The
    // connection limit below is at least 1 ms instead, because zero there would select libcurl's
    // own default.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(0, request.timeout.count())));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, options_.connect_timeout.count())));
    // When this is off, a 301 comes back to the caller as an ordinary response with its Location
    // header.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (request.on_body && request.max_streamed_bytes) {
      // Refuses an answer whose Content-Length is already too large.
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_streamed_bytes));
    }
    if (request.minimum_speed && request.minimum_speed->window.count() > 0) {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
    std::string trusted;
    if (options_.extra_ca_file) {
      // libcurl can only replace its CA bundle: hand it the system's
      // bundle and the extra certificates as one.
      const char* system_bundle = nullptr;
      curl_easy_getinfo(h, CURLINFO_CAINFO, &system_bundle);
      auto extra = read_file(*options_.extra_ca_file);
      if (!extra) return failure(fmt::format("cannot read {}", options_.extra_ca_file->string()));
      // The line break keeps a bundle without a final newline from running into the first extra
      // certificate. A system bundle that is missing or unreadable counts as empty, whereas the
      // extra file must be readable.
      trusted = (system_bundle != nullptr ? read_file(system_bundle).value_or("") : "") + "\n" + *extra;
      // libcurl does not copy the bytes, so trusted is declared outside this block and has to stay
      // unchanged until the transfer ends.
      curl_blob blob{trusted.data(), trusted.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }

    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // POST makes libcurl send a body, and the custom name then replaces only the verb: a PUT
      // travels as a POST labelled PUT.
      if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The body is not copied; it stays valid because send returns only after the transfer. The
      // explicit size lets it contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    // The multi interface rather than curl_easy_perform: its wait can be
    // woken, so an abort ends the transfer at once instead of at its time-out.
    MultiPtr multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return failure("cannot start a transfer");
    CURLcode code = CURLE_OK;
    bool aborted = false;
    {
      // The scope ends the watch before multi is destroyed, since a waker uses that handle.
      HttpAbortWatch watch(multi.get(), request.abort);
      for (;;) {
        // Tested before the first step too, so a request that is already aborted never reaches the
        // network.
        if (watch.aborted()) {
          aborted = true;
          break;
        }
        int running = 0;
        CURLMcode step = curl_multi_perform(multi.get(), &running);
        if (step == CURLM_OK && running == 0) {
          int left = 0;
          // Stands unless a finished message for this handle supplies the real result, so a
          // missing message cannot pass for success.
          code = CURLE_FAILED_INIT;
          while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == h) code = message->data.result;
          break;
        }
        // curl shortens the wait to its own next time-out.
        if (step == CURLM_OK) step = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        if (step != CURLM_OK) {
          curl_multi_remove_handle(multi.get(), h);
          return failure(curl_multi_strerror(step));
        }
      }
    }
    // Detached first, so that neither handle is cleaned up while still attached to the other.
    curl_multi_remove_handle(multi.get(), h);
    if (aborted) return failure("the request was aborted", HttpFailure::Aborted);
    // The causes noted by the callbacks come before the general codes: a refused redirect, for
    // instance, would otherwise be reported as a mere write error.
    if (transfer.refused_redirect) {
      return failure(fmt::format("the redirect to {} was refused: only https is allowed", *transfer.refused_redirect),
                     HttpFailure::RedirectRefused, *transfer.refused_redirect);
    }
    // The flag covers bytes counted while they arrived; the code covers a length announced in
    // advance, before any of it was delivered.
    if (transfer.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
      const auto limit = request.on_body ? request.max_streamed_bytes.value_or(0) : request.max_body_bytes;
      return failure(fmt::format("the answer is larger than {} bytes", limit), HttpFailure::TooLarge);
    }
    if (transfer.aborted_by_caller) {
      return failure("the transfer was stopped by its receiver", HttpFailure::StoppedByReceiver);
    }
    if (transfer.stalled) {
      return failure(fmt::format("less than {} bytes a second arrived for {} ms",
                                 request.minimum_speed->bytes_per_second, request.minimum_speed->window.count()),
                     HttpFailure::Stalled);
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // Without an overall time-out only the connection's can run out.
      const auto waited = request.timeout.count() > 0 ? request.timeout : options_.connect_timeout;
      return failure(fmt::format("no answer within {} ms", waited.count()), HttpFailure::TimedOut);
    }
    if (code != CURLE_OK) {
      // libcurl's detailed text is preferred when it wrote one. A break after the final head is
      // reported as BodyBrokeOff, an earlier one as NoAnswer.
      return failure(error_text[0] != '\0' ? error_text : curl_easy_strerror(code),
                     transfer.final_head_done ? HttpFailure::BodyBrokeOff : HttpFailure::NoAnswer);
    }

    // A 404 or 500 ends here as well: it is a complete answer, and judging the status is left to
    // the caller.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    // The first of several headers with the same name wins. A header present without a value gives
    // an empty string, not nullopt.
    if (equal_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpClientOptions default_http_client_options(std::string user_agent) {
  HttpClientOptions options;
  options.user_agent = std::move(user_agent);
#ifdef QUILLORY_TEST_AUTOMATION
  // Compiled in for test automation builds only; an empty variable counts as unset.
  if (const char* ca_file = std::getenv("QY_TEST_CA_FILE"); ca_file && *ca_file) options.ca_file = ca_file;
#endif
  return options;
}

Result<HttpResponse> HttpClient::get(std::string url, std::vector<HttpHeader> headers,
                                     std::chrono::milliseconds timeout) {
  // The method is left at HttpRequest's default, as are the limits and callbacks.
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.timeout = timeout;
  return send(request);
}

Result<HttpResponse> HttpClient::post(std::string url, std::string body, std::vector<HttpHeader> headers,
                                      std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  // No content type is added here. Unless the headers name one, libcurl labels the body as a
  // submitted form, so callers sending JSON must pass their own.
  request.body = std::move(body);
  request.headers = std::move(headers);
  request.timeout = timeout;
  return send(request);
}

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace quillory::platform
