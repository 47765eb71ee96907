// A usage event as a page sends it with track_analytics.

#include "analytics/event.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/json_text.hpp"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = platform::parse_json_text(fuzz::text_of(data, size));
  if (!value) return 0;
  auto event = analytics::decode_event(*value);
  if (!event) {
    // One line for the page, never an empty one.
    QY_FUZZ_CHECK(!event.error().empty() && event.error().find('\n') == std::string::npos);
    return 0;
  }
  QY_FUZZ_CHECK(!analytics::event_name(*event).empty());
  if (auto properties = analytics::event_properties(*event)) {
    QY_FUZZ_CHECK(properties->is_object() && !properties->empty());
    for (const auto& [key, member] : properties->items())
      QY_FUZZ_CHECK(member.is_string() || member.is_number_unsigned());
  }
  return 0;
}
