/*
 * Prints the plugin descriptions it is handed, as an aligned table or, with --json, as an indented
 * JSON array. The whole text is built before any of it is written, and a wrong argument ends the
 * command before that, leaving stdout empty.
 */
#include "app/PluginsCommand.h"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace mavrel {
namespace {

// A default-constructed json value is null, which lets a reader of the output tell an absent name
// from a text.
nlohmann::json textOrNull(const std::string& text) {
  return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

std::string asJson(const std::vector<PluginDescription>& plugins) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& plugin : plugins) {
    // Braced pairs that each start with a string become one JSON object. A plugin without
    // preferences gets an empty array, not null.
    list.push_back({{"class", plugin.className},
                    {"feature", textOrNull(plugin.feature)},
                    {"pageModule", textOrNull(plugin.pageModule)},
                    {"preferences", plugin.preferences}});
  }
  return list.dump(2) + "\n";
}

std::string asTable(const std::vector<PluginDescription>& plugins) {
  const auto orDash = [](const std::string& text) {
    return text.empty() ? std::string("-") : text;
  };
  std::string table =
      fmt::format("{:<14}{:<18}{:<24}{}\n", "FEATURE", "CLASS", "PAGE MODULE", "PREFERENCES");
  for (const auto& plugin : plugins) {
    table += fmt::format(
        "{:<14}{:<18}{:<24}{}\n", orDash(plugin.feature), plugin.className,
        orDash(plugin.pageModule),
        plugin.preferences.empty() ? "-" : fmt::format("{}", fmt::join(plugin.preferences, ", ")));
  }
  table +=
      "\nName a plugin in config.xml with <feature name=\"FEATURE\"><param name=\"ios-package\" "
      "value=\"CLASS\"/></feature>\nand load its page module from www/. A class without a feature "
      "is started by its preference.\n";
  return table;
}

}  // namespace

int runPluginsCommand(const std::vector<std::string>& arguments,
                      const std::vector<PluginDescription>& plugins) {
  bool json = false;
  for (const auto& argument : arguments) {
    // Giving --json twice changes nothing; the first unknown argument ends the command, even after
    // a --json.
    if (argument == "--json") {
      json = true;
    } else {
      std::fprintf(stderr, "mavrel plugins: unknown argument %s\nTry 'mavrel --help'.\n",
                   argument.c_str());
      return 2;
    }
  }
  const auto text = json ? asJson(plugins) : asTable(plugins);
  // The text is not used as a format string, so a percent sign in a description is printed as it
  // stands.
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace mavrel
