#pragma once

// The closed set of anonymous usage events: eleven records, the strict
// decoder for what pages send, and the name and properties each event is
// reported with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::analytics {

using Json = platform::Json;

enum class GenerationTask { Suggest, Refine, Variations };
enum class CopiedTask { Suggest, Variations };
enum class WorkflowSource { Capture, Compose };
enum class ResultKind { Generated, RefinedOrEdited };
enum class AnalyticsErrorCode {
  Network,
  Auth,
  RateLimited,
  Timeout,
  NoContent,
  InvalidDraft,
  Provider,
  Server,
  Unknown
};

// Wire names ("refine", "refined_or_edited", "rate_limited", ...).
std::string_view wire_name(GenerationTask value);
std::string_view wire_name(CopiedTask value);
std::string_view wire_name(WorkflowSource value);
std::string_view wire_name(ResultKind value);
std::string_view wire_name(AnalyticsErrorCode value);

struct AppStarted {
  friend bool operator==(const AppStarted&, const AppStarted&) = default;
};
struct OnboardingCompleted {
  friend bool operator==(const OnboardingCompleted&, const OnboardingCompleted&) = default;
};
struct CaptureStarted {
  friend bool operator==(const CaptureStarted&, const CaptureStarted&) = default;
};
struct CaptureSelected {
  bool additive = false;
  std::uint32_t capture_count = 0;  // regions held after this one
  friend bool operator==(const CaptureSelected&, const CaptureSelected&) = default;
};
struct ComposeStarted {
  friend bool operator==(const ComposeStarted&, const ComposeStarted&) = default;
};
struct GenerationRequested {
  GenerationTask task = GenerationTask::Suggest;
  WorkflowSource source = WorkflowSource::Capture;
  friend bool operator==(const GenerationRequested&, const GenerationRequested&) = default;
};
struct GenerationSucceeded {
  GenerationTask task = GenerationTask::Suggest;
  WorkflowSource source = WorkflowSource::Capture;
  std::uint32_t item_count = 0;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const GenerationSucceeded&, const GenerationSucceeded&) = default;
};
struct GenerationFailed {
  GenerationTask task = GenerationTask::Suggest;
  WorkflowSource source = WorkflowSource::Capture;
  AnalyticsErrorCode error_code = AnalyticsErrorCode::Unknown;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const GenerationFailed&, const GenerationFailed&) = default;
};
struct ReplyCopied {
  CopiedTask task = CopiedTask::Suggest;
  WorkflowSource source = WorkflowSource::Capture;
  ResultKind result_kind = ResultKind::Generated;
  std::optional<std::uint8_t> rank;  // 1-based position of a generated reply
  friend bool operator==(const ReplyCopied&, const ReplyCopied&) = default;
};
struct FeedbackSubmitted {
  friend bool operator==(const FeedbackSubmitted&, const FeedbackSubmitted&) = default;
};
struct IssueReportSubmitted {
  friend bool operator==(const IssueReportSubmitted&, const IssueReportSubmitted&) = default;
};

using AnalyticsEvent =
    std::variant<AppStarted, OnboardingCompleted, CaptureStarted, CaptureSelected, ComposeStarted, GenerationRequested,
                 GenerationSucceeded, GenerationFailed, ReplyCopied, FeedbackSubmitted, IssueReportSubmitted>;

// Reads one event from a parsed JSON value: an object tagged by "name" or an
// array of the name followed by the field values in declared order. Strict:
// unknown names, fields and enumeration values, missing fields and values of
// the wrong kind or range are refused with one exact, single-line message.
Result<AnalyticsEvent> decode_event(const Json& value);

// The event's snake_case name, e.g. "capture_selected".
std::string_view event_name(const AnalyticsEvent& event);

// The event's fields as a JSON object ordered by key: enumerations as their
// wire names, `additive` as the text "true" or "false", counts and durations
// as numbers, `rank` only when present. Nothing for an event without fields.
std::optional<Json> event_properties(const AnalyticsEvent& event);

}  // namespace quillory::analytics
