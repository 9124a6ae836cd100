#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mavrel {

/// A `<feature>` element of a config.xml text, with the params a plugin command reads.
struct ConfigFeature {
  std::string name;
  std::string className;
  /// The `library` param: an app plugin's library, relative to the app folder.
  std::optional<std::string> library;
  /// Byte range of the element in the text, from `<feature` to the end of `</feature>`.
  std::size_t begin = 0;
  std::size_t end = 0;
};

/// Why config.xml could not be read or edited.
struct ConfigEditError {
  std::string message;
};

/// Every feature element of a config.xml text, in document order, wherever it stands.
std::variant<std::vector<ConfigFeature>, ConfigEditError> configFeatures(std::string_view xml);

/// What a new feature element holds.
struct NewFeature {
  std::string name;
  std::string className;
  std::optional<std::string> library;
};

/// The text with a feature element added as the root element's last child, in the file's own
/// indentation and line ends; the rest of the text stays byte for byte as it was, so that
/// `withoutFeature` gives back the original.
std::variant<std::string, ConfigEditError> withFeature(std::string_view xml,
                                                       const NewFeature& feature);

/// The text without the feature elements of that name (compared without case), each taken out
/// with the line it stands on when it stands alone there.
std::variant<std::string, ConfigEditError> withoutFeature(std::string_view xml,
                                                          std::string_view name);

}  // namespace mavrel
