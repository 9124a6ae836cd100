#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Settings.h"

namespace mavrel {

/// Reads config.xml into preferences, the plugin map, start-up plugins, whitelist entries and the
/// start page. It is the event handler of an XML parser: elements count wherever they stand.
class MVLConfigParser {
 public:
  using Attributes = std::map<std::string, std::string, std::less<>>;

  MVLConfigParser();

  void startElement(std::string_view name, const Attributes& attributes);
  void endElement(std::string_view name);

  /// Runs the whole parse of an XML text. A text that is not well-formed is a `FatalError`
  /// "config.xml parse error line %ld col %ld". False when no XML parser could be created.
  bool parse(std::string_view xml);

  std::optional<std::string> featureName;
  std::map<std::string, std::string, std::less<>> pluginsDict;
  /// The app's own plugin libraries by feature name, as their "library" params give them.
  std::map<std::string, std::string, std::less<>> pluginLibraries;
  Settings settings;
  std::vector<std::string> whitelistHosts;
  std::optional<std::string> startPage;
  std::vector<std::string> startupPluginNames;

 private:
  void param(const Attributes& attributes);
};

}  // namespace mavrel
