/*
 * Prints the plugin classes it is given, as a table for people or as JSON for programs. The
 * arguments are checked to the end before a formatter runs, so bad usage leaves standard output
 * empty. Each formatter returns its whole text, which is then written in one go.
 */
#include "app/commands/PluginsCommand.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/Json.h"

namespace mavrel {
namespace {

// An empty text means the plugin has none, which JSON readers get as null instead of "".
nlohmann::json textOrNull(const std::string& text) {
  return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

std::string asJson(const std::vector<PluginDescription>& plugins) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& plugin : plugins) {
    // The library turns a braced list of pairs that start with strings into an object, so each
    // plugin becomes one object in the array.
    list.push_back({{"class", plugin.className},
                    {"feature", textOrNull(plugin.feature)},
                    {"pageModule", textOrNull(plugin.pageModule)},
                    {"preferences", plugin.preferences}});
  }
  return jsonText(list, 2) + "\n";
}

std::string asTable(const std::vector<PluginDescription>& plugins) {
  const auto orDash = [](const std::string& text) {
    return text.empty() ? std::string("-") : text;
  };
  using Row = std::array<std::string, 4>;
  // The headings are an ordinary first row, so they count towards the widths: the FEATURE column
  // is at least 7 + 2 = 9 wide, even without plugins.
  std::vector<Row> rows = {{"FEATURE", "CLASS", "PAGE MODULE", "PREFERENCES"}};
  for (const auto& plugin : plugins) {
    rows.push_back({orDash(plugin.feature), plugin.className, orDash(plugin.pageModule),
                    plugin.preferences.empty()
                        ? "-"
                        : fmt::format("{}", fmt::join(plugin.preferences, ", "))});
  }
  // Each column is as wide as its longest text, and two spaces apart from the next.
  std::array<std::size_t, 3> widths{};
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < widths.size(); ++column) {
      widths[column] = std::max(widths[column], row[column].size() + 2);
    }
  }
  std::string table;
  for (const auto& row : rows) {
    // Each width follows its text in the argument list. The last column gets no padding, which is
    // why there are three widths for four columns.
    table += fmt::format("{:<{}}{:<{}}{:<{}}{}\n", row[0], widths[0], row[1], widths[1], row[2],
                         widths[2], row[3]);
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
    if (argument == "--json") {
      json = true;
    } else {
      std::fprintf(stderr, "mavrel plugins: unknown argument %s\nTry 'mavrel --help'.\n",
                   argument.c_str());
      return 2;
    }
  }
  const auto text = json ? asJson(plugins) : asTable(plugins);
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace mavrel
