#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/Plugins.h"

namespace mavrel {

/// What `mavrel plugin` needs of the program running it.
struct PluginCommandContext {
  /// The plugin classes built into this program.
  std::vector<PluginDescription> plugins;
  std::string_view hostVersion;
  /// Where the page library and the built-in plugins' page modules are.
  std::filesystem::path pageLibraryDir;
  /// The prefix whose lib/cmake/Mavrel holds this program's plugin kit.
  std::filesystem::path kitPrefix;
};

/// `mavrel plugin new|add|remove|list ...`: makes plugin projects and adds plugins to an app, or
/// takes them out again. Answers the exit code: 0 when done, 2 for bad usage or a folder that is
/// no app, 1 when nothing was changed for another reason (said on standard error).
int runPluginCommand(const std::vector<std::string>& arguments,
                     const PluginCommandContext& context);

/// The help text of `mavrel plugin`.
std::string pluginUsageText();

}  // namespace mavrel
