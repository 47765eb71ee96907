#pragma once

#include <expected>
#include <string>

namespace quillory {

// Fallible operations carry the human-readable text that a page or the log shows.
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace quillory
