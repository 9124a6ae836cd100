#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mavrel {

/// What a plugin library says of itself through its entry point.
struct PluginLibraryFacts {
  std::uint32_t kitVersion = 0;
  /// The plugin's version and class names; empty for a library of another kit version, which
  /// is not asked.
  std::string pluginVersion;
  std::vector<std::string> classNames;
};

/// The kit version this host loads libraries of.
std::uint32_t hostKitVersion();

/// The plugin folder of an installed host (<prefix>/lib/mavrel/plugins beside <prefix>/bin); none
/// for a host run from its build folder.
std::optional<std::filesystem::path> systemPluginFolder();

/// Opens the library a feature of the app names (`library`, relative to the app folder, else to
/// the system plugin folder) and reads its entry point without registering anything: its facts,
/// or why it is no plugin library.
std::variant<PluginLibraryFacts, std::string> inspectPluginLibrary(
    const std::filesystem::path& appDir, std::string_view library);

/// Loads the plugin libraries config.xml names for its features and registers their classes.
/// A library that cannot be loaded or is refused is logged with why; its features then have no
/// plugin, as a feature of an unknown class has none.
void loadAppPlugins(const std::filesystem::path& appDir);

}  // namespace mavrel
