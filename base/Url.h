#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mavrel {

/// An absolute URL, parsed leniently (GLib's GUri). Components keep their percent-escapes, as
/// they were written; `absoluteString` is the text as parsed.
class Url {
 public:
  /// Parses an absolute URL; none when the text is not one.
  static std::optional<Url> parse(std::string_view text);
  /// Resolves a relative reference against a base.
  static std::optional<Url> resolve(const Url& base, std::string_view reference);
  /// The file URL of an absolute path.
  static Url fileURL(std::string_view absolutePath);

  const std::string& absoluteString() const { return _absolute; }
  const std::string& scheme() const { return _scheme; }  // lower-cased
  const std::string& host() const { return _host; }
  /// The explicit port, or none when the URL names none.
  std::optional<int> port() const { return _port; }
  const std::string& path() const { return _path; }
  const std::optional<std::string>& query() const { return _query; }
  const std::optional<std::string>& fragment() const { return _fragment; }

  bool isFileURL() const { return _scheme == "file"; }
  /// The unescaped path of a file URL.
  std::string filePath() const;
  /// The text up to the first "#".
  std::string withoutFragment() const;

  bool operator==(const Url& other) const { return _absolute == other._absolute; }

 private:
  std::string _absolute;
  std::string _scheme;
  std::string _host;
  std::optional<int> _port;
  std::string _path;
  std::optional<std::string> _query;
  std::optional<std::string> _fragment;
};

/// The URL's text for a double-quoted script string: quotes, backslashes and line breaks, which
/// a parsed URL should never hold, are percent-escaped all the same.
std::string scriptSafeText(const Url& url);

/// Percent-escapes every byte outside the unreserved set (RFC 3986), as UTF-8.
std::string percentEscape(std::string_view text, std::string_view allowed = {});
/// Undoes percent-escapes; none when the result is not valid UTF-8 or an escape is broken.
std::optional<std::string> percentUnescape(std::string_view text);

}  // namespace mavrel
