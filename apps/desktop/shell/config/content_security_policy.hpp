#pragma once

// A content security policy as an ordered list of directives, each with its
// source list. The order is kept only so that headers are reproducible.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::config {

class CspPolicy {
 public:
  using Directive = std::pair<std::string, std::vector<std::string>>;

  CspPolicy() = default;
  // Each source list is one text of sources separated by blanks.
  CspPolicy(std::initializer_list<std::pair<std::string_view, std::string_view>> directives);

  const std::vector<Directive>& directives() const { return directives_; }
  // Null when the directive is absent.
  const std::vector<std::string>* sources(std::string_view directive) const;
  bool has(std::string_view directive) const { return sources(directive) != nullptr; }

  // Appends a source to a directive (created at the end when absent); a
  // source already listed is not repeated.
  void add_source(std::string_view directive, std::string_view source);

  // "name source source; name source": the Content-Security-Policy header.
  std::string header_value() const;

 private:
  std::vector<Directive> directives_;
};

}  // namespace quillory::config
