#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Url.h"
#include "core/Regex.h"
#include "ports/WebView.h"

namespace mavrel {

/// One compiled origin pattern; a missing part places no condition.
class MVLWhitelistPattern {
 public:
  MVLWhitelistPattern(const std::optional<std::string>& scheme,
                      const std::optional<std::string>& host,
                      const std::optional<std::string>& port,
                      const std::optional<std::string>& path);

  bool matches(const Url& url) const;
  /// Adds what this pattern allows to a filter of the engine's requests, never more than
  /// `matches` allows (a path-limited pattern refuses encoded separators and dots outright).
  void addRequestRules(RequestFilter& filter) const;

  /// Escapes the text for a regular expression; with wildcards "*" matches anything and a trailing
  /// "/*" also matches without its slash. Anchored at the end.
  static std::string regexFromPattern(std::string_view pattern, bool allowWildcards);
  /// The path as a server resolves it: unescaped once, empty and "." segments dropped, ".."
  /// applied, no trailing slash ("/" for none); none when the escapes do not decode to UTF-8.
  static std::optional<std::string> normalisedPath(std::string_view path);

 private:
  std::optional<Regex> _scheme;
  std::optional<Regex> _host;
  std::optional<int> _port;
  std::optional<Regex> _path;
  // The parts as written, in the forms the request filter compares.
  std::string _schemeText;
  std::optional<std::string> _hostText;
  std::optional<std::string> _pathText;
};

/// Decides which URLs the page may navigate to and fetch, from compact origin patterns.
class MVLWhitelist {
 public:
  explicit MVLWhitelist(const std::vector<std::string>& entries);

  void addWhiteListEntry(std::string_view entry);
  bool schemeIsAllowed(std::string_view scheme) const;
  bool URLIsAllowed(const Url& url, bool logFailure = true) const;
  std::string errorStringForURL(const Url& url) const;
  /// The whitelist as a filter of every request of the page; none when everything is allowed.
  std::optional<RequestFilter> requestFilter() const;
  static bool isIPv4Address(std::string_view text);
  /// Whether an `access` origin is read whole as a pattern; the rest of one that is not is
  /// silently dropped.
  static bool isWellFormedEntry(std::string_view entry);
  /// Whether an entry names every scheme ("*://host"): besides its host, it then puts every
  /// scheme under the whitelist, the host's own and other applications' too.
  static bool namesEveryScheme(std::string_view entry);

 private:
  bool allowedByPatterns(const Url& url) const;

  /// None once "*" was seen: everything is allowed.
  std::optional<std::vector<MVLWhitelistPattern>> _whitelist;
  /// Governed schemes besides http, https, ftp and ftps; none governs every scheme.
  std::optional<std::set<std::string, std::less<>>> _permittedSchemes;
  std::string _whitelistRejectionFormatString = "ERROR whitelist rejection: url='{}'";
};

}  // namespace mavrel
