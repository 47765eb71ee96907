/*
 * Downloads one release archive into memory, checks its minisign signature and hands the same
 * bytes to the bundle installer. download_and_install runs the stages in a fixed order: target
 * folder, download, signature, platform named in the signed comment, installation. The first stage
 * that fails ends the run with its error text, so nothing is unpacked before the signature and
 * platform checks have passed. Within a download, the callbacks set on the request record what
 * happened in local variables, and the code after the transfer turns those into one result or one
 * error. The remaining functions build the client, its HTTP settings and the texts and limits the
 * download uses.
 */
#include "updater/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <new>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "updater/archive.hpp"
#include "updater/install.hpp"
#include "updater/signature.hpp"

namespace quillory::updater {

namespace {

// The result is a view into `text`, so it lives no longer than the caller's string;
// make_update_client copies it for that reason. Blank or empty input gives an empty view. For "
// ab\n" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The standard reason phrases.
constexpr std::pair<long, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// A status without an entry still gets a text, so http_status_text(299) gives "299 <unknown status
// code>" rather than failing.
std::string_view reason_phrase(long status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
  return "<unknown status code>";
}

bool successful(long status) { return status >= 200 && status <= 299; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // The size test must come first: std::equal is given no end for `text` and would read past a
  // shorter one. The casts to unsigned char are needed because std::tolower is undefined for
  // negative char values.
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// "512 MiB", or the bytes when the size is not whole mebibytes.
std::string size_text(std::uint64_t bytes) {
  // 1572864 bytes is one and a half mebibytes and is printed as "1572864 bytes", so a limit is
  // never rounded in the message that names it.
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// The whole header value must be one decimal number that fits 64 bits. "12, 12" stops at the comma
// and counts as unknown, as does a missing header; the download then goes on without a
// reservation, and on_chunk is told no total.
std::optional<std::uint64_t> content_length(const platform::HttpResponse& head) {
  const auto header = head.header("content-length");
  if (!header) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), length);
  if (error != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return length;
}

}  // namespace

// The key is only trimmed and copied here. A malformed one comes to light in download_and_install,
// where it is parsed.
std::expected<UpdateClient, std::string> make_update_client(std::string_view public_key) {
  std::error_code error;
  // Linux appends " (deleted)" to this link's target once the running file has been unlinked, so
  // the path has to be read while the file is still in place.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(os_error_text(error.value()));
  return UpdateClient{std::string(trim_ascii(public_key)), std::move(executable)};
}

platform::HttpClientOptions update_http_options() {
  platform::HttpClientOptions options;
  options.user_agent = update_user_agent();
#ifdef QUILLORY_TEST_AUTOMATION
  // Test builds serve the feed over HTTPS with a throwaway CA.
  if (const char* ca = std::getenv("QY_TEST_UPDATER_CA"); ca != nullptr && *ca != '\0') options.extra_ca_file = ca;
#endif
  return options;
}

std::string update_user_agent() { return "quillory-updater/0.1"; }

std::expected<std::filesystem::path, std::string> bundle_path_for(const std::filesystem::path& executable) {
  return bundle_containing(executable);
}

std::string request_error_text(std::string_view url) { return fmt::format("error sending request for url ({})", url); }

std::string http_status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// "60 1048576" and "60,1048576" both give a 60 second window and a cap of 1 MiB. Separators may
// repeat or stand at either end.
std::optional<DownloadLimits> parse_download_limits(std::string_view text) {
  std::vector<std::uint64_t> values;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ' || text[pos] == ',' || text[pos] == '\t') {
      ++pos;
      continue;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    // Zero is refused for both values. A sign, a letter or a number too large for 64 bits also
    // ends here; "60x" first yields 60 and then fails at the x on the next round. After a success
    // `pos` has moved by at least one digit, so the loop ends.
    if (error != std::errc() || value == 0) return std::nullopt;
    pos = static_cast<std::size_t>(end - text.data());
    values.push_back(value);
  }
  // Exactly two numbers are required, and the stall window may be at most 86400 seconds, one day.
  // The archive cap has no upper bound here.
  if (values.size() != 2 || values[0] > 86400) return std::nullopt;
  return DownloadLimits{std::chrono::seconds(values[0]), values[1]};
}

DownloadLimits download_limits() {
#ifdef QUILLORY_TEST_AUTOMATION
  if (const char* text = std::getenv("QY_TEST_UPDATER_LIMITS")) {
    // Text that does not parse falls through to the standard limits.
    if (auto limits = parse_download_limits(text)) return *limits;
  }
#endif
  return {};
}

Status download_scheme_allowed(std::string_view url, bool plain_http_allowed) {
  if (starts_with_ignoring_case(url, "https://")) return {};
  if (plain_http_allowed && starts_with_ignoring_case(url, "http://")) return {};
  return fail(fmt::format("refused to download from url ({}): only https is allowed", url));
}

std::string redirect_error_text(std::string_view target) {
  return fmt::format("error following redirect for url ({})", target);
}

std::expected<std::string, std::string> download_archive(std::string_view url, const DownloadProgress& progress,
                                                         const DownloadLimits& limits) {
#ifdef QUILLORY_TEST_AUTOMATION
  constexpr bool kPlainHttpAllowed = true;
#else
  constexpr bool kPlainHttpAllowed = false;
#endif
  // This covers only the address asked for; https_only below is what holds redirects to the same
  // rule.
  if (auto allowed = download_scheme_allowed(url, kPlainHttpAllowed); !allowed) return fail(allowed.error());
  // Reserving more than this on a server's word alone is not worth it; a
  // larger archive grows the buffer as it arrives.
  constexpr std::uint64_t kLargestReservation = std::uint64_t{1} << 30;

  // These locals are captured by reference in the callbacks below, so they must stay declared
  // outside them and outlive the send call.
  std::string archive;
  std::optional<long> status;
  std::optional<std::uint64_t> total;
  bool out_of_memory = false;
  std::optional<platform::HttpFailure> failure;
  std::string failed_url;

  platform::HttpRequest request;
  request.url = std::string(url);
  request.headers = {{"accept", "application/octet-stream"}};
  // There is no overall time-out, so a large archive on a slow line may take as long as it needs.
  // A transfer that has stopped moving is ended by minimum_speed instead.
  request.timeout = std::chrono::milliseconds(0);
  request.follow_redirects = true;
  // Once on https, never down to http: only a test build's plain loopback
  // address starts (and stays) on http.
  request.https_only = !kPlainHttpAllowed || starts_with_ignoring_case(url, "https://");
  request.max_streamed_bytes = limits.max_archive_bytes;
  request.minimum_speed = platform::HttpRequest::MinimumSpeed{kStallBytesPerSecond, limits.stall_window};
  request.on_failure = [&](platform::HttpFailure kind, std::string_view at) {
    failure = kind;
    // `at` is only a view, so the address is copied for the message built after the transfer.
    failed_url = at;
  };
  request.on_head = [&](const platform::HttpResponse& head) {
    status = head.status;
    total = content_length(head);
    if (successful(head.status) && total) {
      try {
        // The smallest of the three values wins: an announced 50 MiB reserves 50 MiB when the cap
        // allows it, and an announced 3 GiB reserves no more than 1 GiB.
        archive.reserve(static_cast<std::size_t>(std::min({*total, kLargestReservation, limits.max_archive_bytes})));
      } catch (const std::exception&) {
        // Growing as the chunks arrive still works.
      }
    }
  };
  request.on_body = [&](std::string_view chunk) {
    // An error page is not kept: its status is all that counts.
    if (!status || !successful(*status)) return false;
    try {
      archive.append(chunk);
    } catch (const std::exception&) {
      // The flag lets the code after the transfer report ENOMEM; without it the refusal returned
      // here would look like a broken connection.
      out_of_memory = true;
      return false;
    }
    // on_chunk gets the size of this chunk, not a running sum, and only after the bytes have been
    // kept.
    if (progress.on_chunk) progress.on_chunk(chunk.size(), total);
    return true;
  };

  auto client = platform::make_http_client(update_http_options());
  auto response = client->send(request);
  if (response) status = response->status;
  // The status is judged before the transport failure. on_body turns an error page away, so the
  // transfer may yield no response, yet the status noted by on_head still gives the useful
  // message, such as "404 Not Found".
  if (status && !successful(*status)) {
    return std::unexpected(fmt::format("`Download request failed with status: {}`", http_status_text(*status)));
  }
  if (out_of_memory) return std::unexpected(os_error_text(ENOMEM));
  if (!response) {
    // When on_failure was never called, the failure counts as NoAnswer and takes the default
    // branch.
    switch (failure.value_or(platform::HttpFailure::NoAnswer)) {
      case platform::HttpFailure::RedirectRefused:
        return fail(redirect_error_text(failed_url));
      case platform::HttpFailure::TooLarge:
        return fail(fmt::format("the archive at url ({}) is larger than {} and was refused", url,
                                size_text(limits.max_archive_bytes)));
      case platform::HttpFailure::Stalled:
        return fail(fmt::format("the download from url ({}) stalled: less than 1 KiB/s for {} s", url,
                                limits.stall_window.count()));
      default:
        // Headers came, then the body broke off; otherwise no answer at all.
        if (status) return std::unexpected(fmt::format("request or response body error for url ({})", url));
        return std::unexpected(request_error_text(url));
    }
  }
  // Reached only with a complete archive, but before its signature has been checked: on_done means
  // downloaded, not installed.
  if (progress.on_done) progress.on_done();
  return archive;
}

// In "quillory 1.2.0-rc.1 quillory-1.2.0-rc.1-linux-aarch64.tar.gz" the first two words fail the
// prefix test. The third loses its suffix, is split at its last two hyphens, and gives the
// platform "linux-aarch64". The first word that fits wins.
std::optional<SignedArchive> archive_in_trusted_comment(std::string_view comment) {
  constexpr std::string_view kPrefix = "quillory-";
  constexpr std::string_view kSuffix = ".tar.gz";
  constexpr std::string_view kSystems[] = {"linux", "darwin", "windows", "freebsd"};
  constexpr std::string_view kBlank = " \t";
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(kBlank);
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    std::string_view name = comment.substr(0, comment.find_first_of(kBlank));
    // The word is taken off before it is tested, so every `continue` below moves on to the next
    // one. `name` stays valid, since only the view `comment` shrinks and not the text behind it.
    comment.remove_prefix(name.size());
    if (name.starts_with("file:")) name.remove_prefix(5);
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
    // quillory-<version>-<os>-<arch>: the version may hold hyphens, the
    // processor's name never does.
    const auto arch_dash = stem.rfind('-');
    if (arch_dash == std::string_view::npos || arch_dash + 1 == stem.size()) continue;
    // `arch_dash` is at least 8, the place of the prefix's own hyphen, so subtracting 1 cannot
    // wrap around.
    const auto os_dash = stem.rfind('-', arch_dash - 1);
    // The hyphen that ends the prefix does not count as the one before the system.
    // "quillory-linux-aarch64.tar.gz" has its second last hyphen at 8, below the prefix length of
    // 9, and is passed over for lack of a version part.
    if (os_dash == std::string_view::npos || os_dash < kPrefix.size()) continue;
    const std::string_view system = stem.substr(os_dash + 1, arch_dash - os_dash - 1);
    if (std::find(std::begin(kSystems), std::end(kSystems), system) == std::end(kSystems)) continue;
    return SignedArchive{std::string(name), std::string(stem.substr(os_dash + 1))};
  }
  return std::nullopt;
}

InstallResult download_and_install(const UpdateClient& client, const std::filesystem::path& bundle_path,
                                   std::string_view url, std::string_view signature, std::string_view platform,
                                   const InstalledVersions& versions, const DownloadProgress& progress) {
  // A folder other users may write to refuses every update, so nothing is
  // downloaded for it.
  if (auto folder = refuse_folder_others_can_write(bundle_path); !folder) {
    return std::unexpected(std::move(folder.error()));
  }
  auto archive = download_archive(url, progress);
  if (!archive) return std::unexpected(std::move(archive.error()));

  auto key = parse_minisign_public_key(client.public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto parsed = parse_minisign_signature(signature);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The span only points into `archive`, which must stay alive and unchanged until install_bundle
  // returns. That way the bytes verified are the very bytes installed.
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(archive->data()), archive->size());
  if (auto verified = verify_minisign(bytes, *key, *parsed); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // The signed comment is the release's word on which platform it is for;
  // the manifest's entry that offered it is not signed. "-app" names the
  // kind of bundle, not the processor.
  if (auto named = archive_in_trusted_comment(parsed->trusted_comment); named && !platform.empty()) {
    std::string_view expected = platform;
    // "linux-aarch64-app" becomes "linux-aarch64", the form archive_in_trusted_comment returns.
    // The refusal below still shows the full key.
    if (expected.ends_with("-app")) expected.remove_suffix(4);
    if (named->platform != expected) {
      return fail(fmt::format("the signed archive {} is for {}, not for {}; nothing was changed", named->name,
                              named->platform, platform));
    }
  }

  auto seams = system_install_seams();
  // The text goes in as an argument, not as the format string, so braces in a path or message are
  // logged as they are.
  seams.warn = [](const std::string& text) { log::warn("quillory_desktop_lib::updater", "{}", text); };
  return install_bundle({bytes, signature, versions.offered, versions.running}, bundle_path, seams);
}

}  // namespace quillory::updater
