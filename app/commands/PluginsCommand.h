#pragma once

#include <string>
#include <vector>

#include "app/Plugins.h"

namespace mavrel {

/// `mavrel plugins [--json]`: the plugin classes of this program, as a table or as JSON.
int runPluginsCommand(const std::vector<std::string>& arguments,
                      const std::vector<PluginDescription>& plugins);

}  // namespace mavrel
