#include "core/MVLWhitelist.h"

#include <charconv>

#include <fmt/format.h>

#include "core/CollectionHelpers.h"
#include "platform/Log.h"

namespace mavrel {
namespace {

constexpr std::string_view kEntryPattern =
    R"(^((\*|[A-Za-z-]+)://)?(((\*\.)?[^*/:]+)|\*)?(:(\d+))?(/.*)?)";
constexpr std::string_view kRegexSpecial = "\\^$.|?*+()[]{}/-";

bool isWebScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ftps";
}

/// The path as the whitelist compares it: unescaped, without a trailing slash (but "/").
std::string comparablePath(const Url& url) {
  std::string path = percentUnescape(url.path()).value_or(url.path());
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace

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
  if (scheme && *scheme != "*") {
    _scheme = Regex::compile(regexFromPattern(*scheme, false), Regex::Case::Insensitive);
  }
  if (!host || *host != "*") {
    const std::string name = host.value_or("");
    const std::string source =
        name.starts_with("*.")
            ? fmt::format("([a-z0-9.-]*\\.)?{}", regexFromPattern(name.substr(2), false))
            : regexFromPattern(name, false);
    _host = Regex::compile(source, Regex::Case::Insensitive);
  }
  if (port && *port != "*") {
    int value = 0;
    if (std::from_chars(port->data(), port->data() + port->size(), value).ec == std::errc()) {
      _port = value;
    }
  }
  if (path && *path != "/*") {
    _path = Regex::compile(regexFromPattern(*path, true));
  }
}

bool MVLWhitelistPattern::matches(const Url& url) const {
  return (!_scheme || _scheme->matchesAtStart(url.scheme())) &&
         (!_host || _host->matchesAtStart(url.host())) && (!_port || url.port() == _port) &&
         (!_path || _path->matchesAtStart(comparablePath(url)));
}

MVLWhitelist::MVLWhitelist(const std::vector<std::string>& entries)
    : _whitelist(std::vector<MVLWhitelistPattern>()),
      _permittedSchemes(std::set<std::string, std::less<>>()) {
  for (const auto& entry : entries) {
    addWhiteListEntry(entry);
  }
}

void MVLWhitelist::addWhiteListEntry(std::string_view entry) {
  if (!_whitelist) {
    return;
  }
  if (entry == "*") {
    log("Unlimited access to network resources");
    _whitelist.reset();
    _permittedSchemes.reset();
    return;
  }
  static const auto entryPattern = Regex::compile(kEntryPattern);
  const auto groups = entryPattern->groupsAtStart(entry);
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
    _whitelist->emplace_back(std::string("http"), host, port, path);
    _whitelist->emplace_back(std::string("https"), host, port, path);
  }
  if (scheme == "*") {
    _permittedSchemes.reset();
  } else if (scheme && _permittedSchemes) {
    _permittedSchemes->insert(*scheme);
  }
}

bool MVLWhitelist::schemeIsAllowed(std::string_view scheme) const {
  if (isWebScheme(scheme)) {
    return true;
  }
  return !_permittedSchemes || _permittedSchemes->contains(scheme);
}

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
  const std::string scheme = lowercase(url.scheme());
  const bool allowed = [&] {
    if (!schemeIsAllowed(scheme)) {
      return false;
    }
    if (isWebScheme(scheme)) {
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

std::string MVLWhitelist::errorStringForURL(const Url& url) const {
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
  return parts == 4;
}

}  // namespace mavrel
