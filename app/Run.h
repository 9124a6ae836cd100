#pragma once

#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace mavrel {

/// Exit code of a run that reached its time limit.
inline constexpr int kTimeoutExitCode = 124;

/// Runs an application in the headless engine until the page closes its window or the time is up.
int runHeadless(const RunOptions& options);
/// Runs an application in a window.
int runWindowed(const RunOptions& options);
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
