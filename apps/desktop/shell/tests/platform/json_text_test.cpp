// Reading JSON from outside the shell: the nesting limit and its error texts,
// at the decoders that take page calls, hand-overs and automation requests.

#include "platform/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/command_message.hpp"
#include "platform/linux/automation.hpp"
#include "platform/single_instance.hpp"

namespace quillory::platform {
namespace {

// For example, arrays(3) gives "[[[]]]" and objects(2) gives {"k":{"k":1}}. Both have the same
// signature, so a test can loop over the two functions.
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  return text + std::string(depth, '}');
}

// Far above the limit of 512, deep enough to trouble a parser that recurses once per level.
constexpr std::size_t kHostile = 100000;

TEST(JsonText, NestingIsCountedOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  // The result is the deepest point reached, not the number of brackets: "[[],[[]]]" has four
  // pairs but depth 3. In the last case the four surplus closing brackets must not push the count
  // below zero, so the one opening bracket still gives 1.
  const Case cases[] = {
      {"1", 0},
      {"[]", 1},
      {"[[],[[]]]", 3},
      {objects(3), 3},
      {"[\"[[[[\"]", 1},
      {"[\"\\\"[[[\"]", 1},    // an escaped quote does not end the string
      {"[\"\\\\\",[[]]]", 3},  // an escaped backslash does not escape the quote
      {"]]]][", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
  // The count stops one past the limit instead of going on to 100000, which is enough to refuse
  // the text.
  EXPECT_EQ(json_nesting_depth(arrays(kHostile)), kMaxJsonDepth + 1);
}

TEST(JsonText, ParsesUpToTheLimitAndRefusesBeyond) {
  for (const auto& make : {arrays, objects}) {
    EXPECT_TRUE(parse_json_text(make(kMaxJsonDepth)));
    // The first depth beyond the limit pins the exact boundary, and the huge one shows that the
    // refusal comes before any deep recursion.
    for (std::size_t depth : {kMaxJsonDepth + 1, kHostile}) {
      auto parsed = parse_json_text(make(depth));
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), "invalid JSON: nested deeper than 512 levels");
    }
  }
}

TEST(JsonText, SyntaxErrorsSayWhereAndWhatButNeverQuoteTheText) {
  // Store files hold drafts and secrets, and these errors reach the log:
  // the parser's "last read" token, often the whole broken value, must not.
  const std::string secret = "MARK-7f3q sort code 40-11-22";
  struct Case {
    std::string text;
    std::string error;
  };
  // Byte positions count from 1. In the cut-off draft, the text up to the opening quote takes 22
  // bytes and the secret 28, so the input ends after byte 50 and the error is at 51. In the
  // unquoted case nine bytes come before the secret, so its first letter is byte 10.
  const Case cases[] = {
      {"",
       "invalid JSON at byte 1: syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal"},
      {"{",
       "invalid JSON at byte 2: syntax error while parsing object key - unexpected end of input; expected string "
       "literal"},
      {"[1,]",
       "invalid JSON at byte 4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
       "literal"},
      // A history file cut off inside a draft.
      {R"({"entries":[{"draft":")" + secret,
       "invalid JSON at byte 51: syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"entries":[{"draft":")" + secret + "\n\"}]}",
       "invalid JSON at byte 51: syntax error while parsing value - invalid string: control character U+000A (LF) "
       "must be escaped to \\u000A or \\n"},
      {R"({"code": )" + secret, "invalid JSON at byte 10: syntax error while parsing value - invalid literal"},
      {"[1e999999]", "invalid JSON: a number too large to read"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_text(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    // "MARK" stands for the secret text and "999" for the oversized number. Neither may appear in
    // any of the messages.
    for (std::string_view quoted : {std::string_view("MARK"), std::string_view("999")})
      EXPECT_EQ(parsed.error().find(quoted), std::string::npos) << parsed.error();
  }
}

// An empty body and a JSON null both mean no arguments and become an empty object, so commands
// need not tell them apart. Any other value that is not an object is refused, and the error names
// the command.
TEST(JsonText, CommandBodiesAreDecodedIntoArgumentObjects) {
  EXPECT_EQ(decode_command_body("c", ""), Json::object());
  EXPECT_EQ(decode_command_body("c", "null"), Json::object());
  EXPECT_EQ(decode_command_body("c", R"({"a":[1]})"), (Json{{"a", {1}}}));
  EXPECT_EQ(decode_command_body("c", "[1]").error(), "invalid arguments for command c: expected a JSON object");
  EXPECT_EQ(decode_command_body("store:set", R"({"value":)" + arrays(kHostile) + "}").error(),
            "invalid arguments for command store:set: invalid JSON: nested deeper than 512 levels");
  EXPECT_TRUE(
      decode_command_body("c", "{").error().starts_with("invalid arguments for command c: invalid JSON at byte "));
}

TEST(JsonText, ScriptMessagesCarryNameKeyAndArguments) {
  auto message = decode_command_message(R"({"cmd":"hide_popup","key":"k","args":{"paste":true}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->command, "hide_popup");
  EXPECT_EQ(message->key, "k");
  EXPECT_EQ(message->args, (Json{{"paste", true}}));
  auto keyless = decode_command_message(R"({"cmd":"x","key":5})");
  ASSERT_TRUE(keyless);
  // A key that is not a string is treated as absent and does not make the message malformed,
  // unlike a command name of the wrong type.
  EXPECT_FALSE(keyless->key);
  // The message had no args field. Turning that into an empty object is left to command_arguments
  // and is not done while decoding the message.
  EXPECT_EQ(command_arguments("x", keyless->args), Json::object());
  // Three ways to lack a usable command name: the message is no object, the name is no string, or
  // the name is missing. They share one error text.
  for (std::string text : {std::string("[]"), std::string(R"({"cmd":1})"), std::string(R"({"args":{}})")})
    EXPECT_EQ(decode_command_message(text).error(), "malformed command message") << text;
  EXPECT_EQ(decode_command_message(R"({"cmd":"x","args":)" + arrays(kHostile) + "}").error(),
            "malformed command message: invalid JSON: nested deeper than 512 levels");
}

TEST(JsonText, AutomationRequestsThatCannotBeServedAreAnswered) {
  struct Case {
    std::string line;
    Json id;
    std::string error;
  };
  // The id is kept whenever the line could be parsed, so the error can be matched to its request.
  // The last line does contain id 5, but it is refused before it is parsed, so its id is null.
  const Case cases[] = {
      {R"({"id":3,"window":5,"invoke":"hotkey_status"})", 3, "\"window\" must be a string"},
      {R"({"id":4,"window":"settings","invoke":"x","args":[1]})", 4,
       "invalid arguments for command x: expected a JSON object"},
      {"[1]", nullptr, "malformed request"},
      {R"({"id":5,"window":"settings","invoke":"x","args":)" + arrays(kHostile) + "}", nullptr,
       "malformed request: invalid JSON: nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    AutomationRequest request = decode_automation_request(c.line);
    // Only the first 80 characters are printed, because one of the lines is more than 200000
    // characters long.
    EXPECT_EQ(request.id, c.id) << c.line.substr(0, 80);
    EXPECT_EQ(request.error, c.error) << c.line.substr(0, 80);
  }
  // An id may also be a string, and null arguments become an empty object as they do for command
  // bodies. A request carries either a command in invoke or a script in js; the field not given
  // stays unset.
  AutomationRequest ok = decode_automation_request(R"({"id":"a","window":"popup","invoke":"x","args":null})");
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.window, "popup");
  EXPECT_EQ(ok.invoke, "x");
  EXPECT_EQ(ok.args, Json::object());
  AutomationRequest js = decode_automation_request(R"({"id":1,"window":"popup","js":"1+1"})");
  EXPECT_EQ(js.js, "1+1");
  EXPECT_FALSE(js.invoke);
}

TEST(JsonText, ADeepHandoverIsRefused) {
  auto handover = decode_handover(R"({"args":)" + arrays(kHostile) + R"(,"cwd":"/"})");
  ASSERT_FALSE(handover);
  // Unlike the command decoders, the hand-over passes the parser's text on without a prefix of its
  // own.
  EXPECT_EQ(handover.error(), "invalid JSON: nested deeper than 512 levels");
}

}  // namespace
}  // namespace quillory::platform
