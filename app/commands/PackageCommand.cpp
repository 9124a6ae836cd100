#include "app/commands/PackageCommand.h"

#include <fnmatch.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <variant>

#include <expat.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib.h>

#include "app/commands/TestCommand.h"
#include "base/FatalError.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/Text.h"
#include "core/AppPlugins.h"
#include "core/MVLConfigParser.h"
#include "host/AppDirectories.h"
#include "host/Package.h"
#include "images/PictureCodec.h"
#include "images/PictureScaling.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// Shown when the application brings no icon.
constexpr std::string_view kDefaultIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
<rect x="4" y="4" width="56" height="56" rx="12" fill="#3465a4"/>
<path d="M16 46V18l16 16 16-16v28" fill="none" stroke="#fff" stroke-width="6"/>
</svg>
)";

struct PackageOptions {
  fs::path appDir;
  fs::path out = ".";
};

// The sizes of the icon theme's folders a desktop looks in first.
constexpr std::array kIconSizes = {48, 64, 128, 256};

constexpr std::string_view kIgnoreFile = ".mavrelignore";
// Never shipped, whatever the ignore file says: dot-files and the scripted devices; the rules add
// the test pages (the default one and the one the preference TestPage names).
constexpr std::array kDefaultIgnored = {".*", "/devices.json"};

/// What config.xml says of the app for a package: the widget's version, its description and
/// author.
struct ConfigFacts {
  std::string version;
  /// The preference TestPage: a test page other than www/test.html.
  std::string testPage;
  std::string description;
  std::string author;
  std::string email;
  std::string homepage;
};

struct AppFacts {
  std::string identifier;
  std::string name;
  std::string version;
  /// One line, without a final full stop.
  std::string summary;
  /// Paragraphs of plain text; none without a description.
  std::vector<std::string> description;
  std::string maintainer;
  std::string homepage;
  /// The URL schemes the app opens, lower case.
  std::vector<std::string> schemes;
  std::string testPage;
};

int usageError(const std::string& message) {
  std::fprintf(stderr, "mavrel package: %s\nTry 'mavrel --help'.\n", message.c_str());
  return 2;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "mavrel package: %s\n", message.c_str());
  return 1;
}

std::optional<std::string> readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool writeFile(const fs::path& file, std::string_view content, fs::perms permissions) {
  if (!writeWholeFile(file, content)) {
    return false;
  }
  std::error_code error;
  fs::permissions(file, permissions, error);
  return !error;
}

bool isDebianVersion(std::string_view version) {
  return !version.empty() && version.front() >= '0' && version.front() <= '9' &&
         version.find_first_not_of(
             "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
             ".+~") == std::string_view::npos;
}

std::string stringOf(const Json& info, const char* key) {
  const auto found = info.find(key);
  return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
}

/// Reads the widget's children of config.xml that describe the app.
class ConfigReader {
 public:
  /// False when the text is not well-formed XML.
  bool parse(std::string_view xml) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) {
      return false;
    }
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &ConfigReader::start, &ConfigReader::end);
    XML_SetCharacterDataHandler(parser, &ConfigReader::text);
    const bool parsed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) != 0;
    XML_ParserFree(parser);
    return parsed;
  }

  ConfigFacts facts;

 private:
  static void start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& reader = *static_cast<ConfigReader*>(data);
    const std::string_view element = name;
    const auto attribute = [attributes](std::string_view wanted) {
      for (auto at = attributes; at[0]; at += 2) {
        if (wanted == at[0]) {
          return std::string(at[1]);
        }
      }
      return std::string();
    };
    ++reader._depth;
    if (reader._depth == 1 && element == "widget") {
      reader.facts.version = attribute("version");
    } else if (reader._depth == 2 && element == "description") {
      reader._collecting = &reader.facts.description;
    } else if (reader._depth == 2 && element == "preference" &&
               g_ascii_strcasecmp(attribute("name").c_str(), kTestPagePreference) == 0) {
      reader.facts.testPage = attribute("value");
    } else if (reader._depth == 2 && element == "author") {
      reader._collecting = &reader.facts.author;
      reader.facts.email = attribute("email");
      reader.facts.homepage = attribute("href");
    }
  }

  static void end(void* data, const XML_Char*) {
    auto& reader = *static_cast<ConfigReader*>(data);
    if (--reader._depth < 2) {
      reader._collecting = nullptr;
    }
  }

  static void text(void* data, const XML_Char* text, int length) {
    auto& reader = *static_cast<ConfigReader*>(data);
    if (reader._collecting) {
      reader._collecting->append(text, static_cast<std::size_t>(length));
    }
  }

  int _depth = 0;
  std::string* _collecting = nullptr;
};

/// Paragraphs of a text: blank lines part them; within one, any white space is one space.
std::vector<std::string> paragraphsOf(std::string_view text) {
  std::vector<std::string> paragraphs;
  bool startsParagraph = true;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) {
      startsParagraph = true;
      continue;
    }
    do {
      if (startsParagraph) {
        paragraphs.emplace_back();
        startsParagraph = false;
      } else {
        paragraphs.back() += ' ';
      }
      paragraphs.back() += word;
    } while (words >> word);
  }
  return paragraphs;
}

/// Text as one line: its words, one space apart.
std::string oneLine(std::string_view text) {
  std::string line;
  for (const auto& paragraph : paragraphsOf(text)) {
    line += (line.empty() ? "" : " ") + paragraph;
  }
  return line;
}

/// The first sentence of a description when it makes a short summary, without its full stop.
std::string summaryOf(const std::vector<std::string>& description, const std::string& name) {
  if (description.empty()) {
    return oneLine(name);
  }
  const auto& first = description.front();
  auto end = first.find(". ");
  auto sentence = first.substr(0, end);
  while (!sentence.empty() && sentence.back() == '.') {
    sentence.pop_back();
  }
  constexpr std::size_t kLongestSummary = 80;
  return sentence.empty() || sentence.size() > kLongestSummary ? oneLine(name) : sentence;
}

bool isPlainText(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

/// The maintainer field from config.xml's author; none, with `problem` set, when it cannot be one.
std::optional<std::string> maintainerOf(const ConfigFacts& config, const std::string& fallback,
                                        std::string& problem) {
  if (config.email.empty()) {
    return fmt::format("{} <{}@localhost>", fallback, asciiLowercase(fallback));
  }
  const auto at = config.email.find('@');
  if (at == 0 || at == std::string::npos || at + 1 == config.email.size() ||
      config.email.find_first_of(" <>,\"") != std::string::npos || !isPlainText(config.email)) {
    problem = fmt::format("config.xml: author email \"{}\" is not an e-mail address", config.email);
    return std::nullopt;
  }
  const auto words = paragraphsOf(config.author);
  auto name = words.empty() ? config.email.substr(0, at) : words.front();
  std::erase_if(name, [](char c) { return c == '<' || c == '>' || c == ','; });
  return fmt::format("{} <{}>", name, config.email);
}

std::optional<std::string> homepageOf(const ConfigFacts& config, std::string& problem) {
  const auto& href = config.homepage;
  if (href.empty()) {
    return href;
  }
  if ((!href.starts_with("https://") && !href.starts_with("http://")) ||
      href.find(' ') != std::string::npos || !isPlainText(href)) {
    problem = fmt::format("config.xml: author href \"{}\" is not an http(s) URL", href);
    return std::nullopt;
  }
  return href;
}

/// A URL scheme: a letter, then letters, digits, '+', '-' or '.'.
bool isScheme(std::string_view text) {
  return !text.empty() && g_ascii_isalpha(text.front()) &&
         text.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
             std::string_view::npos;
}

/// Every scheme of Info.plist's CFBundleURLTypes; none, with `problem` set, for one that is not.
std::optional<std::vector<std::string>> schemesOf(const Json& info, std::string& problem) {
  std::vector<std::string> schemes;
  const auto types = info.find("CFBundleURLTypes");
  if (types == info.end() || !types->is_array()) {
    return schemes;
  }
  for (const auto& type : *types) {
    const auto listed = type.is_object() ? type.find("CFBundleURLSchemes") : type.end();
    if (!type.is_object() || listed == type.end() || !listed->is_array()) {
      continue;
    }
    for (const auto& scheme : *listed) {
      const auto text = scheme.is_string() ? scheme.get<std::string>() : jsonText(scheme);
      if (!isScheme(text)) {
        problem = fmt::format("Info.plist: CFBundleURLSchemes \"{}\" is not a URL scheme", text);
        return std::nullopt;
      }
      const auto lower = asciiLowercase(text);
      if (std::find(schemes.begin(), schemes.end(), lower) == schemes.end()) {
        schemes.push_back(lower);
      }
    }
  }
  return schemes;
}

std::optional<ConfigFacts> readConfig(const fs::path& appDir, std::string& problem) {
  const auto xml = readFile(appDir / "config.xml");
  ConfigReader reader;
  if (xml && !reader.parse(*xml)) {
    problem = "config.xml: cannot be read";
    return std::nullopt;
  }
  return reader.facts;
}

/// The app's facts from Info.plist and config.xml; none, with `problem` set, when unusable.
std::optional<AppFacts> readFacts(const fs::path& appDir, std::string& problem) {
  const auto plist = readFile(appDir / "Info.plist");
  const auto info = plist ? parsePropertyList(*plist) : std::nullopt;
  if (!info || !info->is_object()) {
    problem = "no readable Info.plist in " + appDir.string();
    return std::nullopt;
  }
  const auto config = readConfig(appDir, problem);
  if (!config) {
    return std::nullopt;
  }
  AppFacts facts;
  facts.identifier = stringOf(*info, "CFBundleIdentifier");
  facts.name = stringOf(*info, "CFBundleDisplayName");
  facts.version = stringOf(*info, "CFBundleShortVersionString");
  // The identifier names the package, its folder and its files: only the plainest text will do.
  if (!isReverseDomainName(facts.identifier) || facts.identifier.find('.') == std::string::npos) {
    problem = fmt::format(
        "CFBundleIdentifier \"{}\" of Info.plist is not a reverse-domain name such as "
        "org.example.app",
        facts.identifier);
    return std::nullopt;
  }
  if (facts.version.empty()) {
    facts.version = config->version.empty() ? "1.0.0" : config->version;
  }
  if (!isDebianVersion(facts.version)) {
    problem = fmt::format(
        "CFBundleShortVersionString \"{}\" is not a package version (digits first, then letters, "
        "digits, '.', '+' or '~')",
        facts.version);
    return std::nullopt;
  }
  if (oneLine(facts.name).empty()) {
    facts.name = facts.identifier;
  }
  facts.description = paragraphsOf(config->description);
  facts.summary = summaryOf(facts.description, facts.name);
  auto maintainer = maintainerOf(*config, facts.identifier, problem);
  auto homepage = homepageOf(*config, problem);
  auto schemes = schemesOf(*info, problem);
  if (!maintainer || !homepage || !schemes) {
    return std::nullopt;
  }
  facts.maintainer = std::move(*maintainer);
  facts.homepage = std::move(*homepage);
  facts.schemes = std::move(*schemes);
  facts.testPage = config->testPage;
  return facts;
}

/// One line for the control file's description; control characters become spaces.
std::string controlLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  }
  return g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr) ? line
                                                                                 : std::string();
}

/// What the app's own plugin libraries make of its package: native code of this machine's
/// architecture that needs the packages of the libraries it links, and a host of its kit.
struct NativeParts {
  std::string architecture = "all";
  std::vector<std::string> depends;
};

std::string controlFile(const AppFacts& facts, std::string_view packageName,
                        const NativeParts& native) {
  std::string summary = controlLine(facts.summary);
  if (summary.find_first_not_of(' ') == std::string::npos) {
    summary = facts.identifier;
  }
  std::string description;
  for (const auto& paragraph : facts.description) {
    description += (description.empty() ? " " : " .\n ") + controlLine(paragraph) + "\n";
  }
  std::string moreDepends;
  for (const auto& package : native.depends) {
    moreDepends += ", " + package;
  }
  if (description.find_first_not_of(" .\n") == std::string::npos) {
    description =
        fmt::format(" Hybrid web application {}, run by the Mavrel host.\n", facts.identifier);
  }
  return fmt::format(
      "Package: {}\nVersion: {}\nArchitecture: {}\nMaintainer: {}\nDepends: mavrel{}\n"
      "Section: misc\nPriority: optional\n{}Description: {}\n{}",
      packageName, facts.version, native.architecture, controlLine(facts.maintainer), moreDepends,
      facts.homepage.empty() ? "" : fmt::format("Homepage: {}\n", facts.homepage), summary,
      description);
}

std::string desktopEntry(const AppFacts& facts) {
  std::string types;
  for (const auto& scheme : facts.schemes) {
    types += fmt::format("x-scheme-handler/{};", scheme);
  }
  // %u hands a link the desktop opens with the app to the launcher, which gives it the page.
  // Without a description the summary is the name, which a comment should not repeat.
  const auto comment = facts.description.empty()
                           ? std::string()
                           : fmt::format("Comment={}\n", desktopEntryValue(facts.summary));
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\n{}Exec=/usr/bin/{} %u\nIcon={}\n"
      "Terminal=false\nCategories=Utility;\n{}",
      desktopEntryValue(facts.name), comment, facts.identifier, facts.identifier,
      types.empty() ? "" : "MimeType=" + types + "\n");
}

std::string escapedXml(std::string_view text) {
  g_autofree char* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  return escaped;
}

/// The release's day: SOURCE_DATE_EPOCH's when set, so that a build can be repeated, else today.
std::string releaseDate() {
  std::time_t now = std::time(nullptr);
  if (const char* epoch = g_getenv("SOURCE_DATE_EPOCH")) {
    now = static_cast<std::time_t>(g_ascii_strtoll(epoch, nullptr, 10));
  }
  std::tm day{};
  gmtime_r(&now, &day);
  std::array<char, 16> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%d", &day);
  return text.data();
}

std::string metainfo(const AppFacts& facts) {
  std::string description;
  for (const auto& paragraph : facts.description) {
    description += fmt::format("    <p>{}</p>\n", escapedXml(paragraph));
  }
  if (description.empty()) {
    description =
        fmt::format("    <p>{} is a hybrid web application, run by the Mavrel host.</p>\n",
                    escapedXml(facts.name));
  }
  const auto at = facts.maintainer.find(" <");
  const auto developer = facts.maintainer.substr(0, at);
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<component type="desktop-application">
  <id>{0}</id>
  <metadata_license>CC0-1.0</metadata_license>
  <name>{1}</name>
  <summary>{2}</summary>
  <description>
{3}  </description>
  <developer_name>{4}</developer_name>
  <launchable type="desktop-id">{0}.desktop</launchable>
{5}  <provides>
    <binary>{0}</binary>
  </provides>
  <releases>
    <release version="{6}" date="{7}"/>
  </releases>
  <content_rating type="oars-1.1"/>
</component>
)",
      facts.identifier, escapedXml(oneLine(facts.name)), escapedXml(facts.summary), description,
      escapedXml(developer),
      facts.homepage.empty()
          ? ""
          : fmt::format("  <url type=\"homepage\">{}</url>\n", escapedXml(facts.homepage)),
      facts.version, releaseDate());
}

std::string launcher(const AppFacts& facts) {
  // Found beside the launcher, so an unpacked package runs where it lies; MAVREL_HOST names
  // another host. A first argument that is no option is a link the desktop opens with the app.
  return fmt::format(
      "#!/bin/sh\nhere=$(dirname \"$(readlink -f \"$0\")\")\n"
      "case \"$1\" in\n  ''|-*) ;;\n  *) url=$1; shift; set -- --open-url \"$url\" \"$@\" "
      ";;\nesac\n"
      "exec \"${{MAVREL_HOST:-$here/mavrel}}\" run \"$@\" \"$here/../share/{}\"\n",
      facts.identifier);
}

/// The files the package leaves out: the defaults and the patterns of the app's ignore file.
/// A pattern holding a slash (other than a last one) matches the path from the app's folder,
/// any other the name of a file or folder anywhere; a last slash matches folders only.
class IgnoreRules {
 public:
  IgnoreRules(const fs::path& appDir, std::string_view testPage) {
    _patterns.assign(kDefaultIgnored.begin(), kDefaultIgnored.end());
    for (const std::string_view page : {std::string_view(kDefaultTestPage), testPage}) {
      if (auto pattern = pagePattern(page)) {
        _patterns.push_back(std::move(*pattern));
      }
    }
    std::istringstream lines(readFile(appDir / kIgnoreFile).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      const auto end = line.find_last_not_of(" \t\r");
      if (end != std::string::npos && line.front() != '#') {
        _patterns.push_back(line.substr(0, end + 1));
      }
    }
  }

  bool ignores(const fs::path& relative, bool folder) const {
    const auto path = relative.generic_string();
    const auto name = relative.filename().string();
    return std::any_of(_patterns.begin(), _patterns.end(), [&](std::string pattern) {
      if (pattern.ends_with('/')) {
        if (!folder) {
          return false;
        }
        pattern.pop_back();
      }
      if (pattern.find('/') == std::string::npos) {
        return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
      }
      const auto anchored = pattern.starts_with('/') ? pattern.substr(1) : pattern;
      return fnmatch(anchored.c_str(), path.c_str(), FNM_PATHNAME) == 0;
    });
  }

 private:
  /// The pattern that matches just this page of www/ (its query and fragment aside).
  static std::optional<std::string> pagePattern(std::string_view url) {
    const auto page = url.substr(0, url.find_first_of("?#"));
    if (page.empty()) {
      return std::nullopt;
    }
    std::string pattern = "/www/";
    for (const char c : page) {
      pattern += std::string_view("*?[\\").find(c) == std::string_view::npos ? "" : "\\";
      pattern += c;
    }
    return pattern;
  }

  std::vector<std::string> _patterns;
};

/// Copies the application's files but those the rules leave out, never a link that could point
/// outside it. A file anyone may run stays a program for everyone.
bool copyApplication(const fs::path& from, const fs::path& to, const IgnoreRules& ignored,
                     std::string& problem) {
  std::error_code error;
  fs::create_directories(to, error);
  for (auto it = fs::recursive_directory_iterator(from, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const auto relative = it->path().lexically_relative(from);
    const bool folder = it->is_directory(error) && !it->is_symlink(error);
    if (ignored.ignores(relative, folder)) {
      if (folder) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (it->is_symlink(error)) {
      problem = fmt::format("{} is a link; package only real files", it->path().string());
      return false;
    }
    if (folder) {
      fs::create_directories(to / relative, error);
      fs::permissions(to / relative, fs::perms(0755), error);
    } else if (it->is_regular_file(error)) {
      const bool program =
          (it->status(error).permissions() & fs::perms::owner_exec) != fs::perms::none;
      fs::copy_file(it->path(), to / relative, error);
      fs::permissions(to / relative, fs::perms(program ? 0755 : 0644), error);
    }
    if (error) {
      break;
    }
  }
  if (error) {
    problem = fmt::format("cannot copy {}: {}", from.string(), error.message());
    return false;
  }
  return true;
}

bool makeFolders(const fs::path& root, std::initializer_list<const char*> folders) {
  std::error_code error;
  fs::create_directory(root, error);
  fs::permissions(root, fs::perms(0755), error);
  for (const char* folder : folders) {
    fs::path path = root;
    for (const auto& part : fs::path(folder)) {
      path /= part;
      fs::create_directory(path, error);
      fs::permissions(path, fs::perms(0755), error);
      if (error) {
        return false;
      }
    }
  }
  return true;
}

/// The application's icon: icon.png or icon.svg in the folder or in www/.
std::optional<fs::path> findIcon(const fs::path& appDir) {
  for (const char* candidate : {"icon.png", "icon.svg", "www/icon.png", "www/icon.svg"}) {
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(appDir / candidate, error))) {
      return appDir / candidate;
    }
  }
  return std::nullopt;
}

/// Runs a program with arguments, no shell; its error output becomes `problem`.
bool runProgram(const std::vector<std::string>& arguments, std::string& problem) {
  std::vector<char*> argv;
  std::vector<std::string> owned = arguments;
  for (auto& argument : owned) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  g_autofree char* output = nullptr;
  g_autofree char* errors = nullptr;
  int status = -1;
  GError* spawnError = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output,
                    &errors, &status, &spawnError)) {
    problem = fmt::format("cannot run {}: {}", arguments[0], spawnError->message);
    g_error_free(spawnError);
    return false;
  }
  if (!g_spawn_check_wait_status(status, nullptr)) {
    problem =
        fmt::format("{} failed: {}{}", arguments[0], output ? output : "", errors ? errors : "");
    return false;
  }
  return true;
}

/// A program's standard output once it has ended well; none, with `problem` set, otherwise.
std::optional<std::string> outputOf(const std::vector<std::string>& arguments,
                                    std::string& problem) {
  std::vector<std::string> owned = arguments;
  std::vector<char*> argv;
  for (auto& argument : owned) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  g_autofree char* output = nullptr;
  g_autofree char* errors = nullptr;
  int status = -1;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output,
                    &errors, &status, nullptr) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    problem = fmt::format("{} failed: {}", arguments[0], errors ? errors : "");
    return std::nullopt;
  }
  return std::string(output ? output : "");
}

/// The plugin libraries config.xml names, each one this host loads; none, with `problem` set,
/// when one of them is not.
std::optional<std::vector<std::string>> pluginLibraries(const fs::path& appDir,
                                                        std::string& problem) {
  MVLConfigParser parser;
  try {
    if (!parser.parse(readFile(appDir / "config.xml").value_or("<widget/>"))) {
      problem = "config.xml: cannot be read";
      return std::nullopt;
    }
  } catch (const FatalError& error) {
    problem = error.what();
    return std::nullopt;
  }
  std::set<std::string> libraries;
  for (const auto& [feature, library] : parser.pluginLibraries) {
    const auto inspected = inspectPluginLibrary(appDir, library);
    if (const auto* failure = std::get_if<std::string>(&inspected)) {
      problem = fmt::format("feature {}: plugin library {} cannot be packaged: {}", feature,
                            library, *failure);
      return std::nullopt;
    }
    if (const auto version = std::get<PluginLibraryFacts>(inspected).kitVersion;
        version != hostKitVersion()) {
      problem = fmt::format(
          "feature {}: plugin library {} is built for plugin kit version {}; this host loads "
          "version {}",
          feature, library, version, hostKitVersion());
      return std::nullopt;
    }
    libraries.insert(library);
  }
  return std::vector<std::string>(libraries.begin(), libraries.end());
}

/// The installed package holding a file, by its path or the path its links lead to.
std::optional<std::string> packageOf(const fs::path& file) {
  std::error_code ignored;
  for (const auto& path : {file, fs::canonical(file, ignored)}) {
    std::string unused;
    if (const auto owner = outputOf({"dpkg", "-S", path.string()}, unused)) {
      // "libstdc++6:amd64: /usr/lib/...": the name before the architecture.
      return owner->substr(0, owner->find_first_of(":,"));
    }
  }
  return std::nullopt;
}

/// The packages of the shared libraries a library names itself (theirs bring their own), found
/// where the dynamic loader finds them.
bool addNeededPackages(const fs::path& library, std::set<std::string>& packages,
                       std::string& problem) {
  const auto dynamic = outputOf({"readelf", "-d", library.string()}, problem);
  const auto resolved = dynamic ? outputOf({"ldd", library.string()}, problem) : std::nullopt;
  if (!resolved) {
    return false;
  }
  static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (std::sregex_iterator it(dynamic->begin(), dynamic->end(), needed), end; it != end; ++it) {
    const auto name = (*it)[1].str();
    const std::regex found("\\s" + std::regex_replace(name, std::regex(R"([.+])"), R"(\$&)") +
                           R"( => (/\S+))");
    std::smatch path;
    if (!std::regex_search(*resolved, path, found)) {
      problem = fmt::format("{} needs {}, which this machine lacks", library.string(), name);
      return false;
    }
    const auto package = packageOf(path[1].str());
    if (!package) {
      problem = fmt::format("{} needs {} ({}), which no installed package holds", library.string(),
                            name, path[1].str());
      return false;
    }
    packages.insert(*package);
  }
  return true;
}

/// The native parts of an app with plugin libraries of its own; an app without is "all".
std::optional<NativeParts> nativeParts(const fs::path& appDir, std::string& problem) {
  const auto libraries = pluginLibraries(appDir, problem);
  if (!libraries) {
    return std::nullopt;
  }
  NativeParts native;
  if (libraries->empty()) {
    return native;
  }
  std::set<std::string> packages;
  for (const auto& library : *libraries) {
    if (!addNeededPackages(appDir / library, packages, problem)) {
      return std::nullopt;
    }
  }
  const auto architecture = outputOf({"dpkg", "--print-architecture"}, problem);
  if (!architecture) {
    return std::nullopt;
  }
  native.architecture = architecture->substr(0, architecture->find('\n'));
  native.depends.push_back(fmt::format("mavrel-plugin-kit-{}", hostKitVersion()));
  native.depends.insert(native.depends.end(), packages.begin(), packages.end());
  return native;
}

/// Removes the scratch folder whatever happens.
struct ScratchFolder {
  fs::path path;
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path.empty()) {
      fs::remove_all(path, ignored);
    }
  }
};

/// The icon fitted inside a square of `side` pixels, centred on a transparent ground, as PNG.
Outcome<Bytes> squareIcon(std::span<const std::uint8_t> data, int side) {
  auto fitted =
      scalePictureData(data, {ScaleMode::Fit, {double(side), double(side)}, PictureFormat::Png});
  if (!fitted) {
    return Failure{fitted.error()};
  }
  if (fitted->size == PixelSize{side, side}) {
    return std::move(fitted->data);
  }
  const auto picture = decodePicture(fitted->data);
  auto square = Picture::create({side, side});
  if (!picture || !square) {
    return Failure{picture ? "no memory for the icon" : picture.error()};
  }
  const auto [width, height] = picture->rasterSize();
  for (int y = 0; y < height; ++y) {
    std::copy_n(
        picture->pixels() + std::size_t(y) * width, width,
        square->pixels() + std::size_t(y + (side - height) / 2) * side + (side - width) / 2);
  }
  return encodePng(*square);
}

/// An SVG icon drawn as PNG inside `side` pixels; none, with `problem` set, when it cannot be
/// drawn (a broken file, or no SVG loader for GdkPixbuf on this machine).
std::optional<Bytes> drawnIcon(std::string_view svg, int side, std::string& problem) {
  g_autoptr(GInputStream) stream =
      g_memory_input_stream_new_from_data(svg.data(), static_cast<gssize>(svg.size()), nullptr);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) pixbuf =
      gdk_pixbuf_new_from_stream_at_scale(stream, side, side, TRUE, nullptr, &error);
  g_autofree gchar* png = nullptr;
  gsize size = 0;
  if (!pixbuf || !gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr)) {
    problem = error ? error->message : "cannot draw it";
    return std::nullopt;
  }
  return Bytes(png, png + size);
}

bool writeScalableIcon(const std::optional<fs::path>& icon, const fs::path& file) {
  std::error_code error;
  return icon ? fs::copy_file(*icon, file, error) &&
                    (fs::permissions(file, fs::perms(0644), error), !error)
              : writeFile(file, kDefaultIcon, fs::perms(0644));
}

/// The app's icon in the icon theme: squares of each size a desktop looks for, scaled from a PNG
/// or drawn from an SVG, which is installed as the scalable icon too; the default SVG when the
/// app brings none. An SVG that cannot be drawn leaves the scalable icon alone, with a note.
bool installIcon(const std::optional<fs::path>& icon, const fs::path& root, const std::string& id,
                 std::string& problem) {
  const bool svg = !icon || icon->extension() != ".png";
  const auto data = icon ? readFile(*icon).value_or("") : std::string(kDefaultIcon);
  const auto scalable = "usr/share/icons/hicolor/scalable/apps";
  if (svg && !(makeFolders(root, {scalable}) &&
               writeScalableIcon(icon, root / scalable / (id + ".svg")))) {
    problem = "cannot write the icon";
    return false;
  }
  for (const int size : kIconSizes) {
    std::string why;
    const auto picture =
        svg ? drawnIcon(data, size, why) : std::optional<Bytes>(Bytes(data.begin(), data.end()));
    if (!picture) {
      std::fprintf(stderr,
                   "mavrel package: note: the icon was not drawn as PNG (%s); the package "
                   "has the scalable icon only\n",
                   why.c_str());
      return true;
    }
    const auto scaled = squareIcon(*picture, size);
    if (!scaled) {
      problem = fmt::format("{}: {}", icon ? icon->string() : "icon", scaled.error());
      return false;
    }
    const auto folder = fmt::format("usr/share/icons/hicolor/{0}x{0}/apps", size);
    const std::string_view png(reinterpret_cast<const char*>(scaled->data()), scaled->size());
    if (!makeFolders(root, {folder.c_str()}) ||
        !writeFile(root / folder / (id + ".png"), png, fs::perms(0644))) {
      problem = "cannot write the icon";
      return false;
    }
  }
  return true;
}

/// Checks the desktop entry and the metainfo with the desktop's own checkers, where installed.
bool validate(const fs::path& desktopFile, const fs::path& metainfoFile, std::string& problem) {
  if (g_autofree char* validator = g_find_program_in_path("desktop-file-validate")) {
    if (!runProgram({validator, desktopFile.string()}, problem)) {
      return false;
    }
  }
  if (g_autofree char* validator = g_find_program_in_path("appstreamcli")) {
    if (!runProgram({validator, "validate", "--no-net", metainfoFile.string()}, problem)) {
      return false;
    }
  }
  return true;
}

/// Writes the package's tree under `root`.
bool writeTree(const PackageOptions& options, const AppFacts& facts, const NativeParts& native,
               const fs::path& root, std::string& problem) {
  const auto& id = facts.identifier;
  if (!makeFolders(root, {"DEBIAN", "usr/bin", "usr/share/applications", "usr/share/metainfo"})) {
    problem = "cannot make the package folders";
    return false;
  }
  if (!copyApplication(options.appDir, root / "usr/share" / id,
                       IgnoreRules(options.appDir, facts.testPage), problem) ||
      !installIcon(findIcon(options.appDir), root, id, problem)) {
    return false;
  }
  const auto desktopFile = root / "usr/share/applications" / (id + ".desktop");
  const auto metainfoFile = root / "usr/share/metainfo" / (id + ".metainfo.xml");
  if (!writeFile(root / "DEBIAN/control", controlFile(facts, asciiLowercase(id), native),
                 fs::perms(0644)) ||
      !writeFile(root / "usr/bin" / id, launcher(facts), fs::perms(0755)) ||
      !writeFile(desktopFile, desktopEntry(facts), fs::perms(0644)) ||
      !writeFile(metainfoFile, metainfo(facts), fs::perms(0644))) {
    problem = "cannot write the package files";
    return false;
  }
  return validate(desktopFile, metainfoFile, problem);
}

int buildPackage(const PackageOptions& options) {
  std::string problem;
  const auto facts = readFacts(options.appDir, problem);
  if (!facts) {
    return failure(problem);
  }
  const auto native = nativeParts(options.appDir, problem);
  if (!native) {
    return failure(problem);
  }
  std::error_code error;
  fs::create_directories(options.out, error);
  if (!fs::is_directory(options.out, error)) {
    return failure("cannot make the output folder " + options.out.string());
  }
  const auto pattern = (options.out / ".mavrel-package-XXXXXX").string();
  std::vector<char> made(pattern.begin(), pattern.end());
  made.push_back('\0');
  if (!g_mkdtemp(made.data())) {
    return failure("cannot make a scratch folder in " + options.out.string());
  }
  const ScratchFolder scratch{made.data()};
  const auto root = scratch.path / "root";
  if (!writeTree(options, *facts, *native, root, problem)) {
    return failure(problem);
  }
  const auto built = scratch.path / "package.deb";
  if (!runProgram({"dpkg-deb", "--root-owner-group", "--build", root.string(), built.string()},
                  problem)) {
    return failure(problem);
  }
  const auto packageName = asciiLowercase(facts->identifier);
  const auto target =
      options.out / fmt::format("{}_{}_{}.deb", packageName, facts->version, native->architecture);
  fs::rename(built, target, error);
  if (error) {
    return failure(
        fmt::format("cannot move the package to {}: {}", target.string(), error.message()));
  }
  std::printf("%s\n", target.c_str());
  return 0;
}

}  // namespace

std::string desktopEntryValue(std::string_view text) {
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
  }
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    g_autofree char* valid = g_utf8_make_valid(value.data(), static_cast<gssize>(value.size()));
    value = valid;
  }
  if (!value.empty() && value.front() == ' ') {
    value.replace(0, 1, "\\s");  // A leading space is dropped unless escaped.
  }
  return value;
}

int runPackageCommand(const std::vector<std::string>& arguments) {
  PackageOptions options;
  std::optional<fs::path> appDir;
  bool deb = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    if (argument == "--deb") {
      deb = true;
    } else if (argument == "--out") {
      if (i + 1 >= arguments.size()) {
        return usageError("--out needs a folder");
      }
      options.out = arguments[++i];
    } else if (argument.starts_with("-")) {
      return usageError("unknown option " + argument);
    } else if (!appDir) {
      appDir = argument;
    } else {
      return usageError("only one application folder can be packaged");
    }
  }
  if (!appDir) {
    return usageError("needs the application folder");
  }
  if (!deb) {
    return usageError("needs the kind of package: --deb");
  }
  std::error_code error;
  if (!fs::is_directory(*appDir, error)) {
    return usageError("no application folder at " + appDir->string());
  }
  options.appDir = *appDir;
  return buildPackage(options);
}

}  // namespace mavrel
