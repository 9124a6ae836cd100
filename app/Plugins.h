#pragma once

#include <string>
#include <vector>

namespace mavrel {

/// A plugin class this program offers, as `mavrel plugins` and `mavrel check` describe it.
struct PluginDescription {
  std::string className;
  /// The feature name config.xml gives it; empty for a class a preference starts.
  std::string feature;
  /// The page library file that holds its page module.
  std::string pageModule;
  /// The config.xml preferences it reads.
  std::vector<std::string> preferences;
};

/// Every plugin class of this program, examples included.
std::vector<PluginDescription> pluginDescriptions();
/// Makes every plugin class of this program known by its class name.
void registerPluginClasses();
/// Adds the example plugins of the demo program; the shipped program has none.
void registerExamplePluginClasses();
/// The example plugins' descriptions; none in the shipped program.
std::vector<PluginDescription> examplePluginDescriptions();

}  // namespace mavrel
