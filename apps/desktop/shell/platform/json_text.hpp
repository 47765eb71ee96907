#pragma once

// Every JSON text the shell reads from outside itself (page calls, store
// files, the second-launch hand-over, the automation seam, service answers)
// goes through here. The nesting limit keeps a hostile or damaged text from
// building a value so deep that copying, comparing, dumping or destroying it
// runs the stack out.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/result.hpp"

namespace quillory::platform {

// Deepest run of open arrays and objects a text may hold: [] is one level,
// [[]] two. Values written back by the shell stay within it once read.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The text's nesting depth, counting brackets outside strings. Stops
// counting once past `limit` and answers limit + 1. Exact for valid JSON.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Parses one JSON text; a syntax error or a text nested deeper than
// kMaxJsonDepth is an error that says which. A syntax error names the byte
// offset and the kind of fault and never quotes the text: store files hold
// the user's drafts and secrets, and these errors reach the log.
Result<nlohmann::json> parse_json_text(std::string_view text);

}  // namespace quillory::platform
