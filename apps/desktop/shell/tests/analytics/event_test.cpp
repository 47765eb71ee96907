/*
 * Pins how analytics events are read from JSON and what name and properties are derived from them.
 * Three tables drive parameterised tests: input that decode_event must refuse with an exact
 * message, input that it must turn into a given event, and events whose name and serialised
 * properties are fixed. A row is parsed or built on its own, so the rows share no state and their
 * order does not matter. Two plain tests add what the tables leave out: the escaping of special
 * characters inside a message, and that the object and array forms of one event end in the same
 * properties.
 */
#include "analytics/event.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillory::analytics {
namespace {

// The tail of the message for an unknown event name. It is compared as text, so the order of the
// names counts as well as their spelling: a name added to the decoder's list has to be added here
// at the same place, or the rows that end in this list fail.
constexpr const char* kAllNames =
    "one of `app_started`, `onboarding_completed`, `capture_started`, `capture_selected`, `compose_started`, "
    "`generation_requested`, `generation_succeeded`, `generation_failed`, `reply_copied`, `feedback_submitted`, "
    "`issue_report_submitted`";

// One input that must be refused. The input is a plain literal, but some messages are joined from
// a prefix and kAllNames while the table is built.
struct Refused {
  const char* json;
  // Owns its text: a pointer into such a joined temporary would dangle by the time the test reads
  // it.
  std::string error;
};

// Holds no state of its own; it only ties the test body to its table, which have to name the same
// suite.
class DecoderRefuses : public ::testing::TestWithParam<Refused> {};

// The text goes through Json::parse first, so a row has to be well-formed JSON. What is tested is
// the decoder's refusal of a parsed value, not a syntax error.
TEST_P(DecoderRefuses, WithTheExactMessage) {
  auto decoded = decode_event(Json::parse(GetParam().json));
  // Fatal on purpose: if the input was accepted there is no error to read on the next line. The
  // JSON is printed because a parameterised test is otherwise known only by its row number.
  ASSERT_FALSE(decoded) << GetParam().json;
  EXPECT_EQ(decoded.error(), GetParam().error) << GetParam().json;
}

// The wording depends on how a value fails. 4294967296 is 2^32, still an integer but one past u32,
// so it is an invalid value; 18446744073709551616 is 2^64, fits no 64-bit integer, is read as
// floating point and so is an invalid type. Even 3.0 is refused for a count. Where `task` and
// `source` are both "nope", the message lists the sources, because "source" sorts before "task".
// In the array form the length leaves out the name: ["capture_selected",true] has length 1. Two
// choices are joined by "or", longer lists start with "one of".
INSTANTIATE_TEST_SUITE_P(
    Analytics, DecoderRefuses,
    ::testing::Values(
        // shape and tag
        Refused{R"({})", "missing field `name`"}, Refused{R"([])", "missing field `name`"},
        Refused{R"("app_started")",
                R"(invalid type: string "app_started", expected internally tagged enum AnalyticsEvent)"},
        Refused{R"(null)", "invalid type: null, expected internally tagged enum AnalyticsEvent"},
        Refused{R"(true)", "invalid type: boolean `true`, expected internally tagged enum AnalyticsEvent"},
        Refused{R"({"name":3})", "invalid type: integer `3`, expected variant identifier"},
        Refused{R"({"name":"App_Started"})", std::string("unknown variant `App_Started`, expected ") + kAllNames},
        Refused{R"({"name":" app_started"})", std::string("unknown variant ` app_started`, expected ") + kAllNames},
        // a name or key from the page never breaks the message's one line
        Refused{R"(["capture\r\nselected",true,2])",
                std::string("unknown variant `capture\\r\\nselected`, expected ") + kAllNames},
        Refused{R"({"name":"app_started","a\u0001\tb":1})", "unknown field `a\\u{1}\\tb`, there are no fields"},
        Refused{R"([7,true,2])", "invalid type: integer `7`, expected variant identifier"},
        // the tag wins over every other member, whatever their keys
        Refused{R"({"a":1,"name":"nope"})", std::string("unknown variant `nope`, expected ") + kAllNames},
        // events without fields
        Refused{R"({"name":"feedback_submitted","rating":5})", "unknown field `rating`, there are no fields"},
        Refused{R"({"name":"feedback_submitted","zeta":1,"beta":2})", "unknown field `beta`, there are no fields"},
        // missing fields name the first declared one
        Refused{R"({"name":"capture_selected"})", "missing field `additive`"},
        Refused{R"({"name":"generation_requested"})", "missing field `task`"},
        Refused{R"({"name":"generation_succeeded"})", "missing field `task`"},
        Refused{R"({"name":"generation_failed"})", "missing field `task`"},
        Refused{R"({"name":"reply_copied"})", "missing field `task`"},
        Refused{R"({"name":"capture_selected","additive":true})", "missing field `capture_count`"},
        // members are checked in ascending key order
        Refused{R"({"name":"capture_selected","additive":"yes","zzz":1,"capture_count":1})",
                R"(invalid type: string "yes", expected a boolean)"},
        Refused{R"({"name":"capture_selected","a":1,"additive":true,"capture_count":1})",
                "unknown field `a`, expected `additive` or `capture_count`"},
        Refused{R"({"name":"capture_selected","Additive":"x","additive":1})",
                "unknown field `Additive`, expected `additive` or `capture_count`"},
        Refused{R"({"name":"generation_requested","task":"nope","source":"nope"})",
                "unknown variant `nope`, expected `capture` or `compose`"},
        Refused{R"({"name":"generation_succeeded","_x":1})",
                "unknown field `_x`, expected one of `task`, `source`, `item_count`, `duration_ms`"},
        Refused{
            R"({"name":"generation_failed","z":1,"task":"suggest","source":"capture","error_code":"auth","duration_ms":1})",
            "unknown field `z`, expected one of `task`, `source`, `error_code`, `duration_ms`"},
        Refused{R"({"name":"reply_copied","extra":1})",
                "unknown field `extra`, expected one of `task`, `source`, `result_kind`, `rank`"},
        // booleans and unsigned integers
        Refused{R"({"name":"capture_selected","additive":"true","capture_count":1})",
                R"(invalid type: string "true", expected a boolean)"},
        Refused{R"({"name":"capture_selected","additive":true,"capture_count":4294967296})",
                "invalid value: integer `4294967296`, expected u32"},
        Refused{R"({"name":"capture_selected","additive":true,"capture_count":-1})",
                "invalid value: integer `-1`, expected u32"},
        Refused{R"({"name":"capture_selected","additive":true,"capture_count":1.5})",
                "invalid type: floating point `1.5`, expected u32"},
        Refused{R"({"name":"capture_selected","additive":true,"capture_count":3.0})",
                "invalid type: floating point `3.0`, expected u32"},
        Refused{R"({"name":"capture_selected","additive":true,"capture_count":1e3})",
                "invalid type: floating point `1000.0`, expected u32"},
        Refused{R"({"name":"capture_selected","additive":true,"capture_count":null})",
                "invalid type: null, expected u32"},
        Refused{R"({"name":"capture_selected","additive":true,"capture_count":[1]})",
                "invalid type: sequence, expected u32"},
        Refused{
            R"({"name":"generation_succeeded","task":"suggest","source":"capture","item_count":1,"duration_ms":18446744073709551616})",
            "invalid type: floating point `18446744073709552000.0`, expected u64"},
        Refused{
            R"({"name":"generation_failed","task":"suggest","source":"capture","error_code":"auth","duration_ms":0.0001})",
            "invalid type: floating point `0.0001`, expected u64"},
        Refused{R"({"name":"reply_copied","task":"suggest","source":"capture","result_kind":"generated","rank":256})",
                "invalid value: integer `256`, expected u8"},
        Refused{R"({"name":"reply_copied","task":"suggest","source":"capture","result_kind":"generated","rank":"1"})",
                R"(invalid type: string "1", expected u8)"},
        // enumerations
        Refused{R"({"name":"reply_copied","task":"refine","source":"capture","result_kind":"generated"})",
                "unknown variant `refine`, expected `suggest` or `variations`"},
        Refused{R"({"name":"generation_requested","task":"Suggest","source":"capture"})",
                "unknown variant `Suggest`, expected one of `suggest`, `refine`, `variations`"},
        Refused{
            R"({"name":"generation_failed","task":"suggest","source":"capture","error_code":"oops","duration_ms":1})",
            "unknown variant `oops`, expected one of `network`, `auth`, `rate_limited`, `timeout`, `no_content`, "
            "`invalid_draft`, `provider`, `server`, `unknown`"},
        Refused{R"({"name":"reply_copied","task":"suggest","source":"capture","result_kind":"edited"})",
                "unknown variant `edited`, expected `generated` or `refined_or_edited`"},
        Refused{R"({"name":"generation_requested","task":{"refine":1},"source":"capture"})",
                "invalid type: integer `1`, expected unit"},
        Refused{R"({"name":"generation_requested","task":{},"source":"capture"})",
                "invalid value: map, expected map with a single key"},
        Refused{R"({"name":"generation_requested","task":{"refine":null,"suggest":null},"source":"capture"})",
                "invalid value: map, expected map with a single key"},
        Refused{R"({"name":"generation_requested","task":{"nope":null},"source":"capture"})",
                "unknown variant `nope`, expected one of `suggest`, `refine`, `variations`"},
        Refused{R"({"name":"generation_requested","task":1,"source":"capture"})",
                "invalid type: integer `1`, expected string or map"},
        // array form
        Refused{R"(["capture_selected",true])",
                "invalid length 1, expected struct variant AnalyticsEvent::CaptureSelected with 2 elements"},
        Refused{R"(["capture_selected",true,2,0])", "invalid length 3, expected 2 elements in sequence"},
        Refused{R"(["app_started",0])", "invalid length 1, expected 0 elements in sequence"},
        Refused{R"(["reply_copied","suggest","capture","generated"])",
                "invalid length 3, expected struct variant AnalyticsEvent::ReplyCopied with 4 elements"},
        Refused{R"(["generation_requested"])",
                "invalid length 0, expected struct variant AnalyticsEvent::GenerationRequested with 2 elements"},
        Refused{R"(["generation_succeeded","suggest"])",
                "invalid length 1, expected struct variant AnalyticsEvent::GenerationSucceeded with 4 elements"},
        Refused{R"(["generation_failed","suggest","capture","auth"])",
                "invalid length 3, expected struct variant AnalyticsEvent::GenerationFailed with 4 elements"},
        // a bad value before the end is reported before the missing elements
        Refused{R"(["capture_selected","yes"])", R"(invalid type: string "yes", expected a boolean)"}));

// A refused string is quoted back in the message, so its control characters must come out as
// visible escapes and keep the message on one line, while printable text outside ASCII stays
// readable.
TEST(AnalyticsDecoder, DescribesStringsWithTheirSpecialCharactersEscaped) {
  // `additive` is left out here and set afterwards from C++, so that the string holds the raw
  // characters without a second layer of JSON escapes to keep track of.
  Json value = Json::parse(R"({"name":"capture_selected","capture_count":1})");
  // The NUL is added as a one-character std::string: appended as a literal it would end the C
  // string at once and add nothing. The bytes C2 A0 are the UTF-8 form of U+00A0, the no-break
  // space.
  value["additive"] = std::string("a\"b\\c\td\re\nf") + std::string(1, '\0') + "\x1b" + "\xC2\xA0" + "é😀";
  auto decoded = decode_event(value);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), R"(invalid type: string "a\"b\\c\td\re\nf\0\u{1b}\u{a0}é😀", expected a boolean)");
}

// One input that must be accepted. The expected event is given whole, so a row fixes which event
// it is as well as the value of its fields.
struct Accepted {
  const char* json;
  AnalyticsEvent event;
};

class DecoderAccepts : public ::testing::TestWithParam<Accepted> {};

// Compares the decoded event itself, not its serialised form, so a mistake in event_properties
// cannot hide or cause a failure here.
TEST_P(DecoderAccepts, TheEvent) {
  auto decoded = decode_event(Json::parse(GetParam().json));
  // What follows << is evaluated only when the assertion fails, so error() is read only from a
  // refused result. Being fatal, it also keeps the next line from dereferencing a result that
  // holds no event.
  ASSERT_TRUE(decoded) << GetParam().json << ": " << decoded.error();
  EXPECT_EQ(*decoded, GetParam().event) << GetParam().json;
}

// These rows mark the edges of what is let through. Members may come in any order, and of a
// repeated key the last one counts: `additive` given as true and then false decodes to false. A
// choice may be a plain string or a map with one key whose value is null or {}. Both 4294967295
// and 18446744073709551615 are the largest values of their types and must arrive unrounded. `rank`
// may be absent or null, which both mean no rank, whereas 0 is a real rank; in the array form the
// last row still fills its place with null.
INSTANTIATE_TEST_SUITE_P(
    Analytics, DecoderAccepts,
    ::testing::Values(
        Accepted{R"({"name":"app_started"})", AppStarted{}},
        Accepted{R"({"name":"onboarding_completed"})", OnboardingCompleted{}},
        Accepted{R"({"name":"capture_started"})", CaptureStarted{}},
        Accepted{R"({"name":"compose_started"})", ComposeStarted{}},
        Accepted{R"({"name":"feedback_submitted"})", FeedbackSubmitted{}},
        Accepted{R"({"name":"issue_report_submitted"})", IssueReportSubmitted{}},
        Accepted{R"({"capture_count":4294967295,"additive":false,"name":"capture_selected"})",
                 CaptureSelected{false, 4294967295u}},
        Accepted{R"({"name":"capture_selected","additive":true,"additive":false,"capture_count":1})",
                 CaptureSelected{false, 1}},
        Accepted{R"(["capture_selected",true,2])", CaptureSelected{true, 2}},
        Accepted{R"(["app_started"])", AppStarted{}},
        Accepted{R"({"name":"generation_requested","task":{"refine":null},"source":{"compose":{}}})",
                 GenerationRequested{GenerationTask::Refine, WorkflowSource::Compose}},
        Accepted{
            R"({"name":"generation_succeeded","task":"variations","source":"capture","item_count":3,"duration_ms":18446744073709551615})",
            GenerationSucceeded{GenerationTask::Variations, WorkflowSource::Capture, 3, 18446744073709551615u}},
        Accepted{
            R"({"name":"generation_failed","task":"suggest","source":"compose","error_code":"rate_limited","duration_ms":0})",
            GenerationFailed{GenerationTask::Suggest, WorkflowSource::Compose, AnalyticsErrorCode::RateLimited, 0}},
        Accepted{R"({"name":"reply_copied","task":"suggest","source":"capture","result_kind":"generated","rank":2})",
                 ReplyCopied{CopiedTask::Suggest, WorkflowSource::Capture, ResultKind::Generated, 2}},
        Accepted{R"({"name":"reply_copied","task":"variations","source":"compose","result_kind":"refined_or_edited"})",
                 ReplyCopied{CopiedTask::Variations, WorkflowSource::Compose, ResultKind::RefinedOrEdited, {}}},
        Accepted{R"({"name":"reply_copied","task":"suggest","source":"capture","result_kind":"generated","rank":null})",
                 ReplyCopied{CopiedTask::Suggest, WorkflowSource::Capture, ResultKind::Generated, {}}},
        Accepted{R"({"name":"reply_copied","task":"suggest","source":"capture","result_kind":"generated","rank":0})",
                 ReplyCopied{CopiedTask::Suggest, WorkflowSource::Capture, ResultKind::Generated, 0}},
        Accepted{R"({"name":"reply_copied","task":"suggest","source":"capture","result_kind":"generated","rank":255})",
                 ReplyCopied{CopiedTask::Suggest, WorkflowSource::Capture, ResultKind::Generated, 255}},
        Accepted{R"(["reply_copied","suggest","capture","generated",null])",
                 ReplyCopied{CopiedTask::Suggest, WorkflowSource::Capture, ResultKind::Generated, {}}}));

// One event with the name and the properties it must yield. A null `properties` means that there
// must be no properties at all, which is not the same as an empty object.
struct Derived {
  AnalyticsEvent event;
  const char* name;
  const char* properties;  // serialised; nullptr for none
};

class EventDerivation : public ::testing::TestWithParam<Derived> {};

// Works on events built directly in C++, so the derivation is checked without the decoder.
TEST_P(EventDerivation, NameAndPropertiesInKeyOrder) {
  const auto& p = GetParam();
  EXPECT_EQ(event_name(p.event), p.name);
  auto properties = event_properties(p.event);
  // The two cases need separate checks: a null pointer cannot be compared with serialised text,
  // and an event with no fields has no object to serialise.
  if (p.properties == nullptr) {
    // The dereference is reached only when the expectation fails, which is exactly when there is a
    // value to print.
    EXPECT_FALSE(properties.has_value()) << properties->dump();
  } else {
    // Stops the test before the next line would dereference an empty optional.
    ASSERT_TRUE(properties.has_value());
    // Comparing the serialised text fixes the key order and the type of each value together: the
    // number 1 and the string "1" would differ here.
    EXPECT_EQ(properties->dump(), p.properties);
  }
}

// Keys come out in alphabetical order, not in the order of the fields: a generation request is
// built from task, then source, but written with `source` first. The boolean `additive` becomes
// the string "true" or "false" while counts, durations and ranks stay numbers, so
// CaptureSelected{true, 2} gives {"additive":"true","capture_count":2}. A rank of 0 is written,
// but a missing rank leaves its key out instead of writing null.
INSTANTIATE_TEST_SUITE_P(
    Analytics, EventDerivation,
    ::testing::Values(
        Derived{AppStarted{}, "app_started", nullptr}, Derived{OnboardingCompleted{}, "onboarding_completed", nullptr},
        Derived{CaptureStarted{}, "capture_started", nullptr}, Derived{ComposeStarted{}, "compose_started", nullptr},
        Derived{FeedbackSubmitted{}, "feedback_submitted", nullptr},
        Derived{IssueReportSubmitted{}, "issue_report_submitted", nullptr},
        Derived{CaptureSelected{false, 1}, "capture_selected", R"({"additive":"false","capture_count":1})"},
        Derived{CaptureSelected{true, 2}, "capture_selected", R"({"additive":"true","capture_count":2})"},
        Derived{GenerationRequested{GenerationTask::Refine, WorkflowSource::Compose}, "generation_requested",
                R"({"source":"compose","task":"refine"})"},
        Derived{GenerationSucceeded{GenerationTask::Suggest, WorkflowSource::Capture, 3, 18446744073709551615u},
                "generation_succeeded",
                R"({"duration_ms":18446744073709551615,"item_count":3,"source":"capture","task":"suggest"})"},
        Derived{GenerationFailed{GenerationTask::Variations, WorkflowSource::Compose, AnalyticsErrorCode::InvalidDraft,
                                 1200},
                "generation_failed",
                R"({"duration_ms":1200,"error_code":"invalid_draft","source":"compose","task":"variations"})"},
        Derived{ReplyCopied{CopiedTask::Suggest, WorkflowSource::Capture, ResultKind::Generated, 1}, "reply_copied",
                R"({"rank":1,"result_kind":"generated","source":"capture","task":"suggest"})"},
        Derived{ReplyCopied{CopiedTask::Suggest, WorkflowSource::Capture, ResultKind::Generated, 0}, "reply_copied",
                R"({"rank":0,"result_kind":"generated","source":"capture","task":"suggest"})"},
        Derived{ReplyCopied{CopiedTask::Variations, WorkflowSource::Compose, ResultKind::RefinedOrEdited, {}},
                "reply_copied", R"({"result_kind":"refined_or_edited","source":"compose","task":"variations"})"}));

// Follows one event from the page's JSON to its properties by two routes. The object form has its
// members shuffled, with the name in the middle, so neither the place of the tag nor the order of
// the fields may show in the result.
TEST(AnalyticsDecoder, PropertiesDoNotDependOnTheOrderThePageUsed) {
  auto a = decode_event(Json::parse(
      R"({"task":"refine","duration_ms":5,"name":"generation_failed","error_code":"server","source":"capture"})"));
  // The array form has no keys, so position decides: after the name come task, source, error code
  // and duration, the order in which the event's fields are declared.
  auto b = decode_event(Json::parse(R"(["generation_failed","refine","capture","server",5])"));
  // Both results are dereferenced below, so a refusal of either has to end the test here.
  ASSERT_TRUE(a && b);
  // The literal is checked first, since two results that were wrong in the same way would still
  // pass the comparison with each other.
  EXPECT_EQ(event_properties(*a)->dump(),
            R"({"duration_ms":5,"error_code":"server","source":"capture","task":"refine"})");
  EXPECT_EQ(event_properties(*a)->dump(), event_properties(*b)->dump());
}

}  // namespace
}  // namespace quillory::analytics
