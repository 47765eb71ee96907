/*
 * Turns page input into a value or an error text; a parser failure is passed on behind a prefix
 * saying what was being read. decode_command_body finishes in command_arguments, while
 * decode_command_message hands back "args" unchecked.
 */
#include "platform/command_message.hpp"

#include "platform/json_text.hpp"

namespace quillory::platform {

Result<Json> command_arguments(std::string_view command, Json args) {
  if (args.is_null()) return Json::object();
  if (!args.is_object())
    return fail("invalid arguments for command " + std::string(command) + ": expected a JSON object");
  return args;
}

Result<Json> decode_command_body(std::string_view command, std::string_view body) {
  // An empty text is not valid JSON, so it has to be caught before the parser would refuse it.
  if (body.empty()) return Json::object();
  auto parsed = parse_json_text(body);
  if (!parsed) return fail("invalid arguments for command " + std::string(command) + ": " + parsed.error());
  return command_arguments(command, std::move(*parsed));
}

Result<CommandMessage> decode_command_message(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed) return fail("malformed command message: " + parsed.error());
  Json& message = *parsed;
  if (!message.is_object()) return fail("malformed command message");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("malformed command message");
  CommandMessage out;
  out.command = cmd->get<std::string>();
  if (auto key = message.find("key"); key != message.end() && key->is_string()) out.key = key->get<std::string>();
  // Without "args" the field stays null, which command_arguments later turns into {}.
  if (auto args = message.find("args"); args != message.end()) out.args = std::move(*args);
  return out;
}

}  // namespace quillory::platform
