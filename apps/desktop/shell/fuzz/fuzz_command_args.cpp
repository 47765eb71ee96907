// A page call's body as the "ipc" scheme receives it, decoded into the
// argument object and read with every argument kind the commands use.

#include "analytics/event.hpp"
#include "commands/args.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/command_message.hpp"
#include "platform/json_text.hpp"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = platform::decode_command_body("fuzz_command", fuzz::text_of(data, size));
  if (!args) return 0;
  QY_FUZZ_CHECK(args->is_object());

  commands::Args a("fuzz_command", *args);
  for (const auto& [key, value] : args->items()) {
    (void)a.text(key);
    (void)a.optional_text(key);
    (void)a.optional_bool(key);
    (void)a.signed32(key);
    (void)a.unsigned32(key);
    (void)a.unsigned_index(key);
    if (auto raw = a.value(key)) {
      QY_FUZZ_CHECK(*raw == value);
      (void)analytics::decode_event(*raw);
    }
  }

  // What was accepted is within the limit, so it writes out and reads back whole.
  auto again = platform::decode_command_body("fuzz_command", args->dump());
  QY_FUZZ_CHECK(again && *again == *args);
  return 0;
}
