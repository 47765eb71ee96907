#pragma once

// UTF-8 text one code point at a time, for names that are a single
// character (a key a keyboard types).

#include <optional>
#include <string>
#include <string_view>

namespace quillory::utf8 {

// The code point of a text that is exactly one well-formed UTF-8 character.
std::optional<char32_t> only_code_point(std::string_view text);

// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t code_point);

}  // namespace quillory::utf8
