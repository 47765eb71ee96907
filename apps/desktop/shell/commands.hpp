#pragma once

// The shell's own page commands: one dispatcher, one function per command.

#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "platform/window_layer.hpp"

namespace quillory::commands {

using platform::Answer;
using platform::App;

// True when `call` names one of the shell's commands; the call has then been
// answered, or is being answered by a task.
bool invoke_handler(App& app, platform::CommandCall& call);
// Every command name the dispatcher answers, sorted.
std::vector<std::string_view> command_names();

Result<Json> auth_secret_get(App& app, std::string_view key);
Status auth_secret_set(App& app, std::string_view key, std::string_view value);
Status auth_secret_delete(App& app, std::string_view key);
Status accept_terms_locally(App& app, std::string_view surface);

// The credential entry of a key: checks its form and makes sure the
// credential store is reachable.
Status auth_secret_entry(App& app, std::string_view key);
bool is_valid_auth_secret_key(std::string_view key);

}  // namespace quillory::commands
