/*
 * Turns the words after `mavrel plugin` into one of four jobs: writing a new plugin project,
 * adding a plugin to an app, removing one, or listing them. Helpers hand back either a value or a
 * Failure; the subcommand functions pass that to fail(), which prints it and yields the exit code.
 * The app's config.xml is read once into an AppConfig, and its edited text is prepared in memory
 * before any file of the app is touched. An add copies files first and writes config.xml last,
 * with AppChanges undoing the copies on an early return. A remove goes the other way: config.xml
 * first, then the files that no remaining feature needs.
 */
#include "app/commands/PluginCommand.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>

#include "app/commands/ConfigFeatures.h"
#include "app/commands/PluginTemplate.h"
#include "base/FatalError.h"
#include "base/Files.h"
#include "base/Text.h"
#include "core/AppPlugins.h"
#include "core/MVLConfigParser.h"
#include "host/AppDirectories.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

/// Why a plugin command changed nothing, and its exit code.
struct Failure {
  // 2 marks a call that cannot work as given and makes fail() add the pointer to --help; 1 is for
  // work that was refused or went wrong.
  int exitCode = 1;
  std::string message;
};

// Callers look for the Failure with std::get_if and return early, so a later std::get<T> does not
// throw.
template <typename T>
using Result = std::variant<T, Failure>;

// Prints the failure to stderr and returns its exit code, so a caller can end with `return
// fail(...)`. The subcommand is a string_view without a promised terminating zero, hence the
// length given to %.*s.
int fail(std::string_view subcommand, const Failure& failure) {
  std::fprintf(stderr, "mavrel plugin %.*s: %s\n", static_cast<int>(subcommand.size()),
               subcommand.data(), failure.message.c_str());
  if (failure.exitCode == 2) {
    std::fputs("Try 'mavrel plugin --help'.\n", stderr);
  }
  return failure.exitCode;
}

// A file that cannot be read counts as different, on either side. Callers then refuse to replace
// it or leave it in place, rather than taking it for a known copy.
bool sameContent(const fs::path& a, const fs::path& b) {
  const auto first = readRegularFile(a);
  return first && first == readRegularFile(b);
}

/// An app's config.xml as text and its features.
struct AppConfig {
  fs::path dir;
  // The edits of withFeature and withoutFeature start from this text, so the rest of the
  // developer's file carries over. The features below were read from the same text and do not
  // follow an edit.
  std::string text;
  std::vector<ConfigFeature> features;
};

// A folder without a readable config.xml ends with code 2, as a wrong argument; a config.xml whose
// features cannot be read ends with code 1 and the parser's message.
Result<AppConfig> readAppConfig(const fs::path& app) {
  auto text = readRegularFile(app / "config.xml");
  if (!text) {
    return Failure{2,
                   fmt::format("{} has no config.xml: it is no application folder", app.string())};
  }
  auto features = configFeatures(*text);
  if (const auto* error = std::get_if<ConfigEditError>(&features)) {
    return Failure{1, error->message};
  }
  return AppConfig{app, std::move(*text), std::move(std::get<0>(features))};
}

// Finds the first plugin that matches by feature name, ignoring ASCII case, or by exact class
// name. An empty argument switches its half of the test off, so callers pass "" for what they do
// not search by; with both given, either match is enough. The result points into `plugins` and is
// valid as long as that vector is unchanged; null means no match.
const PluginDescription* builtInWith(const std::vector<PluginDescription>& plugins,
                                     std::string_view feature, std::string_view className) {
  const auto found = std::find_if(plugins.begin(), plugins.end(), [&](const auto& plugin) {
    return (!feature.empty() && !plugin.feature.empty() &&
            equalsIgnoringASCIICase(plugin.feature, feature)) ||
           (!className.empty() && plugin.className == className);
  });
  return found == plugins.end() ? nullptr : &*found;
}

/// "serial" of "plugins/libserial.so": the name of the plugin's page module in www/.
std::string stemOfLibrary(std::string_view library) {
  // The stem is the module name less its ".js": "serial.js" has 9 characters, so the first 6
  // remain.
  const auto module = pageModuleOfLibrary(library);
  return module.substr(0, module.size() - std::string_view(".js").size());
}

// Makes "serial.d.ts" of "serial.js". The last three characters are cut without a look, so the
// module name must end in ".js".
std::string typesOf(const std::string& module) {
  return module.substr(0, module.size() - std::string_view(".js").size()) + ".d.ts";
}

/// The files an added feature brought into the app: page module files of www/ and, for an app
/// plugin, its library (relative to the app).
struct FeatureFiles {
  std::vector<std::string> www;
  // Unset for a built-in plugin; removeFiles() tells the two kinds apart by it.
  std::optional<std::string> library;
};

// Both adding and removing a built-in ask here, so they agree on which files belong to it. A
// feature with a library is treated as an app plugin whatever its class; a class that no built-in
// has brings no files.
FeatureFiles filesOf(const ConfigFeature& feature, const std::vector<PluginDescription>& plugins) {
  if (feature.library) {
    const auto stem = stemOfLibrary(*feature.library);
    return {{stem + ".js", stem + ".d.ts"}, *feature.library};
  }
  const auto* builtIn = builtInWith(plugins, "", feature.className);
  // The page library is the bridge itself, which every app keeps.
  if (!builtIn || builtIn->pageModule.empty() || builtIn->pageModule == "mavrel.js") {
    return {};
  }
  return {{builtIn->pageModule, typesOf(builtIn->pageModule)}, std::nullopt};
}

/// Files and folders an add made, taken back unless the add is kept, so a failed add leaves the
/// app as it was.
class AppChanges {
 public:
  AppChanges() = default;
  AppChanges(const AppChanges&) = delete;
  AppChanges& operator=(const AppChanges&) = delete;
  ~AppChanges() {
    std::error_code ignored;
    // Newest first, so the files copied into a new plugins/ go before the folder itself:
    // fs::remove deletes a folder only when it is empty. Errors are ignored, since a destructor
    // has nobody to report them to.
    for (auto made = _made.rbegin(); !_kept && made != _made.rend(); ++made) {
      fs::remove(*made, ignored);
    }
  }

  // A folder that is already there is not recorded, so an undo leaves the app's own folder alone.
  // The parent must exist, because create_directory makes one level.
  std::optional<Failure> makeFolder(const fs::path& folder) {
    std::error_code error;
    if (fs::is_directory(folder, error)) {
      return std::nullopt;
    }
    if (!fs::create_directory(folder, error)) {
      return Failure{1, fmt::format("cannot make {}: {}", folder.string(), error.message())};
    }
    _made.push_back(folder);
    return std::nullopt;
  }

  // The undo deletes the target and cannot bring back earlier content, so callers pass targets the
  // app does not have yet: addBuiltIn() skips existing files and copiesFor() leaves them out.
  std::optional<Failure> copy(const fs::path& from, const fs::path& to) {
    std::error_code error;
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, error)) {
      return Failure{
          1, fmt::format("cannot copy {} to {}: {}", from.string(), to.string(), error.message())};
    }
    _made.push_back(to);
    return std::nullopt;
  }

  // To be called after config.xml is written; until then, leaving the scope takes the changes
  // back.
  void keep() { _kept = true; }

 private:
  std::vector<fs::path> _made;
  bool _kept = false;
};

/// The config.xml text with the feature added, read back as the host reads it to be sure.
Result<std::string> configWith(const AppConfig& config, const NewFeature& feature) {
  // Works on a copy of the text and writes nothing, so a caller can find out that the edit is
  // impossible before it builds or copies.
  auto edited = withFeature(config.text, feature);
  if (const auto* error = std::get_if<ConfigEditError>(&edited)) {
    return Failure{1, error->message};
  }
  // One class may serve one feature here, so a class already named under another feature name is
  // refused too.
  for (const auto& present : config.features) {
    if (present.className == feature.className) {
      return Failure{1, fmt::format("config.xml already names the class {}, as the feature {}",
                                    feature.className, present.name)};
    }
  }
  // A file in an encoding other than UTF-8 does not take the inserted text: nothing is written.
  const Failure byHand{1, "config.xml could not be edited in place; add the feature by hand"};
  MVLConfigParser parser;
  const auto& text = std::get<std::string>(edited);
  try {
    // The parser's dictionary is searched with the lowercase name, so a feature Echo is looked up
    // as "echo". A parse that fails and a name that is not found both end at end(), and the class
    // is compared as well, in case the name leads to some other entry.
    const auto named = parser.parse(text) ? parser.pluginsDict.find(asciiLowercase(feature.name))
                                          : parser.pluginsDict.end();
    if (named == parser.pluginsDict.end() || named->second != feature.className) {
      return byHand;
    }
  } catch (const FatalError&) {
    return byHand;
  }
  return text;
}

// The last step that can fail in an add, and the first change in a remove.
std::optional<Failure> writeConfig(const AppConfig& config, std::string_view text) {
  if (!writeWholeFile(config.dir / "config.xml", text)) {
    return Failure{1, fmt::format("cannot write {}", (config.dir / "config.xml").string())};
  }
  return std::nullopt;
}

void printScriptHint(const std::string& module) {
  std::printf("Load it in the pages that call it, after mavrel.js: <script src=\"%s\"></script>\n",
              module.c_str());
}

// Adds a plugin the host already contains: a feature entry without a library, plus the page files
// the app lacks. The new config text is worked out first, so a feature that cannot be added leaves
// www/ untouched.
int addBuiltIn(const AppConfig& config, const PluginDescription& plugin,
               const PluginCommandContext& context) {
  auto text = configWith(config, {plugin.feature, plugin.className, std::nullopt});
  if (const auto* failure = std::get_if<Failure>(&text)) {
    return fail("add", *failure);
  }
  AppChanges changes;
  std::vector<std::string> copied;
  // Stands in for the entry config.xml will get. With no library set, filesOf() takes its built-in
  // branch and finds the plugin by class.
  const ConfigFeature added{plugin.feature, plugin.className, std::nullopt, 0, 0};
  for (const auto& file : filesOf(added, context.plugins).www) {
    const auto target = config.dir / "www" / file;
    std::error_code error;
    // A file already in www/ stays as it is, even when it differs from the host's. A file the page
    // library does not have, such as missing types, is passed over without an error.
    if (fs::exists(target, error) || !fs::exists(context.pageLibraryDir / file, error)) {
      continue;
    }
    if (auto failure = changes.copy(context.pageLibraryDir / file, target)) {
      return fail("add", *failure);
    }
    copied.push_back("www/" + file);
  }
  // Written after the copies: if this fails, `changes` goes out of scope unkept and removes them,
  // so config.xml does not name a plugin whose page files are missing.
  if (auto failure = writeConfig(config, std::get<std::string>(text))) {
    return fail("add", *failure);
  }
  changes.keep();
  // With two files copied the line ends in "config.xml and www/serial.js, www/serial.d.ts."; with
  // none, both the " and " and the list are empty.
  std::printf("Added the feature %s (%s) to %s%s%s.\n", plugin.feature.c_str(),
              plugin.className.c_str(), (config.dir / "config.xml").c_str(),
              copied.empty() ? "" : " and ", fmt::format("{}", fmt::join(copied, ", ")).c_str());
  printScriptHint(plugin.pageModule);
  return 0;
}

/// A plugin project as `plugin new` makes it: its config.xml names one feature with the
/// library its build makes.
struct PluginProject {
  fs::path dir;
  // Its library path is as the project's config.xml writes it, relative to dir; the place in the
  // app is chosen by addProject().
  ConfigFeature feature;
  // For "serial" the files are libserial.so, www/serial.js and www/serial.d.ts.
  std::string stem;
};

// Accepts a folder with a CMakeLists.txt and a config.xml in which exactly one feature has a
// library. Nothing is built or changed here, and the library itself need not exist yet.
Result<PluginProject> readPluginProject(const fs::path& dir) {
  const auto notOne = [&dir](std::string_view why) {
    return Failure{1, fmt::format("{} is not a plugin project (as 'mavrel plugin new' makes): {}",
                                  dir.string(), why)};
  };
  std::error_code error;
  if (!fs::is_regular_file(dir / "CMakeLists.txt", error)) {
    return notOne("it has no CMakeLists.txt");
  }
  const auto text = readRegularFile(dir / "config.xml");
  if (!text) {
    return notOne("it has no config.xml naming its plugin");
  }
  auto parsed = configFeatures(*text);
  if (const auto* failure = std::get_if<ConfigEditError>(&parsed)) {
    return notOne(failure->message);
  }
  std::vector<ConfigFeature> own;
  // Features without a library are left out of the count, so a project may also name built-in ones
  // for its test page.
  for (auto& feature : std::get<0>(parsed)) {
    if (feature.library) {
      own.push_back(std::move(feature));
    }
  }
  if (own.size() != 1 || own[0].className.empty()) {
    return notOne("its config.xml must name one feature with a class and a library");
  }
  // Normalizing folds inner steps: "build/../out/libserial.so" becomes "out/libserial.so". A path
  // that leaves the folder then shows it by starting with "..", so looking at the first component
  // is enough.
  const auto library = fs::path(*own[0].library).lexically_normal();
  const auto stem = stemOfLibrary(library.string());
  // The empty test stands before *library.begin(), which an empty path does not have. The file
  // name must be "lib" + stem + ".so", because addProject() rebuilds the name in the app from the
  // stem alone.
  if (library.is_absolute() || library.empty() || *library.begin() == ".." ||
      library.filename() != "lib" + stem + ".so" || stem.empty()) {
    return notOne(fmt::format("its library {} is not a lib<name>.so inside it", *own[0].library));
  }
  return PluginProject{dir, std::move(own[0]), stem};
}

// Gives the latest change time among the regular files of the project, config.xml and
// CMakeLists.txt included. It starts at the lowest possible time, so a folder that cannot be read
// yields a value no library is older than.
fs::file_time_type newestSource(const fs::path& dir) {
  auto newest = fs::file_time_type::min();
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const auto name = it->path().filename().string();
    // The build's own output and the page side are no sources of the library.
    if (name.starts_with(".") || (it.depth() == 0 && (name == "build" || name == "www"))) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(error)) {
      newest = std::max(newest, it->last_write_time(error));
    }
  }
  return newest;
}

/// Runs a program to its end; its output is shown only when it fails.
std::optional<Failure> runQuietly(std::vector<std::string> arguments) {
  // The pointers lead into `arguments`, which is taken by value so that its characters are
  // writable and live until the program has ended. g_spawn_sync needs the closing null pointer to
  // find the end of the list.
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  g_autofree char* out = nullptr;
  g_autofree char* err = nullptr;
  int status = 0;
  g_autoptr(GError) error = nullptr;
  // No shell is involved, so a path with spaces or quotes arrives as one argument. The program is
  // looked up in PATH and runs in the current folder, with both output streams collected in
  // memory.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    &err, &status, &error)) {
    return Failure{1, fmt::format("cannot run {}: {}", arguments[0], error->message)};
  }
  // WEXITSTATUS has a meaning only after WIFEXITED, so a program ended by a signal counts as
  // failed too.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return std::nullopt;
  }
  std::fputs(out, stderr);
  std::fputs(err, stderr);
  return Failure{1, fmt::format("'{}' failed (its output is above)",
                                fmt::join(arguments.begin(), arguments.end() - 1, " "))};
}

// Builds unless the library is at least as new as the newest source. CMake is configured on each
// build, which also covers a project that has no build/ folder yet.
std::optional<Failure> buildWhenNeeded(const PluginProject& project) {
  const auto library = project.dir / *project.feature.library;
  std::error_code error;
  const auto built = fs::last_write_time(library, error);
  // A missing library sets `error` and so leads to a build. Equal times count as up to date; a
  // library lying outside build/ is itself met by newestSource(), and would otherwise look older
  // than its own sources forever.
  if (!error && built >= newestSource(project.dir)) {
    return std::nullopt;
  }
  const auto build = (project.dir / "build").string();
  std::printf("Building %s...\n", project.dir.c_str());
  // The build's output is held back and may take a while, so this line is pushed out before the
  // wait, also when stdout is a pipe.
  std::fflush(stdout);
  if (auto failure = runQuietly({"cmake", "-S", project.dir.string(), "-B", build})) {
    return failure;
  }
  if (auto failure = runQuietly({"cmake", "--build", build})) {
    return failure;
  }
  // CMake can succeed and still put its library somewhere other than where config.xml says.
  if (!fs::is_regular_file(library, error)) {
    return Failure{1, fmt::format("the build made no {}", library.string())};
  }
  return std::nullopt;
}

/// A file the add copies: from the project, to its path in the app.
struct Copy {
  fs::path from;
  // Relative to the app folder, so it also serves as the name shown in messages.
  std::string to;
};

/// Refuses a library place of the app that the add must not use; checked before any build.
std::optional<Failure> checkLibraryPlace(const AppConfig& config, const std::string& library) {
  std::error_code error;
  // The host loads no library through a link out of the app, so none is put there.
  if (fs::is_symlink(config.dir / "plugins", error)) {
    return Failure{1, "plugins/ of the app is a symbolic link; its libraries must lie inside it"};
  }
  for (const auto& feature : config.features) {
    // `library` arrives in normal form, so an entry written "plugins/./libserial.so" is recognized
    // as the same file.
    if (feature.library && fs::path(*feature.library).lexically_normal() == library) {
      return Failure{
          1, fmt::format("{} is already the library of the feature {}", library, feature.name)};
    }
  }
  return std::nullopt;
}

/// The copies an add makes, after refusing files of the app it would replace with others; a
/// file the app already holds as it is needs no copy.
Result<std::vector<Copy>> copiesFor(const AppConfig& config, const PluginProject& project,
                                    const std::string& library) {
  std::error_code error;
  // The library is listed without a look because buildWhenNeeded() has just made sure of it; the
  // page module and its types are optional and come along only if the project has them.
  std::vector<Copy> copies = {{project.dir / *project.feature.library, library}};
  for (const auto& file : {project.stem + ".js", project.stem + ".d.ts"}) {
    if (fs::exists(project.dir / "www" / file, error)) {
      copies.push_back({project.dir / "www" / file, "www/" + file});
    }
  }
  std::vector<Copy> needed;
  for (auto& copy : copies) {
    const auto target = config.dir / copy.to;
    if (!fs::exists(target, error)) {
      needed.push_back(std::move(copy));
    } else if (!sameContent(copy.from, target)) {
      return Failure{1, fmt::format("the app's {} is another file than the plugin's; move it away "
                                    "first",
                                    copy.to)};
    }
  }
  return needed;
}

// Runs the cheap checks first, then the build, then the changes to the app. After the class check,
// the first problem lands in `failure`, each later step is skipped while it is set, and a single
// exit reports it.
int addProject(const AppConfig& config, const fs::path& dir, const PluginCommandContext& context) {
  auto read = readPluginProject(dir);
  if (const auto* failure = std::get_if<Failure>(&read)) {
    return fail("add", *failure);
  }
  const auto& project = std::get<PluginProject>(read);
  const auto& feature = project.feature;
  if (builtInWith(context.plugins, "", feature.className)) {
    return fail("add", {1, fmt::format("{} is the class of a built-in plugin, which an app plugin "
                                       "cannot replace; rename the class",
                                       feature.className)});
  }
  // The place in the app does not depend on the one in the project: build/libserial.so becomes
  // plugins/libserial.so, and this is the path config.xml gets.
  const auto library = "plugins/lib" + project.stem + ".so";
  auto text = configWith(config, {feature.name, feature.className, library});
  std::optional<Failure> failure = std::holds_alternative<Failure>(text)
                                       ? std::optional(std::get<Failure>(text))
                                       : checkLibraryPlace(config, library);
  if (!failure) {
    failure = buildWhenNeeded(project);
  }
  // An earlier failure is wrapped as a Result, so the check below handles it and a refusal by
  // copiesFor() in the same way.
  auto copies = failure ? Result<std::vector<Copy>>(*failure) : copiesFor(config, project, library);
  if (const auto* refused = std::get_if<Failure>(&copies)) {
    failure = *refused;
  }
  AppChanges changes;
  if (!failure) {
    failure = changes.makeFolder(config.dir / "plugins");
  }
  std::vector<std::string> copied;
  // After a failure the loop runs over an empty list, as `copies` then holds no vector to get.
  for (const auto& copy : failure ? std::vector<Copy>() : std::get<std::vector<Copy>>(copies)) {
    // Once one copy fails the others are not tried. `copied` still grows, but it is printed only
    // on success.
    failure = failure ? failure : changes.copy(copy.from, config.dir / copy.to);
    copied.push_back(copy.to);
  }
  if (!failure) {
    failure = writeConfig(config, std::get<std::string>(text));
  }
  // `changes` is still unkept here, so returning removes the copied files and a plugins/ folder
  // made above.
  if (failure) {
    return fail("add", {failure->exitCode, failure->message + "; the app was not changed"});
  }
  changes.keep();
  std::printf("Added the feature %s (%s) to %s%s%s.\n", feature.name.c_str(),
              feature.className.c_str(), (config.dir / "config.xml").c_str(),
              copied.empty() ? "" : " and ", fmt::format("{}", fmt::join(copied, ", ")).c_str());
  printScriptHint(project.stem + ".js");
  return 0;
}

int addPlugin(const std::vector<std::string>& arguments, const PluginCommandContext& context) {
  if (arguments.size() != 2) {
    return fail("add", {2,
                        "needs an application folder and a plugin (a feature name of "
                        "'mavrel plugins', or a plugin project folder)"});
  }
  auto config = readAppConfig(arguments[0]);
  if (const auto* failure = std::get_if<Failure>(&config)) {
    return fail("add", *failure);
  }
  const auto& name = arguments[1];
  // A built-in's name wins over a folder of the same name. A slash forces the folder: "serial" is
  // looked up among the built-ins, "./serial" is not.
  const bool pathLike = name.find('/') != std::string::npos;
  if (const auto* plugin = pathLike ? nullptr : builtInWith(context.plugins, name, "")) {
    return addBuiltIn(std::get<AppConfig>(config), *plugin, context);
  }
  std::error_code error;
  if (fs::is_directory(name, error)) {
    return addProject(std::get<AppConfig>(config), name, context);
  }
  return fail("add", {1, fmt::format("no built-in plugin has the feature {} (see 'mavrel "
                                     "plugins'), and there is no plugin project folder of that "
                                     "name",
                                     name)});
}

/// Removes what the feature brought that no remaining feature needs.
void removeFiles(const fs::path& app, const FeatureFiles& gone,
                 const std::vector<ConfigFeature>& remaining, const PluginCommandContext& context) {
  // Names needed by the remaining features. Two features can share a page module, which must stay
  // until the last of them is removed.
  std::set<std::string> kept;
  std::set<std::string> keptLibraries;
  for (const auto& feature : remaining) {
    const auto files = filesOf(feature, context.plugins);
    kept.insert(files.www.begin(), files.www.end());
    if (files.library) {
      keptLibraries.insert(fs::path(*files.library).lexically_normal().string());
    }
  }
  std::error_code error;
  for (const auto& file : gone.www) {
    const auto path = app / "www" / file;
    // A built-in's file can be compared with the host's copy. For an app plugin the app has
    // nothing to compare with, so its page files go without that test.
    const bool builtIn = !gone.library;
    if (kept.contains(file) || !fs::is_regular_file(path, error)) {
      continue;
    }
    // A built-in's module changed since the host's copy is the developer's work now.
    if (builtIn && !sameContent(path, context.pageLibraryDir / file)) {
      std::printf("Kept www/%s: it differs from the host's copy.\n", file.c_str());
      continue;
    }
    if (fs::remove(path, error)) {
      std::printf("Removed www/%s.\n", file.c_str());
    }
  }
  if (!gone.library) {
    return;
  }
  // The normal form keeps the test of the first component honest: "plugins/../libserial.so"
  // becomes "libserial.so" and is left alone. A plugins/ that is a symbolic link is left alone
  // too, as removing through it would delete a file outside the app.
  const auto library = fs::path(*gone.library).lexically_normal();
  // Only what an add put there: a library elsewhere is the developer's to remove.
  if (library.is_absolute() || *library.begin() != "plugins" ||
      keptLibraries.contains(library.string()) || fs::is_symlink(app / "plugins", error)) {
    return;
  }
  if (fs::remove(app / library, error)) {
    std::printf("Removed %s.\n", library.c_str());
  }
  // A folder that still holds other libraries stays.
  if (fs::is_empty(app / "plugins", error) && !error) {
    fs::remove(app / "plugins", error);
  }
}

// Takes the entry out of the text, sorts the features into gone and remaining, and removes files
// only after config.xml is written. If that write fails, the app still has the files its config
// names.
int removePlugin(const std::vector<std::string>& arguments, const PluginCommandContext& context) {
  if (arguments.size() != 2) {
    return fail("remove", {2, "needs an application folder and a feature name"});
  }
  auto read = readAppConfig(arguments[0]);
  if (const auto* failure = std::get_if<Failure>(&read)) {
    return fail("remove", *failure);
  }
  const auto& config = std::get<AppConfig>(read);
  auto edited = withoutFeature(config.text, arguments[1]);
  if (const auto* error = std::get_if<ConfigEditError>(&edited)) {
    return fail("remove", {1, error->message});
  }
  std::vector<ConfigFeature> remaining;
  FeatureFiles gone;
  // Replaced below by the spelling found in config.xml, since the name may be typed in another
  // case.
  std::string name = arguments[1];
  for (const auto& feature : config.features) {
    if (!equalsIgnoringASCIICase(feature.name, arguments[1])) {
      remaining.push_back(feature);
      continue;
    }
    name = feature.name;
    auto files = filesOf(feature, context.plugins);
    gone.www.insert(gone.www.end(), files.www.begin(), files.www.end());
    gone.library = files.library ? files.library : gone.library;
  }
  if (auto failure = writeConfig(config, std::get<std::string>(edited))) {
    return fail("remove", *failure);
  }
  std::printf("Removed the feature %s from %s.\n", name.c_str(),
              (config.dir / "config.xml").c_str());
  removeFiles(config.dir, gone, remaining, context);
  return 0;
}

// Changes nothing. A library that cannot be inspected or has another kit version still gets its
// row and does not alter the exit code; the reason follows below the table.
int listPlugins(const std::vector<std::string>& arguments, const PluginCommandContext& context) {
  if (arguments.size() != 1) {
    return fail("list", {2, "needs an application folder"});
  }
  auto read = readAppConfig(arguments[0]);
  if (const auto* failure = std::get_if<Failure>(&read)) {
    return fail("list", *failure);
  }
  const auto& config = std::get<AppConfig>(read);
  using Row = std::array<std::string, 4>;
  std::vector<Row> rows = {{"FEATURE", "CLASS", "PLUGIN", "VERSION"}};
  std::vector<std::string> notes;
  for (const auto& feature : config.features) {
    const auto className = feature.className.empty() ? std::string("-") : feature.className;
    if (feature.library) {
      auto facts = inspectPluginLibrary(config.dir, *feature.library);
      const auto* known = std::get_if<PluginLibraryFacts>(&facts);
      if (!known) {
        notes.push_back(fmt::format("{}: {}", *feature.library, std::get<std::string>(facts)));
      } else if (known->kitVersion != hostKitVersion()) {
        notes.push_back(fmt::format("{}: built for kit version {}, this host loads {}",
                                    *feature.library, known->kitVersion, hostKitVersion()));
      }
      rows.push_back({feature.name, className, "own: " + *feature.library,
                      known ? known->pluginVersion : "-"});
    } else if (builtInWith(context.plugins, "", feature.className)) {
      rows.push_back({feature.name, className, "built-in", std::string(context.hostVersion)});
    } else {
      rows.push_back({feature.name, className, "unknown to this host", "-"});
    }
  }
  // Three widths for four columns: the last one is not padded. Each width is the longest cell plus
  // a gap of 2, so the FEATURE column, with its 7-letter heading, is at least 9 wide.
  std::array<std::size_t, 3> widths{};
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < widths.size(); ++column) {
      widths[column] = std::max(widths[column], row[column].size() + 2);
    }
  }
  for (const auto& row : rows) {
    // Each {:<{}} takes two arguments, the text and then its width, so the cells and widths must
    // stay in this order.
    std::printf("%s", fmt::format("{:<{}}{:<{}}{:<{}}{}\n", row[0], widths[0], row[1], widths[1],
                                  row[2], widths[2], row[3])
                          .c_str());
  }
  for (const auto& note : notes) {
    std::printf("%s\n", note.c_str());
  }
  return 0;
}

// Compares character ranges rather than calling isalpha, so the locale has no say and letters
// outside ASCII are refused. "_port2" passes; "2port" and "" do not.
bool isIdentifier(std::string_view name) {
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  return !name.empty() && letter(name[0]) && std::all_of(name.begin(), name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9');
  });
}

bool isEmptyOrMissing(const fs::path& dir) {
  std::error_code error;
  // symlink_status does not follow links: a symbolic link counts as something that exists and is
  // no folder, so it is refused even when it points to an empty one. A folder whose content cannot
  // be read is refused as well.
  const auto status = fs::symlink_status(dir, error);
  return !fs::exists(status) || (fs::is_directory(status) && fs::is_empty(dir, error) && !error);
}

// Reads the options of `plugin new` and puts the folder into `dir`, which must come in empty: a
// filled `dir` is how a second folder argument is noticed. Nothing on disk is looked at or
// written.
Result<PluginProjectOptions> parseNew(const std::vector<std::string>& arguments,
                                      const PluginCommandContext& context, fs::path& dir) {
  std::optional<std::string> service;
  std::optional<std::string> identifier;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    if (argument == "--service" || argument == "--id") {
      if (i + 1 >= arguments.size()) {
        return Failure{2, argument + " needs a value"};
      }
      (argument == "--service" ? service : identifier) = arguments[++i];
    } else if (argument.starts_with("-") || !dir.empty()) {
      return Failure{2, "unknown argument " + argument};
    } else {
      dir = argument;
    }
  }
  if (dir.empty() || !service) {
    return Failure{2, "needs a folder and --service NAME"};
  }
  // A stem of "mavrel" would give the plugin's page module the name www/mavrel.js, the file
  // makeProject() fills with the page library.
  if (!isIdentifier(*service) || pluginStem(*service) == "mavrel") {
    return Failure{2, fmt::format("the service name \"{}\" is no identifier (letters, digits and "
                                  "_, not starting with a digit; not mavrel)",
                                  *service)};
  }
  if (builtInWith(context.plugins, *service, pluginClassName(*service))) {
    return Failure{2, fmt::format("{} is the name of a built-in plugin; choose another", *service)};
  }
  auto stem = pluginStem(*service);
  // Domain name labels take hyphens but not underscores: a stem my_port gives org.example.my-port.
  // An identifier given with --id is used as typed, and both go through the check below.
  std::replace(stem.begin(), stem.end(), '_', '-');
  const auto id = identifier.value_or("org.example." + stem);
  if (!isReverseDomainName(id)) {
    return Failure{2, fmt::format("the identifier \"{}\" is not a reverse-domain name", id)};
  }
  return PluginProjectOptions{*service, id, context.kitPrefix};
}

int makeProject(const std::vector<std::string>& arguments, const PluginCommandContext& context) {
  fs::path dir;
  auto parsed = parseNew(arguments, context, dir);
  if (const auto* failure = std::get_if<Failure>(&parsed)) {
    return fail("new", *failure);
  }
  // Checked after the arguments and before the first write, so the project's files cannot land
  // among someone's own.
  if (!isEmptyOrMissing(dir)) {
    return fail("new", {2, fmt::format("{} exists and is not an empty folder; nothing was written",
                                       dir.string())});
  }
  const auto& options = std::get<PluginProjectOptions>(parsed);
  std::error_code error;
  bool written = true;
  for (const auto& file : pluginProjectFiles(options)) {
    fs::create_directories((dir / file.path).parent_path(), error);
    // The && chain stops writing at the first failure, though the loop goes on. The `!error`
    // stands before the write so that a folder that could not be made is noticed first.
    written = written && !error && writeWholeFile(dir / file.path, file.text);
  }
  // The page library comes from the host and is not among the template's files; the project needs
  // its own copy because it is also run as an app by `mavrel test`.
  written = written && fs::copy_file(context.pageLibraryDir / "mavrel.js", dir / "www/mavrel.js",
                                     fs::copy_options::overwrite_existing, error);
  if (!written) {
    return fail("new", {1, fmt::format("cannot write the project in {}", dir.string())});
  }
  std::printf(
      "Made the plugin project %s (class %s) in %s.\n"
      "Build it:    cmake -S %s -B %s/build && cmake --build %s/build\n"
      "Test it:     mavrel test %s\n"
      "Add it:      mavrel plugin add APP %s\n",
      options.service.c_str(), pluginClassName(options.service).c_str(), dir.c_str(), dir.c_str(),
      dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
  return 0;
}

}  // namespace

// The subcommands, options and the default identifier are repeated here by hand, so a change in
// runPluginCommand() or parseNew() needs one in this text.
std::string pluginUsageText() {
  return R"(Usage: mavrel plugin new DIR --service NAME [--id ID]
       mavrel plugin add APP_DIR NAME|PLUGIN_DIR
       mavrel plugin remove APP_DIR NAME
       mavrel plugin list APP_DIR

  new     Write a plugin project in DIR (missing or empty): a plugin class NAMEPlugin serving
          the service NAME with the actions echo and echoLater (answered from a background
          thread), its page module www/name.js with types, and a test page. It builds with
          cmake -S DIR -B DIR/build && cmake --build DIR/build against this program's plugin
          kit, and is an app of its own for `mavrel test DIR`. ID names that app (default
          org.example.name).
  add     Add a plugin to an application: a built-in one by its feature name (see `mavrel
          plugins`), which adds its <feature> to config.xml and copies its page module and
          types into www/; or the plugin of a project folder, built first when its library is
          missing or older than its sources, whose library goes to APP_DIR/plugins/ and whose
          page module goes to www/. config.xml is edited in place; the rest of it stays as it
          was. Pages load the module themselves: add says which <script src> to write.
  remove  Take a feature out of config.xml again, with the files add brought that no other
          feature needs.
  list    Show the application's plugins: feature, class, built-in or its own (with its
          library), and version.
)";
}

// Picks the subcommand by its first word and returns the exit code of the whole command. Help that
// was asked for goes to stdout with 0; a call without words gets the same text on stderr with 2.
int runPluginCommand(const std::vector<std::string>& arguments,
                     const PluginCommandContext& context) {
  if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h") {
    std::fputs(pluginUsageText().c_str(), arguments.empty() ? stderr : stdout);
    return arguments.empty() ? 2 : 0;
  }
  // The subcommand's own name is dropped, so the counts checked in the functions below are those
  // of their arguments alone: two for add and remove, one for list.
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (arguments[0] == "new") {
    return makeProject(rest, context);
  }
  if (arguments[0] == "add") {
    return addPlugin(rest, context);
  }
  if (arguments[0] == "remove") {
    return removePlugin(rest, context);
  }
  if (arguments[0] == "list") {
    return listPlugins(rest, context);
  }
  return fail(arguments[0], {2, "is no plugin command (new, add, remove, list)"});
}

}  // namespace mavrel
