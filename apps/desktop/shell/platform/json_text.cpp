#include "platform/json_text.hpp"

#include <string>

namespace quillory::platform {

namespace {

// The kind of fault in a parser's message, without its position and
// without the text it had read ("syntax error while parsing object -
// invalid string: missing closing quote").
std::string parse_error_kind(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 9: syntax
  // error while parsing value - invalid literal; last read: 'tru'; expected
  // ...": the tag and the position go, and so does everything from the
  // "last read" token on, which is the text itself: a damaged history file
  // would put the user's draft into the log.
  if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  if (what.starts_with("parse error")) {
    auto colon = what.find(": ");
    what.remove_prefix(colon == std::string_view::npos ? what.size() : colon + 2);
  }
  if (auto token = what.find("; last read: "); token != std::string_view::npos) what = what.substr(0, token);
  if (what.empty()) return "syntax error";
  return std::string(what);
}

}  // namespace

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<nlohmann::json> parse_json_text(std::string_view text) {
  if (json_nesting_depth(text) > kMaxJsonDepth) {
    return fail("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return fail("invalid JSON at byte " + std::to_string(e.byte) + ": " + parse_error_kind(e.what()));
  } catch (const nlohmann::json::out_of_range&) {
    // Its message quotes the number it met.
    return fail("invalid JSON: a number too large to read");
  } catch (const nlohmann::json::exception&) {
    return fail("invalid JSON");
  }
}

}  // namespace quillory::platform
