/*
 * Holds a policy as directives in order of first use and writes it out as one header value. The
 * constructor splits its lists and feeds add_source(), which keeps directive names and the sources
 * within each one unique.
 */
#include "config/content_security_policy.hpp"

#include <algorithm>

namespace quillory::config {
namespace {

std::vector<std::string> split_sources(std::string_view list) {
  std::vector<std::string> out;
  // For "'self' data:" the first round takes "'self'" and leaves " data:"; the second skips the
  // blank, finds no other and takes the rest.
  while (!list.empty()) {
    auto start = list.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    list.remove_prefix(start);
    auto end = list.find(' ');
    out.emplace_back(list.substr(0, end));
    list.remove_prefix(end == std::string_view::npos ? list.size() : end);
  }
  return out;
}

}  // namespace

CspPolicy::CspPolicy(std::initializer_list<std::pair<std::string_view, std::string_view>> directives) {
  for (const auto& [name, list] : directives)
    for (auto& source : split_sources(list)) add_source(name, source);
}

// The pointer leads into `directives_`, so adding a directive may invalidate it.
const std::vector<std::string>* CspPolicy::sources(std::string_view directive) const {
  for (const auto& [name, list] : directives_)
    if (name == directive) return &list;
  return nullptr;
}

void CspPolicy::add_source(std::string_view directive, std::string_view source) {
  auto it =
      std::find_if(directives_.begin(), directives_.end(), [&](const Directive& d) { return d.first == directive; });
  if (it == directives_.end()) {
    directives_.emplace_back(std::string(directive), std::vector<std::string>{});
    // Appending may have moved the vector's elements, so the old iterator cannot be used.
    it = std::prev(directives_.end());
  }
  // The directive exists by now, so an empty source gives one without sources, which
  // header_value() writes as a bare name.
  if (source.empty()) return;
  if (std::find(it->second.begin(), it->second.end(), source) == it->second.end()) it->second.emplace_back(source);
}

std::string CspPolicy::header_value() const {
  std::string out;
  for (const auto& [name, list] : directives_) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : list) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

}  // namespace quillory::config
