/*
 * Turns an update endpoint's answer into an offered release, or into the error text to show for
 * it. check fetches the manifest over https and hands status and body to judge_manifest_answer,
 * which reads them with read_manifest and picks an archive for this machine with choose_release. A
 * result has three outcomes: an error, an empty optional when there is nothing newer, or the
 * release. ManifestReader holds the parsing state between JSON events and keeps its first error,
 * so finish has to be called after the parse to get either the manifest or that error.
 */
#include "updater/release.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "config/app_configuration.hpp"
#include "platform/http_client.hpp"
#include "updater/bundle.hpp"
#include "updater/restart_check.hpp"

namespace quillory::updater {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `width` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The month must already be within 1 to 12, because it indexes the table. Century years are leap
// years only when 400 divides them: February has 29 days in 2000 and 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Reads fixed offsets from left to right, so the first part that is missing or malformed decides
// the error text. The fields keep the local time as written, with the offset stored beside them;
// nothing is converted to UTC.
Result<ReleaseDate> parse_release_date(std::string_view text) {
  // date-time = full-date "T" partial-time time-offset
  auto expect = [&](std::size_t pos, std::string_view allowed, std::string_view what) -> Status {
    if (pos >= text.size()) return fail("premature end of input");
    if (allowed.find(text[pos]) == std::string_view::npos)
      return fail(fmt::format("expected {} at offset {}", what, pos));
    return {};
  };
  // Text that ends too early and text with a wrong character get different errors: "2024-1" is a
  // premature end at the month, while "2024-1-05" has "1-" there and is told that the month must
  // be 2 digits.
  auto number = [&](std::size_t pos, std::size_t width, std::string_view what) -> Result<int> {
    if (pos + width > text.size()) return fail("premature end of input");
    auto value = digits(text, pos, width);
    if (!value) return fail(fmt::format("the {} must be {} digits", what, width));
    return *value;
  };
  ReleaseDate d;
  auto year = number(0, 4, "year");
  if (!year) return fail(year.error());
  if (auto ok = expect(4, "-", "'-'"); !ok) return fail(ok.error());
  auto month = number(5, 2, "month");
  if (!month) return fail(month.error());
  if (auto ok = expect(7, "-", "'-'"); !ok) return fail(ok.error());
  auto day = number(8, 2, "day");
  if (!day) return fail(day.error());
  // The month has to be checked before the day, since days_in_month indexes its table with it.
  // 2023-02-29 is refused here and 2024-02-29 passes.
  if (*month < 1 || *month > 12) return fail("the month is out of range");
  if (*day < 1 || *day > days_in_month(*year, *month)) return fail("the day is out of range");
  if (auto ok = expect(10, "Tt", "'T'"); !ok) return fail(ok.error());
  auto hour = number(11, 2, "hour");
  if (!hour) return fail(hour.error());
  if (auto ok = expect(13, ":", "':'"); !ok) return fail(ok.error());
  auto minute = number(14, 2, "minute");
  if (!minute) return fail(minute.error());
  if (auto ok = expect(16, ":", "':'"); !ok) return fail(ok.error());
  auto second = number(17, 2, "second");
  if (!second) return fail(second.error());
  // The time ranges are tested only once all three numbers and their separators have been read, so
  // a malformed second is reported before an hour of 24. A leap second written as 60 is refused.
  if (*hour > 23) return fail("the hour is out of range");
  if (*minute > 59) return fail("the minute is out of range");
  if (*second > 59) return fail("the second is out of range");
  d.year = *year;
  d.month = *month;
  d.day = *day;
  d.hour = *hour;
  d.minute = *minute;
  d.second = *second;

  // The fixed part, as in "2024-01-05T12:00:00", is 19 characters long; from here on the length
  // varies and pos tracks it.
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::uint32_t nanos = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      // Digits past the ninth are below a nanosecond and dropped.
      if (pos - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    if (pos == start) return fail("the fraction of the second needs at least one digit");
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times to 500000000. With nine or more digits the loop does not run. Nine digits are at most
    // 999999999, which fits in 32 bits.
    for (std::size_t n = std::min<std::size_t>(pos - start, 9); n < 9; ++n) nanos *= 10;
    d.nanosecond = nanos;
  }
  // The offset is mandatory: a date and time without one does not name a definite moment and is
  // refused.
  if (pos >= text.size()) return fail("premature end of input: the UTC offset is missing");
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    auto hours = number(pos + 1, 2, "offset hour");
    if (!hours) return fail(hours.error());
    if (auto ok = expect(pos + 3, ":", "':'"); !ok) return fail(ok.error());
    auto minutes = number(pos + 4, 2, "offset minute");
    if (!minutes) return fail(minutes.error());
    if (*hours > 23 || *minutes > 59) return fail("the UTC offset is out of range");
    // "+05:30" becomes 19800 and "-08:00" becomes -28800. "-00:00" becomes 0, the same as "Z".
    d.offset_seconds = sign * (*hours * 3600 + *minutes * 60);
    // A sign, two digits, a colon and two digits make six characters.
    pos += 6;
  } else {
    return fail(fmt::format("expected 'Z' or a UTC offset at offset {}", pos));
  }
  if (pos != text.size()) return fail("trailing input after the date and time");
  return d;
}

// Prints the fields in their own offset, always with a fraction and with seconds in the offset:
// "2024-01-05T12:00:00.5+05:30" comes out as "2024-01-05 12:00:00.5 +05:30:00".
std::string format_release_date(const ReleaseDate& d) {
  // Padding to nine digits keeps leading zeros, so 50000000 nanoseconds print as "05" and not "5".
  // At least one digit is left, so a whole second ends in ".0".
  std::string fraction = fmt::format("{:09}", d.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // The sign is printed separately, so the divisions below work on the magnitude; on a negative
  // value each part would carry its own minus sign.
  const int offset = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour,
                     d.minute, d.second, fraction, d.offset_seconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60,
                     offset % 60);
}

// Tells only whether the text is an absolute URL that libcurl can parse. Schemes libcurl does not
// support pass too, so a caller that needs https has to test for it, as check does.
Status parse_url(std::string_view text) {
  // A URL starts with its scheme: a letter, then letters, digits, "+", "-"
  // or ".", then ":".
  const auto colon = text.find(':');
  // The test for a colon past position 0 comes first, which also keeps text[0] from being read on
  // empty input.
  const bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                          std::isalpha(static_cast<unsigned char>(text[0])) &&
                          std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                          });
  if (!has_scheme) return fail("relative URL without a base");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return fail("out of memory");
  // libcurl takes a C string, and a string_view need not end in a null character.
  const std::string owned(text);
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK)
    return fail(curl_url_strerror(code));
  return {};
}

namespace {

using nlohmann::json;

// The meaning of the key read last. Ignored marks a key the reader does not know; its value is
// skipped, whatever it holds, so a manifest may carry additional fields.
enum class Field { Version, Notes, PubDate, Platforms, Url, Signature, Ignored };

// What a JSON value is, in the reader's error texts.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      return fmt::format("string {}", value.dump());
    case json::value_t::object:
      return "map";
    default:
      return "sequence";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// Reads the manifest event by event, so that a key given twice is seen
// (a DOM keeps only the last) and nesting stays bounded.
class ManifestReader final : public nlohmann::json_sax<json> {
 public:
  std::optional<ManifestError> error;

  // Call once, after the parse, with the parser's verdict; it moves the manifest out. An error
  // recorded by a handler goes first, because a handler that returns false also makes the parse
  // fail and would otherwise be reported as plain invalid JSON.
  std::expected<UpdateManifest, ManifestError> finish(bool parsed) {
    if (error) return std::unexpected(*error);
    if (!parsed) return std::unexpected(ManifestError{ManifestError::Kind::NotJson, "invalid JSON"});
    // Without a `platforms` object the manifest describes a single archive through its top-level
    // fields, and both are then required. So a finished manifest has either platforms or archive
    // set, which choose_release relies on. An empty `platforms` object still counts as present.
    if (!manifest_.platforms) {
      if (!top_url_) return mismatch("the `url` field was not set on the updater response");
      if (!top_signature_) return mismatch("the `signature` field was not set on the updater response");
      manifest_.archive = PlatformEntry{*top_url_, *top_signature_};
    }
    return std::move(manifest_);
  }

  bool null() override { return value(json(nullptr)); }
  bool boolean(bool v) override { return value(json(v)); }
  bool number_integer(number_integer_t v) override { return value(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
  bool string(string_t& v) override { return value(json(std::move(v))); }
  // JSON text has no binary values; the override exists because the interface demands it.
  bool binary(binary_t&) override { return value(json::array()); }

  // Pushes a frame only where an object belongs. In the default case value always refuses the
  // object and the parse stops, so end_object never pops a frame that was not pushed.
  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    switch (expecting()) {
      case Expect::Manifest:
        frames_.push_back(Frame{Frame::Manifest, Field::Ignored, {}, {}});
        return true;
      case Expect::Platforms:
        frames_.push_back(Frame{Frame::Platforms, Field::Ignored, {}, {}});
        manifest_.platforms.emplace();
        return true;
      case Expect::Entry:
        frames_.push_back(Frame{Frame::Entry, Field::Ignored, {}, {}});
        return true;
      case Expect::Skip:
        frames_.push_back(Frame{Frame::Skip, Field::Ignored, {}, {}});
        return true;
      default:
        return value(json::object());
    }
  }
  bool start_array(std::size_t) override {
    if (!deeper()) return false;
    if (expecting() == Expect::Skip) {
      frames_.push_back(Frame{Frame::Skip, Field::Ignored, {}, {}});
      return true;
    }
    // No known field takes an array, so value refuses it wherever it is not skipped. Hence
    // end_array only ever closes a Skip frame.
    return value(json::array());
  }
  bool end_array() override {
    frames_.pop_back();
    --depth_;
    return true;
  }

  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Manifest: {
        static const std::pair<std::string_view, Field> kFields[] = {
            {"version", Field::Version},    {"name", Field::Version},        {"notes", Field::Notes},
            {"pub_date", Field::PubDate},   {"platforms", Field::Platforms}, {"url", Field::Url},
            {"signature", Field::Signature}};
        // Reset first, so that an unknown key does not inherit the field of the key before it and
        // have its value read as that field.
        frame.field = Field::Ignored;
        for (const auto& [key, field] : kFields)
          if (name == key) frame.field = field;
        if (frame.field == Field::Ignored) return true;
        // "name" is another name for "version": giving both is giving it twice.
        const std::string shown = frame.field == Field::Version ? "version" : name;
        if (!frame.seen.insert(shown).second) return fail_with(fmt::format("duplicate field `{}`", shown));
        return true;
      }
      case Frame::Platforms:
        if (!frame.seen.insert(name).second) return fail_with(fmt::format("duplicate field `{}`", name));
        // Kept until the entry's closing brace, where end_object stores the entry under it.
        frame.key = name;
        return true;
      case Frame::Entry:
        // Repeated unknown keys are tolerated here as in the manifest object; only the two fields
        // that are read must be unique.
        frame.field = name == "url" ? Field::Url : name == "signature" ? Field::Signature : Field::Ignored;
        if (frame.field != Field::Ignored && !frame.seen.insert(name).second)
          return fail_with(fmt::format("duplicate field `{}`", name));
        return true;
      case Frame::Skip:
        return true;
    }
    return true;
  }

  bool end_object() override {
    // Moved out before the pop, since the checks below still need what the frame has seen.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    --depth_;
    switch (frame.kind) {
      case Frame::Manifest:
        // A key being seen is enough: a version that is null, not a string or not parseable has
        // already stopped the parse. "name" satisfies this too, as key records it as "version".
        if (!frame.seen.contains("version")) return fail_with("missing field `version`");
        return true;
      case Frame::Entry: {
        // Applies to each entry, including those for other machines, so one incomplete entry
        // refuses the whole manifest.
        for (const char* required : {"url", "signature"})
          if (!frame.seen.contains(required)) return fail_with(fmt::format("missing field `{}`", required));
        // An Entry frame is only pushed on top of a Platforms frame, so after the pop that frame
        // is at the back and holds this entry's key.
        Frame& platforms = frames_.back();
        manifest_.platforms->emplace_back(platforms.key, std::move(entry_));
        entry_ = {};
        return true;
      }
      default:
        return true;
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (!error) error = ManifestError{ManifestError::Kind::NotJson, e.what()};
    return false;
  }

 private:
  enum class Expect { Manifest, Platforms, Entry, Skip, Scalar };
  // One open object, or one open array inside skipped content. seen holds the keys met so far, for
  // finding duplicates and missing fields.
  struct Frame {
    enum Kind { Manifest, Platforms, Entry, Skip } kind;
    Field field = Field::Ignored;
    std::string key;  // Platforms: the platform key being read
    std::set<std::string, std::less<>> seen;
  };

  // Decides from the innermost frame and its last key what the next value should be. Everything
  // below a Skip frame is skipped as well, however its keys are named.
  Expect expecting() const {
    if (frames_.empty()) return Expect::Manifest;
    const Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Manifest:
        return frame.field == Field::Platforms ? Expect::Platforms
               : frame.field == Field::Ignored ? Expect::Skip
                                               : Expect::Scalar;
      case Frame::Platforms:
        return Expect::Entry;
      case Frame::Entry:
        return frame.field == Field::Ignored ? Expect::Skip : Expect::Scalar;
      case Frame::Skip:
        return Expect::Skip;
    }
    return Expect::Skip;
  }

  // Counts skipped levels too, since they also grow frames_. Being of kind NotJson, this error
  // reaches the user as judge_manifest_answer's general decoding text.
  bool deeper() {
    if (++depth_ > kMaxJsonDepth) {
      error = ManifestError{ManifestError::Kind::NotJson,
                            fmt::format("JSON nested more than {} levels deep", kMaxJsonDepth)};
      return false;
    }
    return true;
  }

  // A scalar, or an object or array where the reader wanted something else.
  bool value(json v) {
    if (frames_.empty()) return fail_with(invalid_type(v, "an update manifest object"));
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Skip:
        return true;
      case Frame::Platforms:
        return fail_with(invalid_type(v, "a platform entry object"));
      case Frame::Entry:
        // Unlike the optional top-level fields, an entry's url and signature may not be null: both
        // helpers insist on a string.
        if (frame.field == Field::Url) return url(v, entry_.url);
        if (frame.field == Field::Signature) return text(v, entry_.signature);
        return true;
      case Frame::Manifest:
        break;
    }
    switch (frame.field) {
      case Field::Ignored:
        return true;
      case Field::Version: {
        std::string raw;
        if (!text(v, raw)) return false;
        auto version = parse_release_version(raw);
        if (!version) return fail_with(version.error());
        manifest_.version = std::move(*version);
        return true;
      }
      case Field::Notes:
        // Null counts as absent for the optional fields. It still uses up the key, so a second
        // `notes` after a null one is a duplicate.
        if (v.is_null()) return true;
        return text(v, manifest_.notes.emplace());
      case Field::PubDate: {
        if (v.is_null()) return true;
        std::string raw;
        if (!text(v, raw)) return false;
        auto date = parse_release_date(raw);
        if (!date) return fail_with(fmt::format("invalid value for `pub_date`: {}", date.error()));
        manifest_.date = *date;
        return true;
      }
      case Field::Platforms:
        // A null `platforms` leaves the manifest without platforms, so finish falls back to the
        // top-level url and signature. An object never gets here, because start_object takes it.
        if (v.is_null()) return true;
        return fail_with(invalid_type(v, "a map"));
      case Field::Url:
        if (v.is_null()) return true;
        return url(v, top_url_.emplace());
      case Field::Signature:
        if (v.is_null()) return true;
        return text(v, top_signature_.emplace());
    }
    return true;
  }

  bool text(const json& v, std::string& out) {
    if (!v.is_string()) return fail_with(invalid_type(v, "a string"));
    out = v.get<std::string>();
    return true;
  }

  bool url(const json& v, std::string& out) {
    if (!v.is_string()) return fail_with(invalid_type(v, "a URL string"));
    out = v.get<std::string>();
    if (auto parsed = parse_url(out); !parsed)
      return fail_with(fmt::format("invalid value: string {}, expected a URL: {}", v.dump(), parsed.error()));
    return true;
  }

  // Keeps the first error and returns false, which the handlers pass on to make the parser stop.
  bool fail_with(std::string text) {
    if (!error) error = ManifestError{ManifestError::Kind::Mismatch, std::move(text)};
    return false;
  }

  static std::unexpected<ManifestError> mismatch(std::string text) {
    return std::unexpected(ManifestError{ManifestError::Kind::Mismatch, std::move(text)});
  }

  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  UpdateManifest manifest_;
  // The entry being read. One is enough because entries cannot nest: an object inside an entry is
  // either skipped or refused.
  PlatformEntry entry_;
  // Used only when there is no `platforms` object, though a bad value is refused either way.
  std::optional<std::string> top_url_;
  std::optional<std::string> top_signature_;
};

}  // namespace

std::expected<UpdateManifest, ManifestError> read_manifest(std::string_view json_text) {
  ManifestReader reader;
  // The last argument is strict mode: anything but white space after the manifest object is an
  // error.
  const bool parsed = json::sax_parse(json_text, &reader, json::input_format_t::json, true);
  return reader.finish(parsed);
}

// Ordered by preference, the more specific key first: "linux-x86_64-app", then "linux-x86_64".
// choose_release depends on this order.
std::vector<std::string> platform_keys(std::string_view architecture) {
  return {fmt::format("linux-{}-app", architecture), fmt::format("linux-{}", architecture)};
}

std::string machine_architecture() {
  utsname name{};
  if (::uname(&name) != 0) return "x86_64";
  return name.machine;
}

Result<std::optional<ReleaseChoice>> choose_release(const UpdateManifest& manifest, const config::Version& current,
                                                    const std::vector<std::string>& keys) {
  // The running version itself is no update either, so an equal version ends here, before the
  // platforms are looked at; a manifest without an archive for this machine is then no error.
  if (release_order(manifest.version, current) <= 0) return std::nullopt;
  ReleaseChoice choice{manifest.version.to_string(), {}, {}, {}};
  if (!manifest.platforms) {
    // archive is set whenever platforms is not, as finish ensures, so it is read without a test.
    choice.url = manifest.archive->url;
    choice.signature = manifest.archive->signature;
    if (!keys.empty()) choice.platform = keys.back();
    return choice;
  }
  // The outer loop runs over the keys, so their order decides and not the manifest's: an "-app"
  // entry wins even when the general one is listed before it.
  for (const auto& key : keys) {
    auto it = std::find_if(manifest.platforms->begin(), manifest.platforms->end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (it != manifest.platforms->end()) {
      choice.url = it->second.url;
      choice.signature = it->second.signature;
      choice.platform = key;
      return choice;
    }
  }
  std::string tried;
  for (const auto& key : keys) tried += (tried.empty() ? "\"" : ", \"") + key + "\"";
  return fail(
      fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object", tried));
}

namespace {

constexpr std::chrono::seconds kManifestTimeout{30};
constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

}  // namespace

// Everything that can fail without the network is tested before the request is built. The
// callbacks write into this function's locals by reference, which is why send has to run and
// finish within it.
Result<std::optional<AvailableRelease>> check(platform::App& app, std::string_view endpoint) {
  if (auto parsed = parse_url(endpoint); !parsed) return fail(parsed.error());
  auto client = app.state<UpdateClient>();
  if (!client) return fail("the update client is not registered in this build");
  std::string url(endpoint);
  std::string scheme = url.substr(0, url.find(':'));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return fail("The configured updater endpoint must use a secure protocol like `https`.");
  auto bundle = bundle_path_for(client->executable);
  if (!bundle) return fail(bundle.error());
  auto configuration = app.state<config::AppConfiguration>();
  if (!configuration) return fail("the application configuration is not registered");
  const config::Version& current = configuration->identity.version;

  platform::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = kManifestTimeout;
  request.follow_redirects = true;
  // The endpoint is https, and so must be every redirect it takes.
  request.https_only = true;
  std::optional<platform::HttpFailure> failure;
  std::string failed_url;
  request.on_failure = [&](platform::HttpFailure kind, std::string_view at) {
    failure = kind;
    // Copied, because the view is only handed to the callback while the text is needed after send
    // returns.
    failed_url = at;
  };
  std::string body;
  bool too_large = false;
  request.on_body = [&](std::string_view chunk) {
    // Tested before appending, so the body never grows past the limit; exactly 16777216 bytes are
    // still accepted.
    if (body.size() + chunk.size() > kMaxManifestBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto response = platform::make_http_client(update_http_options())->send(request);
  // Comes before the look at the response, so an oversized body gets this text whatever send
  // returned for it.
  if (too_large) return fail(fmt::format("error decoding response body for url ({})", url));
  if (!response) {
    if (failure == platform::HttpFailure::RedirectRefused) return fail(redirect_error_text(failed_url));
    if (failure == platform::HttpFailure::BodyBrokeOff) {
      return fail(fmt::format("error decoding response body for url ({})", url));
    }
    return fail(request_error_text(url));
  }
  auto offered = judge_manifest_answer(response->status, body, url, current, platform_keys(machine_architecture()));
  if (!offered) return fail(offered.error());
  if (!*offered) return std::nullopt;
  OfferedRelease& release = **offered;
  // Has to come before the return below, which moves bundle out. The body can be moved there as
  // well, since the manifest was read into strings of its own.
  auto installed = installed_at_least(*bundle, release.manifest.version, current);
  return AvailableRelease{.version = std::move(release.choice.version),
                          .current_version = current.to_string(),
                          .notes = std::move(release.manifest.notes),
                          .date = release.manifest.date,
                          .download_url = std::move(release.choice.url),
                          .signature = std::move(release.choice.signature),
                          .platform = std::move(release.choice.platform),
                          .manifest = std::move(body),
                          .bundle_path = std::move(*bundle),
                          .client = *client,
                          .installed_version = std::move(installed)};
}

std::optional<std::string> installed_at_least(const std::filesystem::path& bundle, const config::Version& offered,
                                              const config::Version& running) {
  auto marked = bundle_version(bundle);
  if (!marked) return std::nullopt;
  auto version = parse_release_version(*marked);
  if (!version || release_order(*version, offered) < 0) return std::nullopt;
  // A label its program does not live up to is no installed release: the
  // offered one is installed again rather than restarted into for ever.
  if (!check_restart_runs_newer(bundle, *marked, running)) return std::nullopt;
  return version->to_string();
}

// Works on the answer alone, without network or application state. Status 204 means no update, and
// its body is not looked at; any other status from 200 to 299 must come with a manifest.
Result<std::optional<OfferedRelease>> judge_manifest_answer(long status, std::string_view body, std::string_view url,
                                                            const config::Version& current,
                                                            const std::vector<std::string>& keys) {
  if (status == 204) return std::nullopt;
  if (status < 200 || status > 299) return fail("Could not fetch a valid release JSON from the remote");
  auto manifest = read_manifest(body);
  if (!manifest) {
    // Parser details are replaced by a general text with the URL, while a mismatch keeps its own
    // text, which names the offending field or value.
    if (manifest.error().kind == ManifestError::Kind::NotJson)
      return fail(fmt::format("error decoding response body for url ({})", url));
    return fail(manifest.error().text);
  }
  auto choice = choose_release(*manifest, current, keys);
  if (!choice) return fail(choice.error());
  if (!*choice) return std::nullopt;
  return OfferedRelease{std::move(*manifest), std::move(**choice)};
}

}  // namespace quillory::updater
