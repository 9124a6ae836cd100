#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/Plugins.h"

namespace mavrel {

/// Every problem of an application folder found without running it, one sentence each.
std::vector<std::string> checkApplication(const std::filesystem::path& appDir,
                                          const std::vector<PluginDescription>& plugins,
                                          std::string_view hostVersion);

/// `mavrel check APP_DIR`: 0 when clean, 1 with one line per problem, 2 for bad arguments.
int runCheckCommand(const std::vector<std::string>& arguments,
                    const std::vector<PluginDescription>& plugins, std::string_view hostVersion);

}  // namespace mavrel
