#pragma once

// Decoding of page-command arguments into the kinds the commands take. A
// missing key or null is an argument error except for the optional kinds.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quillory::commands {

using Json = nlohmann::json;

class Args {
 public:
  Args(std::string_view command, const Json& args, std::string_view caller = {})
      : command_(command), args_(args), caller_(caller) {}

  // The label of the window whose page made the call.
  std::string_view caller() const { return caller_; }

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<bool>> optional_bool(std::string_view key) const;
  Result<std::int32_t> signed32(std::string_view key) const;
  Result<std::uint32_t> unsigned32(std::string_view key) const;
  Result<std::uint64_t> unsigned_index(std::string_view key) const;
  // The raw value of a present, non-null key (for kinds decoded elsewhere).
  Result<Json> value(std::string_view key) const;
  // The raw value of a present key, null included, for a decoder that
  // judges null itself; only a missing key (or no argument object) fails.
  Result<Json> member(std::string_view key) const;

  std::string error(std::string_view key, std::string_view reason) const;

 private:
  const Json* find(std::string_view key) const;
  std::string_view command_;
  const Json& args_;
  std::string_view caller_;
};

}  // namespace quillory::commands
