#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

namespace quillory::platform {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Header and body state of one transfer.
struct Transfer {
  const HttpRequest* request;
  CURL* easy;
  HttpResponse response;
  bool head_reported = false;
  bool body_too_large = false;
  bool aborted_by_caller = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Every status line starts a new answer (redirects, 100 Continue): only
  // the final answer's headers are kept.
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  if (transfer->request->on_head && !transfer->head_reported) {
    transfer->head_reported = true;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->response.status);
    transfer->request->on_head(transfer->response);
  }
  if (transfer->request->on_body) {
    if (!transfer->request->on_body(chunk)) {
      transfer->aborted_by_caller = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return chunk.size();
  }
  if (transfer->response.body.size() + chunk.size() > transfer->request->max_body_bytes) {
    transfer->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->response.body.append(chunk);
  return chunk.size();
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : options_(std::move(options)) { global_init(); }

  Result<HttpResponse> send(const HttpRequest& request) override {
    auto failure = [&](std::string_view reason) {
      return fail(fmt::format("{} {}: {}", request.method, request.url, reason));
    };
    if (!request.url.starts_with("http://") && !request.url.starts_with("https://")) {
      return failure("only http and https addresses are allowed");
    }
    EasyPtr easy(curl_easy_init());
    if (!easy) return failure("cannot start a transfer");

    SlistPtr headers;
    auto add_header = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown) {
        (void)headers.release();
        headers.reset(grown);
      }
      return grown != nullptr;
    };
    for (const auto& header : request.headers) {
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
    Transfer transfer{&request, h, {}, false, false, false};
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(0, request.timeout.count())));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, options_.connect_timeout.count())));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
    std::string trusted;
    if (options_.extra_ca_file) {
      // libcurl can only replace its CA bundle: hand it the system's
      // bundle and the extra certificates as one.
      const char* system_bundle = nullptr;
      curl_easy_getinfo(h, CURLINFO_CAINFO, &system_bundle);
      auto extra = read_file(*options_.extra_ca_file);
      if (!extra) return failure(fmt::format("cannot read {}", options_.extra_ca_file->string()));
      trusted = (system_bundle != nullptr ? read_file(system_bundle).value_or("") : "") + "\n" + *extra;
      curl_blob blob{trusted.data(), trusted.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }

    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    CURLcode code = curl_easy_perform(h);
    if (transfer.body_too_large) {
      return failure(fmt::format("the answer is larger than {} bytes", request.max_body_bytes));
    }
    if (transfer.aborted_by_caller) return failure("the transfer was stopped by its receiver");
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return failure(fmt::format("no answer within {} ms", request.timeout.count()));
    }
    if (code != CURLE_OK) return failure(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));

    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equal_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpClientOptions default_http_client_options(std::string user_agent) {
  HttpClientOptions options;
  options.user_agent = std::move(user_agent);
#ifdef QUILLORY_TEST_AUTOMATION
  if (const char* ca_file = std::getenv("QY_TEST_CA_FILE"); ca_file && *ca_file) options.ca_file = ca_file;
#endif
  return options;
}

Result<HttpResponse> HttpClient::get(std::string url, std::vector<HttpHeader> headers,
                                     std::chrono::milliseconds timeout) {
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
  request.body = std::move(body);
  request.headers = std::move(headers);
  request.timeout = timeout;
  return send(request);
}

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace quillory::platform
