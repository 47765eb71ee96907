#pragma once

// What a page sent, turned into a command call's arguments: the pure part of
// the command channel's transports, kept free of GTK and WebKit.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

// A command's arguments as they arrived: null means none ({}), an object is
// kept, anything else is refused with a text naming the command.
Result<Json> command_arguments(std::string_view command, Json args);

// The body of an "ipc" request: empty means no arguments, otherwise a JSON
// text holding the argument object (or null).
Result<Json> decode_command_body(std::string_view command, std::string_view body);

// The script-message fallback: {"cmd": name, "key": invoke key, "args": {...}}.
struct CommandMessage {
  std::string command;
  std::optional<std::string> key;  // absent or not a string: no key
  Json args;                       // as sent; checked with command_arguments after the key
};
Result<CommandMessage> decode_command_message(std::string_view text);

}  // namespace quillory::platform
