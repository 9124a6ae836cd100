#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel {

/// What `mavrel plugin new` is asked to make.
struct PluginProjectOptions {
  /// The service name the page calls, which is also the feature name in config.xml.
  std::string service;
  /// The reverse-domain identifier of the project's own test app.
  std::string identifier;
  /// The prefix whose lib/cmake/Mavrel holds the kit of the program writing the project.
  std::filesystem::path kitPrefix;
};

struct ProjectFile {
  std::filesystem::path path;
  std::string text;
};

/// The plugin class a service name gets.
std::string pluginClassName(const std::string& service);
/// The library target and page module name a service name gets: lower case.
std::string pluginStem(const std::string& service);

/// The page module of an app plugin's library: "greeter.js" for "plugins/libgreeter.so".
std::string pageModuleOfLibrary(std::string_view library);

/// The files of a new plugin project, paths relative to its folder. The page library
/// (www/mavrel.js) is not among them: it is copied from the host's.
std::vector<ProjectFile> pluginProjectFiles(const PluginProjectOptions& options);

}  // namespace mavrel
