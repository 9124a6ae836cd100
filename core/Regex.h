#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel {

/// A compiled PCRE2 expression (GLib's GRegex) for text from outside.
class Regex {
 public:
  enum class Case { Sensitive, Insensitive };

  /// None when the pattern does not compile.
  static std::optional<Regex> compile(std::string_view pattern, Case matchCase = Case::Sensitive);

  /// Whether the expression matches at the start of the text.
  bool matchesAtStart(std::string_view text) const;
  /// Whether the expression matches anywhere in the text.
  bool search(std::string_view text) const;
  /// The groups of a match at the start of the text (0 is the whole match; a group that did not
  /// take part is none), or none when it does not match.
  std::optional<std::vector<std::optional<std::string>>> groupsAtStart(std::string_view text) const;

 private:
  struct Unref {
    void operator()(void* regex) const;
  };
  std::shared_ptr<void> _regex;  // Shared: a compiled expression is immutable and thread-safe.
};

}  // namespace mavrel
