#include "plugins/file/MVLFilesystemURL.h"

#include <algorithm>

#include "base/Text.h"

namespace mavrel {
namespace {

bool isFileSystemScheme(const Url& url) {
  // The scheme compares exactly, case included; `Url` lower-cases its copy.
  return url.absoluteString().starts_with("mvlfile:") && url.host() == "localhost";
}

bool isAssetsLibrary(const Url& url) {
  return url.absoluteString().starts_with("assets-library:");
}

// Blanks, controls and non-ASCII bytes must be escaped in URL text.
bool hasUnescapedCharacters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7f;
  });
}

bool containsIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
  return asciiLowercase(text).find(lowerNeedle) != std::string::npos;
}

bool hasDotDotSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The decoded path of an mvlfile URL, without a trailing "/" unless it is "/" itself. None when
// decoding fails or when the path could reach outside its file system once decoded.
std::optional<std::string> decodedPath(const Url& url) {
  const auto& raw = url.path();
  if (containsIgnoringCase(raw, "%2f") || containsIgnoringCase(raw, "%00")) {
    return std::nullopt;
  }
  auto path = percentUnescape(raw);
  if (!path || hasDotDotSegment(*path)) {
    return std::nullopt;
  }
  if (path->size() > 1 && path->ends_with('/')) {
    path->pop_back();
  }
  return path;
}

}  // namespace

bool MVLFilesystemURL::hasParentSegment(std::string_view text) {
  // URL parsing would resolve the segment away silently; the text is refused instead.
  const auto path = percentUnescape(text.substr(0, text.find_first_of("?#")));
  return !path || hasDotDotSegment(*path);
}

MVLFilesystemURL MVLFilesystemURL::fileSystemURLWithString(std::string_view text) {
  if (hasUnescapedCharacters(text) || hasParentSegment(text)) {
    return {};
  }
  const auto url = Url::parse(text);
  return url ? MVLFilesystemURL(*url) : MVLFilesystemURL();
}

MVLFilesystemURL MVLFilesystemURL::fileSystemURLWithURL(const Url& url) {
  return MVLFilesystemURL(url);
}

MVLFilesystemURL::MVLFilesystemURL(const Url& url)
    : _url(url),
      _fileSystemName(filesystemNameForLocalURI(url)),
      _fullPath(fullPathForLocalURI(url)) {
  // A name without a usable path (or the reverse) is no file system URL at all.
  if (!_fileSystemName || !_fullPath) {
    _fileSystemName.reset();
    _fullPath.reset();
  }
}

std::optional<std::string> MVLFilesystemURL::filesystemNameForLocalURI(const Url& url) {
  if (isFileSystemScheme(url)) {
    const auto path = decodedPath(url);
    if (!path || path->size() < 2 || !path->starts_with('/')) {
      return std::nullopt;
    }
    const auto end = path->find('/', 1);
    return path->substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  if (isAssetsLibrary(url)) {
    return std::string("assets-library");
  }
  return std::nullopt;
}

std::optional<std::string> MVLFilesystemURL::fullPathForLocalURI(const Url& url) {
  if (isFileSystemScheme(url)) {
    auto path = decodedPath(url);
    if (!path) {
      return std::nullopt;
    }
    if (url.query()) {
      // A "?" belongs to the file's name, so the query can carry segments of the path too.
      *path += "?" + *url.query();
      if (hasDotDotSegment(*path)) {
        return std::nullopt;
      }
    }
    const auto slash = path->size() > 1 ? path->find('/', 1) : std::string::npos;
    return slash == std::string::npos ? std::string() : path->substr(slash);
  }
  if (isAssetsLibrary(url)) {
    const auto& text = url.absoluteString();
    auto path = text.size() > 16 ? text.substr(16) : std::string();
    // The path keeps its escapes and its query here, so a parent segment in either, plain or
    // escaped, is refused as it is in an mvlfile path.
    const auto decoded = percentUnescape(path);
    if (hasDotDotSegment(path) || (decoded && hasDotDotSegment(*decoded))) {
      return std::nullopt;
    }
    return path;
  }
  return std::nullopt;
}

std::string MVLFilesystemURL::absoluteURL() const {
  return "mvlfile://localhost/" + _fileSystemName.value_or("") + _fullPath.value_or("");
}

}  // namespace mavrel
