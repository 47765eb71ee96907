// The other lines a peer can send the shell: the script-message fallback of
// the command channel, the automation seam's requests and the second-launch
// hand-over.

#include "fuzz/fuzz_support.hpp"
#include "platform/command_message.hpp"
#include "platform/linux/automation.hpp"
#include "platform/single_instance.hpp"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  if (auto message = platform::decode_command_message(text)) {
    auto args = platform::command_arguments(message->command, message->args);
    QY_FUZZ_CHECK(!args || args->is_object());
  }

  platform::AutomationRequest request = platform::decode_automation_request(text);
  if (!request.error) QY_FUZZ_CHECK(!request.invoke || request.args.is_object());

  if (auto handover = platform::decode_handover(text)) {
    // A hand-over the shell writes reads back as it was.
    auto again = platform::decode_handover(platform::encode_handover(handover->args, handover->cwd));
    QY_FUZZ_CHECK(again && again->args == handover->args && again->cwd == handover->cwd);
  }
  return 0;
}
