#pragma once

// The update client: the settings every request to the release server uses,
// and the download, signature verification and installation of one release.
// The release check (updater/release) finds what to install; this installs it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "updater/install.hpp"

namespace quillory::updater {

// Registered at start-up when the build carries an update key and endpoint.
struct UpdateClient {
  // The Minisign public key (base64 of the key file), trimmed.
  std::string public_key;
  // The running executable, resolved at start-up before an update can
  // replace the file it was started from.
  std::filesystem::path executable;
};

// Builds the client from the build's key; fails when the running
// executable's path cannot be resolved.
std::expected<UpdateClient, std::string> make_update_client(std::string_view public_key);

// HTTP settings of both update requests: the client's user agent and, in
// test builds only, the extra CA file named by QY_TEST_UPDATER_CA.
platform::HttpClientOptions update_http_options();
// "{client name}/{client version}", sent as the user agent.
std::string update_user_agent();

// The installed bundle the executable runs from: the parent of its bin/
// directory, and only when that parent carries the bundle marker.
std::expected<std::filesystem::path, std::string> bundle_path_for(const std::filesystem::path& executable);

struct DownloadProgress {
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
  std::function<void()> on_done;
};

// "error sending request for url ({url})": a request that got no answer
// (no connection, TLS failure, time-out).
std::string request_error_text(std::string_view url);
// "404 Not Found": the status and its standard reason phrase.
std::string http_status_text(long status);

// What a download may cost: a transfer that crawls below 1 KiB/s for a
// whole stall window ends (a half-open connection after suspend would
// otherwise hold the update lock until a restart), and an archive larger
// than the cap is refused. There is no overall time-out.
struct DownloadLimits {
  std::chrono::seconds stall_window{60};
  std::uint64_t max_archive_bytes = kLargestArchive;
  friend bool operator==(const DownloadLimits&, const DownloadLimits&) = default;
};
inline constexpr std::uint64_t kStallBytesPerSecond = 1024;
// "stall-seconds max-archive-bytes", separated by blanks or commas.
std::optional<DownloadLimits> parse_download_limits(std::string_view text);
// The standard limits; test builds take QY_TEST_UPDATER_LIMITS instead when
// it is set and well formed.
DownloadLimits download_limits();

// Whether the update client may fetch `url`: https only, except that test
// builds also fetch plain http from their loopback servers.
Status download_scheme_allowed(std::string_view url, bool plain_http_allowed);

// The texts of the transport failures both update requests share.
// "error following redirect for url ({target})": a redirect that would leave https.
std::string redirect_error_text(std::string_view target);

// The first stage of download_and_install: the archive at `url`, held once
// in memory.
std::expected<std::string, std::string> download_archive(std::string_view url, const DownloadProgress& progress,
                                                         const DownloadLimits& limits = download_limits());

// The version the manifest offered and the running one: the archive's own
// bundle must name the first, and it must be newer than the second.
struct InstalledVersions {
  std::string_view offered;
  std::string_view running;
};

// The archive a signed trusted comment names ("quillory <version> <archive>"
// as releases are signed, or minisign's own "file:<archive>") and the
// platform its name quillory-<version>-<os>-<arch>.tar.gz says it is for
// ("linux-aarch64"). Nothing when it names no such archive.
struct SignedArchive {
  std::string name;
  std::string platform;
  friend bool operator==(const SignedArchive&, const SignedArchive&) = default;
};
std::optional<SignedArchive> archive_in_trusted_comment(std::string_view comment);

// Downloads the archive at `url` into memory, verifies it against
// `signature` with the client's key and puts the bundle from it in place of
// `bundle_path`. The manifest is not signed: an archive whose signed comment
// names another platform than `platform`, the key its entry was chosen for,
// is refused before anything is unpacked. Never restarts anything; the
// caller does, also when another installation turns out to have put the
// release in place meanwhile (InstallOutcome::already_installed).
InstallResult download_and_install(const UpdateClient& client, const std::filesystem::path& bundle_path,
                                   std::string_view url, std::string_view signature, std::string_view platform,
                                   const InstalledVersions& versions, const DownloadProgress& progress);

}  // namespace quillory::updater
