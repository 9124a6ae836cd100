#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Url.h"
#include "core/MVLFileSystems.h"

namespace mavrel {

/// The parsed form of "mvlfile://localhost/<file system>/<full path>" or of a photo-library
/// "assets-library" URL: which file system it names and the path inside it. A value without a
/// file system name is no file system URL.
class MVLFilesystemURL {
 public:
  static constexpr std::string_view kScheme = MVLFileSystems::kScheme;

  /// Parses text; text that is no valid URL gives a value whose fields are all none.
  static MVLFilesystemURL fileSystemURLWithString(std::string_view text);
  static MVLFilesystemURL fileSystemURLWithURL(const Url& url);

  /// The name of the file system a URL names, or none.
  static std::optional<std::string> filesystemNameForLocalURI(const Url& url);
  /// The path inside the file system ("" for the root, otherwise beginning with "/", with the
  /// query appended), or none. Paths that could step out of their file system (a ".." segment, an
  /// escaped "/" or NUL) give none.
  static std::optional<std::string> fullPathForLocalURI(const Url& url);

  /// Whether URL text holds a ".." path segment, plain or escaped; such text names no file.
  static bool hasParentSegment(std::string_view text);

  /// "mvlfile://localhost/" + name + full path, without further escaping.
  std::string absoluteURL() const;

  const std::optional<Url>& url() const { return _url; }
  const std::optional<std::string>& fileSystemName() const { return _fileSystemName; }
  const std::optional<std::string>& fullPath() const { return _fullPath; }

 private:
  MVLFilesystemURL() = default;
  explicit MVLFilesystemURL(const Url& url);

  std::optional<Url> _url;
  std::optional<std::string> _fileSystemName;
  std::optional<std::string> _fullPath;
};

}  // namespace mavrel
