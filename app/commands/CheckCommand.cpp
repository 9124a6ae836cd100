/*
 * Examines an application folder without running it and collects each problem as a sentence.
 * config.xml is read first, because its map from feature to class feeds the Info.plist check and
 * the comparison with the scripts that the pages load. The single checks share no state but the
 * problems vector, to which they append in call order, and a check that cannot read its file
 * reports that or returns early while the others still run. The command at the end prints the
 * sentences and turns their number into the exit code.
 */
#include "app/commands/CheckCommand.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/commands/PluginTemplate.h"
#include "base/FatalError.h"
#include "base/Files.h"
#include "base/Text.h"
#include "core/AppPlugins.h"
#include "core/CollectionHelpers.h"
#include "core/MVLConfigParser.h"
#include "core/MVLWhitelist.h"
#include "core/Settings.h"
#include "host/AppDirectories.h"
#include "host/Package.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

/// The values the host tells apart; any other is read as the default, which is rarely meant.
const std::map<std::string, std::vector<std::string>, std::less<>>& knownValues() {
  static const std::vector<std::string> booleans = {"true", "false"};
  // Lookups are by exact name, so a key must be spelled as the parsed settings spell it, in lower
  // case. The values are lower case too, because the value from config.xml is lowered before most
  // comparisons.
  static const std::map<std::string, std::vector<std::string>, std::less<>> values = {
      {"backupwebstorage", {"none", "local", "cloud"}},
      {"iospersistentfilelocation", {"library", "compatibility"}},
      {"enableviewportscale", booleans},
      {"allowinlinemediaplayback", booleans},
      {"mediaplaybackrequiresuseraction", booleans},
      {"disallowoverscroll", booleans},
      {"uiwebviewbounce", booleans},
      {"keyboarddisplayrequiresuseraction", booleans},
      {"suppressesincrementalrendering", booleans},
      {"uiwebviewdecelerationspeed", {"normal", "fast"}},
      {"paginationbreakingmode", {"page", "column"}},
      {"paginationmode",
       {"unpaginated", "lefttoright", "toptobottom", "bottomtotop", "righttoleft"}},
  };
  return values;
}

void checkPreferences(const Settings& settings, std::vector<std::string>& problems) {
  for (const auto& [name, value] : settings) {
    // A preference without an entry in the table passes with any value. With one, PaginationMode
    // "LeftToRight" is lowered and accepted, while BackupWebStorage "Cloud" is reported because
    // its case counts.
    const auto known = knownValues().find(name);
    // BackupWebStorage is compared as written; the others without regard to case.
    const auto compared = name == "backupwebstorage" ? value : asciiLowercase(value);
    if (known != knownValues().end() &&
        std::find(known->second.begin(), known->second.end(), compared) == known->second.end()) {
      problems.push_back(
          fmt::format("config.xml: preference {} has the unknown value \"{}\" "
                      "(one of: {})",
                      name, value, fmt::join(known->second, ", ")));
    }
  }
}

/// The numbers of a dotted version; none when it is not one.
std::optional<std::vector<int>> versionNumbers(std::string_view text) {
  // "3.10.0" gives {3, 10, 0}. Empty text, a trailing dot as in "3.", a doubled dot and a number
  // too large for int all make from_chars fail and give none, as does any character other than a
  // dot behind a number.
  std::vector<int> numbers;
  while (true) {
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc()) {
      return std::nullopt;
    }
    numbers.push_back(number);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty()) {
      return numbers;
    }
    if (text.front() != '.') {
      return std::nullopt;
    }
    text.remove_prefix(1);
  }
}

void checkPageLibrary(const fs::path& www, std::string_view hostVersion,
                      std::vector<std::string>& problems) {
  const auto library = readRegularFile(www / "mavrel.js");
  if (!library) {
    return;  // A page may do without the bridge.
  }
  // Takes the first quoted run of digits and dots behind "version:". The run may still be no
  // version, such as "3..1", which versionNumbers then rejects.
  static const std::regex versionLine(R"(version:\s*'([0-9.]+)')");
  std::smatch match;
  // The match refers into the text held by `library`, which therefore has to stay alive until the
  // message below is built.
  const auto pageVersion = std::regex_search(*library, match, versionLine)
                               ? versionNumbers(match[1].str())
                               : std::nullopt;
  const auto host = versionNumbers(hostVersion);
  if (!pageVersion) {
    // Vectors compare number by number, so 3.9 is older than 3.10, which a comparison of the texts
    // would get wrong. A shorter version is older than the same one with more parts: 3.5 comes
    // before 3.5.0. If the host's own version is not a dotted number, nothing is compared.
    problems.push_back("www/mavrel.js: no version found; copy the page library of this host");
  } else if (host && *pageVersion < *host) {
    problems.push_back(
        fmt::format("www/mavrel.js: page library {} is older than the host's {}; copy the host's",
                    match[1].str(), hostVersion));
  }
}

void checkStartPage(const fs::path& www, const std::string& startPage,
                    std::vector<std::string>& problems) {
  // A start page with a scheme is a URL, not a file in www/, so there is nothing to look for on
  // disk.
  if (startPage.find("://") != std::string::npos) {
    return;
  }
  // Query and fragment are no part of the file name: "index.html?x=1#top" becomes "index.html".
  // Normalizing moves any climb out of www/ to the front, so "a/../../b.html" becomes "../b.html"
  // and the test of the first component catches it.
  const auto path = fs::path(startPage.substr(0, startPage.find_first_of("?#"))).lexically_normal();
  std::error_code error;
  // The order matters: an empty path has no first component to read, and an absolute path would
  // replace www/ when joined to it. The overload with an error code answers false instead of
  // throwing when the file cannot be examined.
  if (path.is_absolute() || path.empty() || *path.begin() == ".." ||
      !fs::is_regular_file(www / path, error)) {
    problems.push_back(fmt::format("config.xml: start page www/{} does not exist", startPage));
  }
}

void checkAccessOrigins(const std::vector<std::string>& origins,
                        std::vector<std::string>& problems) {
  // After "*" every URL is admitted, so no entry changes anything.
  const bool unlimited = std::find(origins.begin(), origins.end(), "*") != origins.end();
  for (const auto& origin : origins) {
    // Malformed entries are reported even beside "*"; only the advice about entries for every
    // scheme is dropped then.
    if (!MVLWhitelist::isWellFormedEntry(origin)) {
      problems.push_back(
          fmt::format("config.xml: access origin \"{}\" is not an origin pattern", origin));
    } else if (!unlimited && MVLWhitelist::namesEveryScheme(origin)) {
      const auto rest = std::string_view(origin).substr(std::string_view("*://").size());
      problems.push_back(fmt::format(
          "config.xml: access origin \"{0}\" names every scheme: besides admitting {1} over any "
          "of them, it puts all schemes under the whitelist, so links to other applications "
          "(mailto:, sms:) are no longer handed to them and the page's mvlfile URLs are refused "
          "unless an access origin admits them; write https://{1} instead",
          origin, rest));
    }
  }
}

// A library the run would refuse leaves its feature without a plugin: every call fails.
void checkPluginLibrary(const fs::path& appDir, std::string_view feature, std::string_view library,
                        std::string_view className, bool builtInClass,
                        std::vector<std::string>& problems) {
  // The host's own class wins over a library, so the library is not even inspected here.
  if (builtInClass) {
    problems.push_back(fmt::format(
        "config.xml: feature {} names plugin library {} for a class of the host; it is not loaded",
        feature, library));
    return;
  }
  // The result holds either the reason for the failure as a string or the facts about the library.
  const auto inspected = inspectPluginLibrary(appDir, library);
  if (const auto* failure = std::get_if<std::string>(&inspected)) {
    problems.push_back(
        fmt::format("config.xml: feature {} names plugin library {}, which is not "
                    "loaded: {}",
                    feature, library, *failure));
    return;
  }
  const auto& facts = std::get<PluginLibraryFacts>(inspected);
  // Tested before the class names, so a library for another kit version gets this one message and
  // no second one about its classes.
  if (facts.kitVersion != hostKitVersion()) {
    problems.push_back(fmt::format(
        "config.xml: feature {} names plugin library {}, built for plugin kit version {}; this "
        "host loads version {}: rebuild it against this host's kit",
        feature, library, facts.kitVersion, hostKitVersion()));
    return;
  }
  if (std::find(facts.classNames.begin(), facts.classNames.end(), className) ==
      facts.classNames.end()) {
    problems.push_back(fmt::format(
        "config.xml: feature {} names plugin library {}, which has no class {} (it has: {})",
        feature, library, className, fmt::join(facts.classNames, ", ")));
  }
}

/// The features of a readable config.xml, feature name to class.
using Features = std::map<std::string, std::string, std::less<>>;

// Returns an empty map when config.xml is missing or unreadable, which the later checks cannot
// tell from a config that names no features. The start page, features, origins, preferences and
// page library are examined only after a successful parse.
Features checkConfig(const fs::path& appDir, const std::vector<PluginDescription>& plugins,
                     std::string_view hostVersion, std::vector<std::string>& problems) {
  const auto xml = readRegularFile(appDir / "config.xml");
  if (!xml) {
    problems.push_back("config.xml: missing");
    return {};
  }
  MVLConfigParser parser;
  try {
    // The parser fails in two ways: by returning false, which gets a general message here, and by
    // throwing FatalError, whose own text is reported unchanged.
    if (!parser.parse(*xml)) {
      problems.push_back("config.xml: cannot be read");
      return {};
    }
  } catch (const FatalError& error) {
    problems.emplace_back(error.what());
    return {};
  }
  // Without a start page in config.xml, index.html is the one that has to exist.
  checkStartPage(appDir / "www", parser.startPage.value_or("index.html"), problems);
  for (const auto& [feature, className] : parser.pluginsDict) {
    const bool exists = std::any_of(plugins.begin(), plugins.end(), [&](const auto& plugin) {
      return plugin.className == className;
    });
    // A feature with a library goes to the library check even if the host lacks its class, since
    // the library is then expected to supply it. Only a feature without a library needs a class
    // from `plugins`.
    if (const auto library = parser.pluginLibraries.find(feature);
        library != parser.pluginLibraries.end()) {
      checkPluginLibrary(appDir, feature, library->second, className, exists, problems);
    } else if (!exists) {
      problems.push_back(fmt::format(
          "config.xml: feature {} names the class {}, which this host does not have (see "
          "'mavrel plugins')",
          feature, className));
    }
  }
  checkAccessOrigins(parser.whitelistHosts, problems);
  checkPreferences(parser.settings, problems);
  checkPageLibrary(appDir / "www", hostVersion, problems);
  return {parser.pluginsDict.begin(), parser.pluginsDict.end()};
}

// Without a usage description the user is never asked, so every position request is refused.
void checkLocationUsage(const Json& info, const Features& features,
                        std::vector<std::string>& problems) {
  // The value must be a string, but an empty one counts as declared. Either of the two keys is
  // enough.
  const auto declares = [&info](std::string_view key) {
    const auto found = info.find(key);
    return found != info.end() && found->is_string();
  };
  if (declares("NSLocationWhenInUseUsageDescription") ||
      declares("NSLocationAlwaysUsageDescription")) {
    return;
  }
  for (const auto& [feature, className] : features) {
    // Goes by the class, because the feature name is free text in config.xml. Two features with
    // this class give two problems.
    if (className == "MVLLocation") {
      problems.push_back(
          fmt::format("Info.plist: no NSLocationWhenInUseUsageDescription, without which feature "
                      "{} refuses every position request",
                      feature));
    }
  }
}

void checkInfo(const fs::path& appDir, const Features& features,
               std::vector<std::string>& problems) {
  const auto plist = readRegularFile(appDir / "Info.plist");
  if (!plist) {
    problems.push_back("Info.plist: missing");
    return;
  }
  std::string error;
  const auto info = parsePropertyList(*plist, &error);
  // A list that parses but has no dictionary at its top also ends here, possibly with an empty
  // error text, hence the test before the colon is added.
  if (!info || !info->is_object()) {
    problems.push_back("Info.plist: not a property list dictionary" +
                       (error.empty() ? std::string() : ": " + error));
    return;
  }
  const auto identifier = info->find("CFBundleIdentifier");
  if (identifier == info->end() || !identifier->is_string()) {
    problems.push_back("Info.plist: no CFBundleIdentifier");
  } else if (!isReverseDomainName(identifier->get<std::string>())) {
    problems.push_back(
        fmt::format("Info.plist: CFBundleIdentifier \"{}\" is not a "
                    "reverse-domain name",
                    identifier->get<std::string>()));
  }
  // Runs whatever the identifier check found, so one pass can report both.
  checkLocationUsage(*info, features, problems);
}

/// An attribute's value in a script element's start tag (lower case), if it has one.
std::optional<std::string> scriptAttribute(std::string_view tag, std::string_view name) {
  constexpr std::string_view kSpace = " \t\r\n\f";
  // Looks for the name as a whole attribute. For "src", the hit inside "data-src" is skipped
  // because no blank stands before it, and "srcset" because no equals sign follows the name.
  // Reading the character before the hit needs a tag that starts with its angle bracket, so that
  // no hit lies at position 0.
  for (auto at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    if (kSpace.find(tag[at - 1]) == std::string_view::npos) {
      continue;
    }
    auto value = tag.find_first_not_of(kSpace, at + name.size());
    if (value == std::string_view::npos || tag[value] != '=') {
      continue;
    }
    value = tag.find_first_not_of(kSpace, value + 1);
    if (value == std::string_view::npos) {
      return std::nullopt;
    }
    // A quoted value runs to the matching quote, an unquoted one to the next blank. If that end is
    // not found, the value is the rest of the tag.
    const char quote = tag[value] == '"' || tag[value] == '\'' ? tag[value] : '\0';
    const auto begin = value + (quote ? 1 : 0);
    const auto end = quote ? tag.find(quote, begin) : tag.find_first_of(kSpace, begin);
    return std::string(tag.substr(begin, end == std::string_view::npos ? end : end - begin));
  }
  return std::nullopt;
}

/// The page modules the app's pages load with a script element, by file name, each with the
/// first page that loads it. Module names are lower case, as the host's are. `bundled` when a
/// page has a standard module script (a bundler's output, or imports of the page library's
/// modules), which may hold any page module unseen.
struct LoadedPageModules {
  std::map<std::string, std::string, std::less<>> byFile;
  bool bundled = false;
};

LoadedPageModules loadedPageModules(const fs::path& www) {
  LoadedPageModules loaded;
  std::error_code error;
  // The forms with an error code end the walk quietly if www/ is missing or a folder cannot be
  // listed; the modules found until then are kept.
  for (auto it = fs::recursive_directory_iterator(www, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const auto extension = asciiLowercase(it->path().extension().string());
    const auto page =
        extension == ".html" || extension == ".htm" ? readRegularFile(it->path()) : std::nullopt;
    if (!page) {
      continue;
    }
    // Lowering the whole page lets tags and attributes match in any case and also lowers the
    // module names, as byFile requires. The page's own name keeps its case for the messages.
    const auto text = asciiLowercase(*page);
    const auto name = it->path().lexically_relative(www).generic_string();
    for (auto at = text.find("<script"); at != std::string::npos;
         at = text.find("<script", at + 1)) {
      // If no closing bracket follows, the length becomes huge and substr cuts it to the end of
      // the text.
      const auto tag = std::string_view(text).substr(at, text.find('>', at) - at);
      loaded.bundled = loaded.bundled || scriptAttribute(tag, "type") == "module";
      if (const auto source = scriptAttribute(tag, "src")) {
        // "lib/mavrel-file.js?v=2" is stored as "mavrel-file.js". Without a slash, npos + 1 wraps
        // to 0 and the whole path is kept. emplace leaves an existing entry alone, so the first
        // page met stays the one reported.
        const auto path = source->substr(0, source->find_first_of("?#"));
        loaded.byFile.emplace(path.substr(path.find_last_of('/') + 1), name);
      }
    }
  }
  return loaded;
}

// A feature whose module no page loads is never called; a module loaded without its feature
// fails every call with "plugin not found".
void checkPageModules(const fs::path& www, const Features& features,
                      const std::vector<PluginDescription>& plugins,
                      std::vector<std::string>& problems) {
  const auto loaded = loadedPageModules(www);
  const auto pluginOf = [&plugins](std::string_view className) {
    return std::find_if(plugins.begin(), plugins.end(),
                        [&](const auto& plugin) { return plugin.className == className; });
  };
  for (const auto& [feature, className] : features) {
    const auto plugin = pluginOf(className);
    // A class not found in `plugins` is skipped, since checkConfig deals with unknown classes. A
    // bundled page silences this test for the whole application, because the module may be inside
    // the bundle.
    if (plugin != plugins.end() && !plugin->pageModule.empty() && !loaded.bundled &&
        !loaded.byFile.contains(plugin->pageModule)) {
      problems.push_back(fmt::format(
          "config.xml: feature {} is never called: no page in www/ loads its page module {}",
          feature, plugin->pageModule));
    }
  }
  // Compares classes, so a plugin counts as named under whatever feature name config.xml gives it.
  const auto named = [&](const PluginDescription& plugin) {
    return std::any_of(features.begin(), features.end(),
                       [&](const auto& feature) { return feature.second == plugin.className; });
  };
  for (const auto& [module, page] : loaded.byFile) {
    // A module can serve several plugins, and one of them being named is enough. If config.xml
    // names neither class behind mavrel-dialogs.js, the message lists "Notification and
    // Vibration". A script that is no known page module leaves the list empty and is ignored.
    std::vector<std::string> moduleFeatures;
    bool anyNamed = false;
    for (const auto& plugin : plugins) {
      if (plugin.pageModule == module && !plugin.feature.empty()) {
        moduleFeatures.push_back(plugin.feature);
        anyNamed = anyNamed || named(plugin);
      }
    }
    // The page library is the bridge itself, loaded whether or not the console is used.
    if (module != "mavrel.js" && !moduleFeatures.empty() && !anyNamed) {
      problems.push_back(fmt::format(
          "www/{}: loads {}, the page module of {}, but config.xml names no such feature, so "
          "its calls fail",
          page, module, fmt::join(moduleFeatures, " and ")));
    }
  }
}

/// The host's plugins and the app's own that have a page module in www/ (as `plugin add`
/// copies it beside their library), so their modules are checked alike.
std::vector<PluginDescription> withAppPlugins(const fs::path& appDir,
                                              std::vector<PluginDescription> plugins) {
  const auto xml = readRegularFile(appDir / "config.xml");
  MVLConfigParser parser;
  try {
    // Without a readable config.xml the host's plugins alone are returned, and the failure is not
    // reported a second time.
    if (!xml || !parser.parse(*xml)) {
      return plugins;
    }
  } catch (const FatalError&) {
    return plugins;  // Reported by checkConfig.
  }
  for (const auto& [feature, library] : parser.pluginLibraries) {
    const auto module = pageModuleOfLibrary(library);
    const auto className = parser.pluginsDict.find(feature);
    std::error_code error;
    if (className != parser.pluginsDict.end() &&
        fs::is_regular_file(appDir / "www" / module, error)) {
      // Added behind the host's plugins, so a search by class name meets the host's entry first.
      // The preferences stay empty because the module check does not read them.
      plugins.push_back({className->second, feature, module, {}});
    }
  }
  return plugins;
}

}  // namespace

std::vector<std::string> checkApplication(const fs::path& appDir,
                                          const std::vector<PluginDescription>& plugins,
                                          std::string_view hostVersion) {
  std::vector<std::string> problems;
  // Has to come first: the two checks below need the features it returns.
  const auto features = checkConfig(appDir, plugins, hostVersion, problems);
  checkInfo(appDir, features, problems);
  checkPageModules(appDir / "www", features, withAppPlugins(appDir, plugins), problems);
  return problems;
}

int runCheckCommand(const std::vector<std::string>& arguments,
                    const std::vector<PluginDescription>& plugins, std::string_view hostVersion) {
  // Anything that starts with a dash is taken for an option and refused; a folder with such a name
  // can be given as "./-name".
  if (arguments.size() != 1 || arguments[0].starts_with("-")) {
    std::fprintf(stderr, "mavrel check: needs one application folder\nTry 'mavrel --help'.\n");
    return 2;
  }
  std::error_code error;
  if (!fs::is_directory(arguments[0], error)) {
    std::fprintf(stderr, "mavrel check: no application folder at %s\n", arguments[0].c_str());
    return 2;
  }
  const auto problems = checkApplication(arguments[0], plugins, hostVersion);
  // Problems are the command's result and go to stdout, while wrong usage goes to stderr.
  for (const auto& problem : problems) {
    std::printf("%s\n", problem.c_str());
  }
  if (problems.empty()) {
    std::printf("%s: no problems found\n", arguments[0].c_str());
  }
  return problems.empty() ? 0 : 1;
}

}  // namespace mavrel
