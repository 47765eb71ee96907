/*
 * Turns a JSON description of a usage event into a typed AnalyticsEvent, or into a one-line
 * message saying what is wrong with it, and turns a typed event back into the name and properties
 * that are sent. Both directions lean on constant tables whose positions carry meaning: a row of
 * kEvents matches a variant alternative, and a position in a name list matches an enumerator's
 * value. Decoding resolves the tag to a row, decodes the fields that row lists into numbered
 * slots, and build makes the event from the slots. The first problem met ends decoding. Nothing
 * here holds mutable shared state.
 */
#include "analytics/event.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <system_error>

#include "platform/utf8.hpp"

namespace quillory::analytics {

namespace {

// ---- names, in declared order (the order of the lists in messages) ----

constexpr std::array<std::string_view, 3> kGenerationTasks = {"suggest", "refine", "variations"};
// Not interchangeable with kGenerationTasks: "variations" is index 1 here but index 2 there, so a
// decoded index makes sense only with the list it was looked up in.
constexpr std::array<std::string_view, 2> kCopiedTasks = {"suggest", "variations"};
constexpr std::array<std::string_view, 2> kWorkflowSources = {"capture", "compose"};
constexpr std::array<std::string_view, 2> kResultKinds = {"generated", "refined_or_edited"};
// The position of a code is cast straight to AnalyticsErrorCode and back, so reordering this list
// without the enumeration would silently swap codes.
constexpr std::array<std::string_view, 9> kErrorCodes = {
    "network", "auth", "rate_limited", "timeout", "no_content", "invalid_draft", "provider", "server", "unknown"};

// Selects the decoder and the range of a field. OptionalU8 is also the one type that the object
// form may leave out.
enum class FieldType { Bool, U32, U64, OptionalU8, GenerationTask, CopiedTask, WorkflowSource, ResultKind, ErrorCode };

struct FieldSpec {
  std::string_view key;
  FieldType type;
};

// One row describes an event for both input forms. Field order is the element order of the array
// form and the slot order that build reads, so moving a field means changing build as well.
struct EventSpec {
  std::string_view name;
  std::string_view too_short;  // invalid-length text of a short array form
  std::span<const FieldSpec> fields;
};

constexpr std::array<FieldSpec, 2> kCaptureSelectedFields = {
    {{"additive", FieldType::Bool}, {"capture_count", FieldType::U32}}};
constexpr std::array<FieldSpec, 2> kGenerationRequestedFields = {
    {{"task", FieldType::GenerationTask}, {"source", FieldType::WorkflowSource}}};
// Four fields is the most that Values has slots for; a longer list needs a larger Values.
constexpr std::array<FieldSpec, 4> kGenerationSucceededFields = {{{"task", FieldType::GenerationTask},
                                                                  {"source", FieldType::WorkflowSource},
                                                                  {"item_count", FieldType::U32},
                                                                  {"duration_ms", FieldType::U64}}};
constexpr std::array<FieldSpec, 4> kGenerationFailedFields = {{{"task", FieldType::GenerationTask},
                                                               {"source", FieldType::WorkflowSource},
                                                               {"error_code", FieldType::ErrorCode},
                                                               {"duration_ms", FieldType::U64}}};
constexpr std::array<FieldSpec, 4> kReplyCopiedFields = {{{"task", FieldType::CopiedTask},
                                                          {"source", FieldType::WorkflowSource},
                                                          {"result_kind", FieldType::ResultKind},
                                                          {"rank", FieldType::OptionalU8}}};

// Indexed like the alternatives of AnalyticsEvent.
constexpr std::array<EventSpec, 11> kEvents = {{
    {"app_started", "", {}},
    {"onboarding_completed", "", {}},
    {"capture_started", "", {}},
    {"capture_selected", "struct variant AnalyticsEvent::CaptureSelected with 2 elements", kCaptureSelectedFields},
    {"compose_started", "", {}},
    {"generation_requested", "struct variant AnalyticsEvent::GenerationRequested with 2 elements",
     kGenerationRequestedFields},
    {"generation_succeeded", "struct variant AnalyticsEvent::GenerationSucceeded with 4 elements",
     kGenerationSucceededFields},
    {"generation_failed", "struct variant AnalyticsEvent::GenerationFailed with 4 elements", kGenerationFailedFields},
    {"reply_copied", "struct variant AnalyticsEvent::ReplyCopied with 4 elements", kReplyCopiedFields},
    {"feedback_submitted", "", {}},
    {"issue_report_submitted", "", {}},
}};
// This catches a missing or surplus row, but not two rows in the wrong order; that would give
// events each other's names.
static_assert(kEvents.size() == std::variant_size_v<AnalyticsEvent>);

// ---- message parts ----

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Names, class Get>
std::string name_list(const Names& names, Get get) {
  // An empty list would come out as a bare "one of ", so decode_object handles events without
  // fields before it asks for their names.
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", get(names[0]));
  if (names.size() == 2) return fmt::format("`{}` or `{}`", get(names[0]), get(names[1]));
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", get(names[i]));
  }
  return out;
}

// For plain lists of names; the template takes a getter so that the event and field tables can
// share the same wording.
std::string name_list(std::span<const std::string_view> names) {
  return name_list(names, [](std::string_view n) { return n; });
}

std::string event_names() {
  return name_list(kEvents, [](const EventSpec& e) { return e.name; });
}

std::string field_names(const EventSpec& event) {
  return name_list(event.fields, [](const FieldSpec& f) { return f.key; });
}

// Non-printable characters are shown by code point rather than as themselves.
bool printable(char32_t c) {
  // The C0 controls, DEL and the C1 controls. Tab, carriage return, line feed and NUL have escapes
  // of their own in append_escaped and do not get this far.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  // Separators other than the plain space.
  if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
      c == 0x205F || c == 0x3000) {
    return false;
  }
  // Format characters.
  if (c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x890 || c == 0x891 ||
      c == 0x8E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
      c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
      (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F)) {
    return false;
  }
  // Private use and noncharacters.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) {
    // The mask finds the last two code points of each plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
    // U+FFFD gives 0xFFFC and stays printable, so the mark for an invalid byte is shown as itself.
    return false;
  }
  // Whatever the ranges above do not list counts as printable, unassigned code points included.
  return true;
}

// Decodes one code point; an invalid byte reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  // The high bits of the lead byte give the length of the sequence. A continuation byte (0x80 to
  // 0xBF) or 0xF8 and above cannot start one and gets 0.
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
  // The bounds test keeps a sequence cut off at the end of the text from being read past it. One
  // byte is still consumed, so the caller's loop moves forward.
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Skips the lead byte alone, not the whole claimed length, so a good character right after a
      // broken sequence is still decoded.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return c;
}

void append_utf8(std::string& out, char32_t c) { utf8::append(out, c); }

// A name from the page as it appears between backticks: as sent, except
// that line breaks and other unprintable characters are escaped as in
// debug_quoted, so the message stays on one line.
// Escapes line breaks, NUL and unprintable characters; quotes and
// backslashes too when the text is to be shown inside quotes.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    switch (c) {
      case '"':
      case '\\':
        // Without surrounding quotes there is nothing to confuse a quote or backslash with, so
        // they pass unchanged.
        if (quoted) out += '\\';
        out += static_cast<char>(c);
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (printable(c)) {
          append_utf8(out, c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
}

std::string one_line(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

// The shortest digits that read back as the same double, written out in
// positional notation and always with a fractional part.
std::string float_text(double value) {
  // NaN and the infinities have no exponent part, which the parsing below depends on, so they are
  // answered first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Called without a precision, to_chars gives the shortest digits that round-trip. Scientific
  // form is requested so that there is one shape to take apart, such as 1.5e+02 for 150.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", value);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  // The mantissa without its point is the digit string: 1.5e+02 gives "15", and the exponent then
  // says where the point belongs.
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // The exponent text carries a sign and leading zeros, as in "+02" or "-03", which stoi accepts.
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // digits d0 d1 d2 ... mean d0.d1d2... x 10^exponent
  int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    // For 0.0015 the text is 1.5e-03, so point is -2: two zeros go between "0." and "15".
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // For 150 point is 3 with two digits, so one zero is added and the result is "150.0". Zero
    // itself has one digit and point 1, giving "0.0".
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // For 12.5 the digits are "125" and point is 2, which splits them into "12" and "5".
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

// Describes the value that was found, for the first half of a type message. Scalars are shown with
// their content; arrays and objects by kind alone, which keeps the message short however large
// they are.
std::string unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "null";
}

// For a value of the wrong JSON kind; invalid_value is for the right kind with unacceptable
// content. Returning std::unexpected lets decoders with different result types return these
// helpers directly.
std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", unexpected(value), expected));
}

std::unexpected<std::string> invalid_value(std::string_view what, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", what, expected));
}

std::unexpected<std::string> missing_field(std::string_view field) {
  return fail(fmt::format("missing field `{}`", field));
}

// The count is of elements after the tag, not of the whole array.
std::unexpected<std::string> invalid_length(std::size_t n, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", n, expected));
}

// ---- values ----

// One decoded field: a number, a bool (0/1) or an enumeration's index. A
// present `rank` of null has no value.
struct FieldValue {
  // Tells a field that was never given from one given as null; both leave value empty.
  bool present = false;
  std::optional<std::uint64_t> value;
};

// Accepts whole numbers from 0 to max. With max 255, 300 is an invalid value, while 3.0 is an
// invalid type because a floating-point number is refused even when it is whole.
Result<std::uint64_t> decode_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
  std::uint64_t number;
  // This test has to come first: is_number_integer is true for unsigned numbers too, and reading
  // one above the int64 range as signed would turn it negative.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    auto signed_number = value.get<std::int64_t>();
    if (signed_number < 0) return invalid_value(fmt::format("integer `{}`", signed_number), expected);
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    return invalid_type(value, expected);
  }
  if (number > max) return invalid_value(fmt::format("integer `{}`", number), expected);
  return number;
}

// Gives the position of a name in the list. The name may come as a string, "suggest", or as the
// single key of an object whose value is null or empty, {"suggest": null} or {"suggest": {}}.
Result<std::uint64_t> decode_enum(const Json& value, std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name) -> Result<std::uint64_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return fail(fmt::format("unknown variant `{}`, expected {}", one_line(name), name_list(names)));
  };
  if (value.is_string()) return lookup(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) return invalid_value("map", "map with a single key");
    auto member = value.begin();
    // The key is looked up before its value is examined, so an unknown name is reported even when
    // the value is wrong as well.
    auto index = lookup(member.key());
    if (!index) return index;
    const Json& unit = member.value();
    if (!unit.is_null() && !(unit.is_object() && unit.empty())) return invalid_type(unit, "unit");
    return index;
  }
  return invalid_type(value, "string or map");
}

// Reduces each type to one number so that a single slot type serves all of them; build later turns
// the number back into the field's own type.
Result<FieldValue> decode_field(const Json& value, FieldType type) {
  auto present = [](std::uint64_t v) -> Result<FieldValue> { return FieldValue{true, v}; };
  auto then = [&](Result<std::uint64_t> decoded) -> Result<FieldValue> {
    if (!decoded) return fail(decoded.error());
    return present(*decoded);
  };
  switch (type) {
    case FieldType::Bool:
      // No conversion is tried: the number 1 and the text "true" are both refused.
      if (!value.is_boolean()) return invalid_type(value, "a boolean");
      return present(value.get<bool>() ? 1 : 0);
    case FieldType::U32:
      return then(decode_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
    case FieldType::U64:
      return then(decode_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64"));
    case FieldType::OptionalU8:
      // Null is a valid answer here, so the slot is marked present and its value left empty.
      if (value.is_null()) return FieldValue{true, std::nullopt};
      return then(decode_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8"));
    case FieldType::GenerationTask:
      return then(decode_enum(value, kGenerationTasks));
    case FieldType::CopiedTask:
      return then(decode_enum(value, kCopiedTasks));
    case FieldType::WorkflowSource:
      return then(decode_enum(value, kWorkflowSources));
    case FieldType::ResultKind:
      return then(decode_enum(value, kResultKinds));
    case FieldType::ErrorCode:
      return then(decode_enum(value, kErrorCodes));
  }
  return fail("unsupported field type");
}

// The index returned is used both as the row of kEvents and as the case in build.
Result<std::size_t> decode_tag(const Json& tag) {
  if (!tag.is_string()) return invalid_type(tag, "variant identifier");
  const auto& name = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kEvents.size(); ++i) {
    if (kEvents[i].name == name) return i;
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", one_line(name), event_names()));
}

using Values = std::array<FieldValue, 4>;

// Expects slots that the decoders have already checked: the narrowing casts lose nothing because
// decode_field applied the range, and enumeration indexes lie within their lists. The case numbers
// follow the rows of kEvents.
AnalyticsEvent build(std::size_t index, const Values& v) {
  auto u = [&](std::size_t i) { return v[i].value.value_or(0); };
  switch (index) {
    case 0:
      return AppStarted{};
    case 1:
      return OnboardingCompleted{};
    case 2:
      return CaptureStarted{};
    case 3:
      return CaptureSelected{u(0) != 0, static_cast<std::uint32_t>(u(1))};
    case 4:
      return ComposeStarted{};
    case 5:
      return GenerationRequested{static_cast<GenerationTask>(u(0)), static_cast<WorkflowSource>(u(1))};
    case 6:
      return GenerationSucceeded{static_cast<GenerationTask>(u(0)), static_cast<WorkflowSource>(u(1)),
                                 static_cast<std::uint32_t>(u(2)), u(3)};
    case 7:
      return GenerationFailed{static_cast<GenerationTask>(u(0)), static_cast<WorkflowSource>(u(1)),
                              static_cast<AnalyticsErrorCode>(u(2)), u(3)};
    case 8: {
      std::optional<std::uint8_t> rank;
      // Read directly rather than through u, which would turn a missing rank into rank 0.
      if (v[3].value) rank = static_cast<std::uint8_t>(*v[3].value);
      return ReplyCopied{static_cast<CopiedTask>(u(0)), static_cast<WorkflowSource>(u(1)),
                         static_cast<ResultKind>(u(2)), rank};
    }
    case 9:
      return FeedbackSubmitted{};
    // Stands for index 10, the last row. A new event added after it needs a case of its own, or it
    // would be built as this one.
    default:
      return IssueReportSubmitted{};
  }
}

Result<AnalyticsEvent> decode_object(const Json& object) {
  // The tag is resolved before any other member is looked at.
  auto tag = object.find("name");
  if (tag == object.end()) return missing_field("name");
  auto index = decode_tag(*tag);
  if (!index) return fail(index.error());
  const EventSpec& event = kEvents[*index];

  // Slots are filled by the field's position in the row, not by the order in which members arrive.
  Values values;
  // Members come in ascending byte order of their keys.
  for (auto member = object.begin(); member != object.end(); ++member) {
    const std::string& key = member.key();
    if (key == "name") continue;
    // An event without fields takes no member besides the tag, and has no names to list in the
    // message.
    if (event.fields.empty()) return fail(fmt::format("unknown field `{}`, there are no fields", one_line(key)));
    std::size_t field = 0;
    while (field < event.fields.size() && event.fields[field].key != key) ++field;
    if (field == event.fields.size()) {
      return fail(fmt::format("unknown field `{}`, expected {}", one_line(key), field_names(event)));
    }
    auto decoded = decode_field(member.value(), event.fields[field].type);
    // Members are checked in key order and the first failure returns, so an unknown or bad member
    // is reported ahead of a missing field.
    if (!decoded) return fail(decoded.error());
    values[field] = *decoded;
  }
  for (std::size_t field = 0; field < event.fields.size(); ++field) {
    // Rank may be left out and then reads the same as null; every other field is required.
    if (!values[field].present && event.fields[field].type != FieldType::OptionalU8) {
      return missing_field(event.fields[field].key);
    }
  }
  return build(*index, values);
}

// The positional form: the tag, then the fields in row order. For ["capture_selected", true, 3]
// given is 2, and the slots become 1 and 3.
Result<AnalyticsEvent> decode_array(const Json& array) {
  if (array.empty()) return missing_field("name");
  auto index = decode_tag(array[0]);
  if (!index) return fail(index.error());
  const EventSpec& event = kEvents[*index];
  std::size_t given = array.size() - 1;

  Values values;
  for (std::size_t field = 0; field < event.fields.size(); ++field) {
    // Unlike the object form, this one needs an element for rank too, even if it is null.
    // ["capture_selected", true] decodes its first field and then fails with length 1.
    if (field >= given) return invalid_length(given, event.too_short);
    auto decoded = decode_field(array[field + 1], event.fields[field].type);
    if (!decoded) return fail(decoded.error());
    values[field] = *decoded;
  }
  // Surplus elements are noticed after the expected ones have decoded, so a bad value among those
  // is reported first. ["app_started", 1] fails here with length 1 against 0 elements.
  if (given > event.fields.size()) {
    return invalid_length(given, fmt::format("{} elements in sequence", event.fields.size()));
  }
  return build(*index, values);
}

}  // namespace

// The wire_name overloads reverse decode_enum by using the enumerator's value as the position. The
// views point into constant tables, so they stay valid for the whole run.
std::string_view wire_name(GenerationTask value) { return kGenerationTasks[static_cast<std::size_t>(value)]; }
std::string_view wire_name(CopiedTask value) { return kCopiedTasks[static_cast<std::size_t>(value)]; }
std::string_view wire_name(WorkflowSource value) { return kWorkflowSources[static_cast<std::size_t>(value)]; }
std::string_view wire_name(ResultKind value) { return kResultKinds[static_cast<std::size_t>(value)]; }
std::string_view wire_name(AnalyticsErrorCode value) { return kErrorCodes[static_cast<std::size_t>(value)]; }

// The entry point for decoding; the two forms share the tables but differ in how they treat
// missing fields.
Result<AnalyticsEvent> decode_event(const Json& value) {
  if (value.is_object()) return decode_object(value);
  if (value.is_array()) return decode_array(value);
  return invalid_type(value, "internally tagged enum AnalyticsEvent");
}

// The variant index picks the row, so the name is the same text that decode_tag accepts.
std::string_view event_name(const AnalyticsEvent& event) { return kEvents[event.index()].name; }

// Gives the properties to send, or nothing for an event without fields, in which case the client
// leaves "props" out altogether. The result is not meant to be decoded again: "additive" is text
// here, while decode_event wants a boolean.
std::optional<Json> event_properties(const AnalyticsEvent& event) {
  auto count = [](std::uint64_t n) { return Json(n); };
  auto text = [](std::string_view s) { return Json(std::string(s)); };
  return std::visit(
      [&](const auto& e) -> std::optional<Json> {
        using E = std::decay_t<decltype(e)>;
        Json props = Json::object();
        if constexpr (std::is_same_v<E, CaptureSelected>) {
          // Sent as text because event_problem accepts strings and numbers as property values and
          // refuses a boolean.
          props["additive"] = text(e.additive ? "true" : "false");
          props["capture_count"] = count(e.capture_count);
        } else if constexpr (std::is_same_v<E, GenerationRequested>) {
          props["task"] = text(wire_name(e.task));
          props["source"] = text(wire_name(e.source));
        } else if constexpr (std::is_same_v<E, GenerationSucceeded>) {
          props["task"] = text(wire_name(e.task));
          props["source"] = text(wire_name(e.source));
          props["item_count"] = count(e.item_count);
          props["duration_ms"] = count(e.duration_ms);
        } else if constexpr (std::is_same_v<E, GenerationFailed>) {
          props["task"] = text(wire_name(e.task));
          props["source"] = text(wire_name(e.source));
          props["error_code"] = text(wire_name(e.error_code));
          props["duration_ms"] = count(e.duration_ms);
        } else if constexpr (std::is_same_v<E, ReplyCopied>) {
          props["task"] = text(wire_name(e.task));
          props["source"] = text(wire_name(e.source));
          props["result_kind"] = text(wire_name(e.result_kind));
          // Left out when there is no rank: a null property would make event_problem reject the
          // whole event.
          if (e.rank) props["rank"] = count(*e.rank);
        } else {
          // An alternative with fields that gets no branch above would also land here and lose its
          // properties without a compile error.
          return std::nullopt;
        }
        return props;
      },
      event);
}

}  // namespace quillory::analytics
