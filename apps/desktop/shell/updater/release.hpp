#pragma once

// The release check: ask the release server for its manifest and tell
// whether it offers a release newer than the running one. The reading of the
// manifest, the version order, the publication date and the choice of the
// archive are plain functions; only `check` talks to the network.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/version.hpp"
#include "platform/result.hpp"
#include "platform/window_layer.hpp"
#include "updater/client.hpp"
#include "updater/version.hpp"

namespace quillory::updater {

// A publication date and time at the UTC offset it was given with.
struct ReleaseDate {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC
  friend bool operator==(const ReleaseDate&, const ReleaseDate&) = default;
};

// RFC 3339, e.g. "2025-07-24T09:30:00Z" or "2025-07-24T17:05:30.25+02:00".
Result<ReleaseDate> parse_release_date(std::string_view text);
// "2025-07-24 9:30:00.0 +00:00:00": hour without a leading zero, the
// fraction without trailing zeros (at least one digit), offset to the second.
std::string format_release_date(const ReleaseDate& date);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  config::Version version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  // Present when the manifest has a "platforms" object, in the order given.
  std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
  // The one archive for every platform, when there is no "platforms".
  std::optional<PlatformEntry> archive;
};

struct ManifestError {
  // NotJson: the text is no JSON at all (or nested deeper than the reader
  // goes); Mismatch: JSON that is not a manifest.
  enum class Kind { NotJson, Mismatch } kind;
  std::string text;
};

inline constexpr std::size_t kMaxJsonDepth = 512;

// Reads a manifest from JSON text, refusing any key given twice. No I/O.
std::expected<UpdateManifest, ManifestError> read_manifest(std::string_view json_text);

// The platform keys of this build, in the order they are tried.
std::vector<std::string> platform_keys(std::string_view architecture);
// The processor architecture as the kernel names it ("x86_64").
std::string machine_architecture();

// What a newer manifest offers for this build.
struct ReleaseChoice {
  std::string version;
  std::string url;
  std::string signature;
  // The platform key the archive was chosen for; for the one archive of
  // every platform, this build's own ("linux-x86_64").
  std::string platform;
};

// nullopt when the manifest offers nothing newer than `current`.
Result<std::optional<ReleaseChoice>> choose_release(const UpdateManifest& manifest, const config::Version& current,
                                                    const std::vector<std::string>& keys);

// What the release server's answer to the manifest request means: nullopt
// for nothing newer (or status 204), the manifest and the chosen archive for
// a newer release, or the error text.
struct OfferedRelease {
  UpdateManifest manifest;
  ReleaseChoice choice;
};
Result<std::optional<OfferedRelease>> judge_manifest_answer(long status, std::string_view body, std::string_view url,
                                                            const config::Version& current,
                                                            const std::vector<std::string>& keys);

// A newer release and everything its installation needs.
struct AvailableRelease {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  std::string download_url;
  std::string signature;
  std::string platform;  // the key the archive was chosen for (ReleaseChoice)
  std::string manifest;  // as received
  std::filesystem::path bundle_path;
  UpdateClient client;
  // What the bundle's marker names when it is this version or a newer one:
  // another install (another user's app sharing the bundle, or a release
  // unpacked by hand) put it in place since this process started, and only
  // a restart into it is missing. Then nothing is downloaded or installed.
  std::optional<std::string> installed_version;
};

// The version `bundle`'s marker names, when it ranks at or above `offered`
// and the bundle's program runs it, newer than `running`
// (check_restart_runs_newer); nothing when it is older, the marker cannot be
// read, or the program is not what the marker says: that release still has
// to be installed.
std::optional<std::string> installed_at_least(const std::filesystem::path& bundle, const config::Version& offered,
                                              const config::Version& running);

// Checks the URL's form; the text of a failure is the parser's.
Status parse_url(std::string_view text);

// Asks the release server at `endpoint` (https only) for its manifest.
// nullopt: nothing newer is on offer. Writes nothing and sends no events.
Result<std::optional<AvailableRelease>> check(platform::App& app, std::string_view endpoint);

}  // namespace quillory::updater
