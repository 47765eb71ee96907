/*
 * Turns the JSON arguments of a page command into typed values, or into an error text that names
 * the key and the command. The typed readers share one private lookup that treats null as absent,
 * then check the JSON kind and convert without coercing between kinds. Nothing is copied up front:
 * each read goes to the JSON object that Args refers to, so that object must outlive the Args.
 */
#include "commands/args.hpp"

#include <limits>

namespace quillory::commands {

std::string Args::error(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
}

// Gives null for a missing key, a JSON null and arguments that are not an object, so callers
// handle a single case of absence. The pointer leads into the arguments and is not owned by the
// caller.
const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() || it->is_null() ? nullptr : &*it;
}

Result<Json> Args::value(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(error(key, "missing required key"));
  return *v;
}

// Does its own lookup because find() would fold null into missing; a key that holds null succeeds
// here with a null value.
Result<Json> Args::member(std::string_view key) const {
  const auto missing = [&] {
    return fail(error(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
  };
  if (!args_.is_object()) return missing();
  auto it = args_.find(key);
  if (it == args_.end()) return missing();
  return *it;
}

Result<std::string> Args::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(error(key, "missing required key"));
  if (!v->is_string()) return fail(error(key, "expected a string, found " + std::string(v->type_name())));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return fail(error(key, "expected a string, found " + std::string(v->type_name())));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> Args::optional_bool(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return fail(error(key, "expected a boolean, found " + std::string(v->type_name())));
  return std::optional<bool>(v->get<bool>());
}

namespace {

// Integers only: a fraction, a string or a number out of range fails.
template <class T>
Result<T> integer(const Args& a, const Json* v, std::string_view key) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  const std::string range = "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
  // Must be tested first: is_number_integer() is also true for unsigned values, and one above the
  // int64_t maximum would change when read as int64_t. For signed32, 3000000000 comes here and
  // fails against 2147483647.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(hi)) return fail(a.error(key, range));
    return static_cast<T>(n);
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (n < static_cast<std::int64_t>(lo) || n > static_cast<std::int64_t>(hi)) return fail(a.error(key, range));
    } else {
      // The sign test has to precede the cast, which would turn -1 into 18446744073709551615 and
      // let it pass for a 64-bit T.
      if (n < 0 || static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(hi)) return fail(a.error(key, range));
    }
    return static_cast<T>(n);
  }
  // A number written as 3.0 ends up here too, since it is stored as floating point.
  return fail(a.error(
      key, range + ", found " + (v->is_number_float() ? std::string("a floating-point number") : v->type_name())));
}

}  // namespace

Result<std::int32_t> Args::signed32(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(error(key, "missing required key"));
  return integer<std::int32_t>(*this, v, key);
}

Result<std::uint32_t> Args::unsigned32(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(error(key, "missing required key"));
  return integer<std::uint32_t>(*this, v, key);
}

Result<std::uint64_t> Args::unsigned_index(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(error(key, "missing required key"));
  return integer<std::uint64_t>(*this, v, key);
}

}  // namespace quillory::commands
