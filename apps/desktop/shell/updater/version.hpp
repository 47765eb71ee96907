#pragma once

// Release versions and the order in which releases supersede each other.

#include <compare>
#include <string_view>

#include "config/version.hpp"
#include "platform/result.hpp"

namespace quillory::updater {

// A release version: any leading "v" characters dropped, then semantic
// versioning.
Result<config::Version> parse_release_version(std::string_view text);
// The order in which releases supersede each other: semantic-versioning
// precedence, and with that equal a build part ranks above none, two build
// parts comparing identifier by identifier.
std::strong_ordering release_order(const config::Version& a, const config::Version& b);

}  // namespace quillory::updater
