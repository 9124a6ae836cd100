#include "core/MVLWhitelist.h"

#include <charconv>

#include <fmt/format.h>
#include <glib.h>

#include "base/Log.h"
#include "base/Text.h"
#include "core/CollectionHelpers.h"

namespace mavrel {
namespace {

constexpr std::string_view kEntryPattern =
    R"(^((\*|[A-Za-z-]+)://)?(((\*\.)?[^*/:]+)|\*)?(:(\d+))?(/.*)?)";
constexpr std::string_view kRegexSpecial = "\\^$.|?*+()[]{}/-";

// The parts of an entry: group 2 the scheme, 3 the host, 7 the port, 8 the path.
std::optional<std::vector<std::optional<std::string>>> entryParts(std::string_view entry) {
  static const auto entryPattern = Regex::compile(kEntryPattern);
  return entryPattern->groupsAtStart(entry);
}

bool isWebScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ftps";
}

// Never a resource of an origin: a wildcard scheme must not let the page run or forge a document.
bool isScriptOrInlineScheme(std::string_view scheme) {
  return scheme == "javascript" || scheme == "data";
}

// Hosts compare in their ASCII (punycode) form, so an entry matches whichever form a URL uses.
std::optional<std::string> asciiHost(std::string_view host) {
  std::string text(host);
  // Escapes are undone first: a percent-escaped name consists of ASCII characters only and would
  // otherwise skip the conversion below.
  if (text.find('%') != std::string::npos) {
    auto unescaped = percentUnescape(text);
    if (!unescaped) {
      return std::nullopt;
    }
    text = std::move(*unescaped);
  }
  if (!g_hostname_is_non_ascii(text.c_str())) {
    return text;
  }
  g_autofree char* ascii = g_hostname_to_ascii(text.c_str());
  if (!ascii) {
    return std::nullopt;
  }
  return std::string(ascii);
}

// Escapes text for an engine's blocker expression.
std::string blockerLiteral(std::string_view text) {
  constexpr std::string_view kSpecial = ".+?*^$()[]{}|\\";
  std::string escaped;
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

// An entry's path as the engine writes it in a URL: spaces, quotes and bytes past ASCII escaped.
std::string enginePath(std::string_view path) {
  // "%" is not in this list, so a path that is already escaped is not escaped twice; "/a b"
  // becomes "/a%20b".
  constexpr std::string_view kEscaped = " \"#<>?`{}";
  std::string written;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7e || kEscaped.find(c) != std::string_view::npos) {
      written += fmt::format("%{:02X}", byte);
    } else {
      written += c;
    }
  }
  return written;
}

// The path part of a blocker expression: "*" is anything, a trailing "/*" may be left out.
std::string blockerPath(std::string_view path) {
  const bool below = path.ends_with("/*");
  std::string expression;
  for (const char c : enginePath(below ? path.substr(0, path.size() - 2) : path)) {
    expression += c == '*' ? std::string(".*") : blockerLiteral(std::string(1, c));
  }
  return below ? expression + "(/.*)?" : expression;
}

}  // namespace

std::optional<std::string> MVLWhitelistPattern::normalisedPath(std::string_view path) {
  // A server decodes before it resolves: "/a%2F..%2Fb" is "/b" to it.
  const auto decoded = percentUnescape(path);
  if (!decoded) {
    return std::nullopt;
  }
  // The segments are views into the decoded text. "/a/./b/../c" ends as "/a/c", a ".." at the root
  // is dropped, and empty segments vanish, so "/a/" becomes "/a".
  std::vector<std::string_view> segments;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    // A backslash separates too, so "..\" is resolved like "../".
    const auto end = rest.find_first_of("/\\");
    const auto segment = rest.substr(0, end);
    if (segment == "..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  std::string normalised;
  for (const auto segment : segments) {
    normalised += '/';
    normalised += segment;
  }
  return normalised.empty() ? std::string("/") : normalised;
}

std::string MVLWhitelistPattern::regexFromPattern(std::string_view pattern, bool allowWildcards) {
  std::string regex;
  for (const char c : pattern) {
    if (kRegexSpecial.find(c) != std::string_view::npos) {
      regex += '\\';
    }
    regex += c;
  }
  if (allowWildcards) {
    for (std::size_t at = regex.find("\\*"); at != std::string::npos; at = regex.find("\\*", at)) {
      regex.replace(at, 2, ".*");
    }
    if (regex.ends_with("\\/.*")) {
      regex.replace(regex.size() - 4, 4, "(\\/.*)?");
    }
  }
  return regex + "$";
}

MVLWhitelistPattern::MVLWhitelistPattern(const std::optional<std::string>& scheme,
                                         const std::optional<std::string>& host,
                                         const std::optional<std::string>& port,
                                         const std::optional<std::string>& path) {
  // A part left unset puts no limit on the URL, except that matches still refuses script and
  // inline schemes when there is no _scheme.
  if (scheme && *scheme != "*") {
    _scheme = Regex::compile(regexFromPattern(*scheme, false), Regex::Case::Insensitive);
    _schemeText = asciiLowercase(*scheme);
  }
  // A missing host compiles to "$", which fits only an empty host, while "*" leaves _host unset.
  // "*.example.com" takes "example.com" and "a.example.com" but not "badexample.com", since the
  // optional prefix must end in a dot.
  if (!host || *host != "*") {
    const std::string name = host.value_or("");
    const bool subdomains = name.starts_with("*.");
    const std::string domain = subdomains ? name.substr(2) : name;
    const auto ascii = asciiHost(domain);
    // An entry whose host has no ASCII form matches no host at all.
    const std::string source = !ascii ? std::string("(?!)")
                                      : fmt::format("{}{}", subdomains ? "([a-z0-9.-]*\\.)?" : "",
                                                    regexFromPattern(*ascii, false));
    _host = Regex::compile(source, Regex::Case::Insensitive);
    if (ascii) {
      _hostText = asciiLowercase((subdomains ? "*." : "") + *ascii);
    }
  } else {
    _hostText = "*";
  }
  if (port && *port != "*") {
    int value = 0;
    if (std::from_chars(port->data(), port->data() + port->size(), value).ec == std::errc()) {
      _port = value;
    }
  }
  if (path && *path != "/*") {
    _path = Regex::compile(regexFromPattern(*path, true));
    _pathText = *path;
  }
}

void MVLWhitelistPattern::addRequestRules(RequestFilter& filter) const {
  // Set whenever the host is "*" or has an ASCII form; without it the pattern matches no URL, so
  // it adds no rule.
  if (!_hostText) {
    return;
  }
  std::string origin = "^";
  origin += _schemeText.empty() ? "[a-z][-+.a-z0-9]*" : blockerLiteral(_schemeText);
  origin += "://";
  if (*_hostText == "*") {
    // The excluded characters keep the wildcard within the host, so it cannot run on into a port,
    // a path or past an "@".
    origin += "[^/?#:@]*";
  } else if (_hostText->starts_with("*.")) {
    origin += "([-.a-z0-9]*\\.)?" + blockerLiteral(_hostText->substr(2));
  } else {
    origin += blockerLiteral(*_hostText);
  }
  origin += _port ? fmt::format(":{}", *_port) : std::string("(:[0-9]+)?");
  if (!_pathText) {
    // The host must be followed by a path, query, fragment or the end; otherwise "example.com"
    // would also take "example.com.other".
    filter.allowed.push_back(origin + "([/?#].*)?$");
    return;
  }
  filter.allowed.push_back(origin + blockerPath(*_pathText) + "([?#].*)?$");
  // The engine keeps encoded separators and dots as they are, a server decodes them: such a path
  // may leave the entry's folder, which only the decoded, resolved path shows.
  for (const std::string_view escape : {"%2[fF]", "%5[cC]", "%2[eE]"}) {
    // The search stops at "?" or "#", so an escaped slash in a query does not trigger these rules.
    filter.refused.push_back(fmt::format("{}/[^?#]*{}", origin, escape));
  }
}

bool MVLWhitelistPattern::matches(const Url& url) const {
  if (_scheme ? !_scheme->matchesAtStart(url.scheme()) : isScriptOrInlineScheme(url.scheme())) {
    return false;
  }
  if (_host) {
    // The URL's host takes the same conversion as the entry's; one that cannot be converted is
    // refused.
    const auto host = asciiHost(url.host());
    if (!host || !_host->matchesAtStart(*host)) {
      return false;
    }
  }
  if (_port && url.port() != _port) {
    return false;
  }
  if (!_path) {
    return true;
  }
  const auto path = normalisedPath(url.path());
  return path && _path->matchesAtStart(*path);
}

// Both members start set but empty, which permits nothing beyond what the entries add; unset would
// mean unlimited.
MVLWhitelist::MVLWhitelist(const std::vector<std::string>& entries)
    : _whitelist(std::vector<MVLWhitelistPattern>()),
      _permittedSchemes(std::set<std::string, std::less<>>()) {
  for (const auto& entry : entries) {
    addWhiteListEntry(entry);
  }
}

void MVLWhitelist::addWhiteListEntry(std::string_view entry) {
  // After "*" there is nothing left to narrow, so later entries have no effect.
  if (!_whitelist) {
    return;
  }
  if (entry == "*") {
    log("Unlimited access to network resources");
    _whitelist.reset();
    _permittedSchemes.reset();
    return;
  }
  const auto groups = entryParts(entry);
  if (!groups) {
    return;
  }
  const auto& scheme = (*groups)[2];
  auto host = (*groups)[3];
  const auto& port = (*groups)[7];
  const auto& path = (*groups)[8];
  if (!host && (scheme == "file" || scheme == "content")) {
    host = "*";
  }
  if (scheme) {
    _whitelist->emplace_back(scheme, host, port, path);
  } else {
    // Without a scheme the entry covers both http and https. Neither needs adding to
    // _permittedSchemes, because schemeIsAllowed passes web schemes anyway.
    _whitelist->emplace_back(std::string("http"), host, port, path);
    _whitelist->emplace_back(std::string("https"), host, port, path);
  }
  // A wildcard scheme lifts only the scheme check; host, port and path must still match. The set
  // stays unset afterwards, hence the test before inserting.
  if (scheme == "*") {
    _permittedSchemes.reset();
  } else if (scheme && _permittedSchemes) {
    _permittedSchemes->insert(*scheme);
  }
}

bool MVLWhitelist::isWellFormedEntry(std::string_view entry) {
  static const auto wholeEntry = Regex::compile(std::string(kEntryPattern) + "$");
  // Empty text needs its own test because the pattern would accept it.
  return entry == "*" || (!entry.empty() && wholeEntry && wholeEntry->matchesAtStart(entry));
}

// Yes for "*://example.com", but no for a bare "*", whose star is read as the host.
bool MVLWhitelist::namesEveryScheme(std::string_view entry) {
  const auto groups = entryParts(entry);
  return groups && (*groups)[2] == "*";
}

// A yes only lets the URL go on to the patterns, which still have to match.
bool MVLWhitelist::schemeIsAllowed(std::string_view scheme) const {
  if (isWebScheme(scheme)) {
    return true;
  }
  return !_permittedSchemes || _permittedSchemes->contains(scheme);
}

// _whitelist must be set here; URLIsAllowed returns earlier when it is not.
bool MVLWhitelist::allowedByPatterns(const Url& url) const {
  for (const auto& pattern : *_whitelist) {
    if (pattern.matches(url)) {
      return true;
    }
  }
  return false;
}

bool MVLWhitelist::URLIsAllowed(const Url& url, bool logFailure) const {
  if (!_whitelist) {
    return true;
  }
  const std::string scheme = asciiLowercase(url.scheme());
  const bool allowed = [&] {
    if (!schemeIsAllowed(scheme)) {
      return false;
    }
    if (isWebScheme(scheme)) {
      // A web URL is first tried under this scheme with the same host and path, so one entry
      // naming it covers http, https, ftp and ftps. The recursion ends after one step, as this is
      // not a web scheme, and passing false keeps a failed try out of the log.
      const auto synthetic =
          Url::parse(fmt::format("mvl-default-scheme://{}{}", url.host(), url.path()));
      if (synthetic && URLIsAllowed(*synthetic, false)) {
        return true;
      }
    }
    return allowedByPatterns(url);
  }();
  if (!allowed && logFailure) {
    log(errorStringForURL(url));
  }
  return allowed;
}

std::optional<RequestFilter> MVLWhitelist::requestFilter() const {
  // No filter at all means unlimited access; an empty whitelist still returns a filter, with
  // nothing in its allowed list.
  if (!_whitelist) {
    return std::nullopt;
  }
  RequestFilter filter;
  for (const auto& pattern : *_whitelist) {
    pattern.addRequestRules(filter);
  }
  return filter;
}

std::string MVLWhitelist::errorStringForURL(const Url& url) const {
  // fmt::runtime is needed because the format is a member and not a constant; a malformed one
  // makes fmt throw.
  return fmt::format(fmt::runtime(_whitelistRejectionFormatString), url.absoluteString());
}

bool MVLWhitelist::isIPv4Address(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    ++parts;
    if (part != "*") {
      int value = -1;
      const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
      // The end check refuses "1a" and the empty test refuses "1..2.3"; a number too large for an
      // int shows up as an error.
      if (part.empty() || error != std::errc() || end != part.data() + part.size() || value < 0 ||
          value > 255) {
        return false;
      }
    }
    if (dot == std::string_view::npos) {
      break;
    }
    text.remove_prefix(dot + 1);
  }
  // "10.0.*.*" passes, since a star may stand for a whole part; "10.0.0" has three parts and
  // fails.
  return parts == 4;
}

}  // namespace mavrel
