#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"

namespace mavrel {

/// Parses an XML property list into a JSON value (dict, array, string, integer, real, boolean;
/// data becomes a binary value, a date its text). None, with `error` set, when it is not one.
std::optional<Json> parsePropertyList(std::string_view xml, std::string* error = nullptr);

/// The application package: a folder holding config.xml, Info.plist and www/.
class Package {
 public:
  explicit Package(std::filesystem::path root);

  const std::filesystem::path& root() const { return _root; }

  /// The full path of a file of the package ("name" plus "." and `type` when a type is given, in
  /// `directory` relative to the root), or none when there is no such file inside the package.
  std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                       std::string_view type = {},
                                                       std::string_view directory = {}) const;

  /// Info.plist as a JSON object; empty when the file is missing or malformed (logged).
  const Json& infoDictionary() const { return _info; }
  /// The value of "CFBundleIdentifier", or empty.
  std::string identifier() const;
  /// The value of "CFBundleIdentifier" as given, empty text for one that is no text; none when
  /// Info.plist names no identifier.
  std::optional<std::string> givenIdentifier() const;

 private:
  std::filesystem::path _root;
  Json _info = Json::object();
};

}  // namespace mavrel
