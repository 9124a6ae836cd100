/*
 * Turns the first argument into a command and the command's result into the exit code of the
 * process. The `run`, `dev` and `test` commands take the same path: parse the arguments into help,
 * a usage error or options, check the application folder, register the plugins, then hand the
 * options to a run. The other commands get the remaining arguments and whatever they need of the
 * host, such as plugin descriptions or folders derived from the program's own path. A mistaken
 * command line gives 2, and a FatalError, which main catches for all commands, gives 1.
 */
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Plugins.h"
#include "app/commands/CheckCommand.h"
#include "app/commands/ContactsCommand.h"
#include "app/commands/CreateCommand.h"
#include "app/commands/DevCommand.h"
#include "app/commands/ImageCommand.h"
#include "app/commands/PackageCommand.h"
#include "app/commands/PluginCommand.h"
#include "app/commands/PluginsCommand.h"
#include "app/commands/TestCommand.h"
#include "app/runs/DevRun.h"
#include "app/runs/Run.h"
#include "base/FatalError.h"
#include "base/Log.h"
#include "base/Version.h"
#include "core/AppPlugins.h"

namespace {

// Flushes after every line, so a reader at the other end of a pipe sees it at once. The view need
// not end in a zero byte, hence fwrite with a length.
void printToStandardOutput(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

/// The exit code of a command line that asked for help or was mistaken; none for one to run.
template <typename Request>
std::optional<int> answerHelpOrUsageError(const Request& request) {
  using namespace mavrel;
  // Help that was asked for is a result, so it goes to standard output with 0; a mistake goes to
  // standard error with 2.
  if (const auto* help = std::get_if<HelpRequest>(&request)) {
    std::fputs(help->text.c_str(), stdout);
    return 0;
  }
  if (const auto* error = std::get_if<UsageError>(&request)) {
    std::fprintf(stderr, "mavrel: %s\nTry 'mavrel --help'.\n", error->message.c_str());
    return 2;
  }
  // The callers take this as proof that the request holds options, and call std::get without a
  // check of their own.
  return std::nullopt;
}

bool isApplicationFolder(const std::filesystem::path& appDir) {
  // The error code keeps is_directory from throwing: main catches only FatalError, so a
  // filesystem_error would end the process without the message below.
  std::error_code ignored;
  if (std::filesystem::is_directory(appDir, ignored)) {
    return true;
  }
  std::fprintf(stderr, "mavrel: no application folder at %s\n", appDir.c_str());
  return false;
}

/// The host's plugin classes, then the app's own libraries, which may not replace them.
void registerPlugins(const std::filesystem::path& appDir) {
  mavrel::registerPluginClasses();
  mavrel::registerExamplePluginClasses();
  mavrel::loadAppPlugins(appDir);
}

int test(const std::vector<std::string>& arguments) {
  using namespace mavrel;
  const auto request = parseTestArguments(arguments);
  if (const auto code = answerHelpOrUsageError(request)) {
    return *code;
  }
  const auto& options = std::get<TestOptions>(request);
  if (!isApplicationFolder(options.appDir)) {
    return 2;
  }
  // No log sink is set here, unlike in run and dev: runTests installs its own, which picks the
  // page's reports out of the log lines. It loads the devices file too.
  registerPlugins(options.appDir);
  return runTests(options);
}

int run(const std::vector<std::string>& arguments) {
  using namespace mavrel;
  const auto request = parseRunArguments(arguments, MAVREL_DEMO_APP_DIR);
  if (const auto code = answerHelpOrUsageError(request)) {
    return *code;
  }
  // A copy that can be changed, since loadDevicesFile fills in devicesFile, which the run reads
  // later.
  auto options = std::get<RunOptions>(request);
  if (!isApplicationFolder(options.appDir)) {
    return 2;
  }
  if (!loadDevicesFile(options.devices, options.devicesFile)) {
    return 2;
  }
  // Set before the plugins are registered, so that lines logged while they load reach standard
  // output as well.
  setLogSink(printToStandardOutput);
  registerPlugins(options.appDir);
  return options.engine == Engine::JavaScriptCore ? runInJavaScriptCore(options)
                                                  : runWindowed(options);
}

int dev(const std::vector<std::string>& arguments) {
  using namespace mavrel;
  const auto request = parseDevArguments(arguments);
  if (const auto code = answerHelpOrUsageError(request)) {
    return *code;
  }
  auto options = std::get<DevOptions>(request);
  if (!isApplicationFolder(options.run.appDir)) {
    return 2;
  }
  if (!loadDevicesFile(options.run.devices, options.run.devicesFile)) {
    return 2;
  }
  if (options.devURL) {
    // Checked before any window opens, so a mistyped port is one clear line.
    constexpr std::chrono::seconds kServerTimeout{2};
    // A value here is the reason the server could not be reached; none means it answered within
    // the two seconds.
    if (const auto problem = developmentServerProblem(*options.devURL, kServerTimeout)) {
      std::fprintf(stderr, "mavrel: no development server answers at %s: %s\n",
                   options.devURL->absoluteString().c_str(), problem->c_str());
      return kDevServerExitCode;
    }
  }
  setLogSink(printToStandardOutput);
  registerPlugins(options.run.appDir);
  return runDev(options);
}

/// The page library's folder: beside an installed program (<prefix>/share/mavrel/js), or the
/// source tree's for a program run from its build folder.
std::filesystem::path pageLibraryDir() {
  std::error_code ignored;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ignored);
  const auto installed = program.parent_path().parent_path() / "share/mavrel/js";
  // With an unreadable link `program` is empty and `installed` is just the relative
  // share/mavrel/js, which would be looked up in the working directory; the first test prevents
  // that. For /usr/bin/mavrel the folder is /usr/share/mavrel/js.
  if (!program.empty() && std::filesystem::is_regular_file(installed / "mavrel.js", ignored)) {
    return installed;
  }
  return MAVREL_PAGE_LIBRARY_DIR;
}

/// The folder above the program's own (<prefix> of <prefix>/bin/mavrel, or the build folder of
/// build/app/mavrel), where its plugin kit's CMake package is (lib/cmake/Mavrel).
std::filesystem::path programPrefix() {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path().parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // The test for an empty list comes first, as it guards every arguments[0] below.
  if (arguments.empty() || arguments[0] == "help" || arguments[0] == "-h" ||
      arguments[0] == "--help") {
    std::fputs(mavrel::usageText().c_str(), stdout);
    // Without a command the same text is printed, but 2 tells a calling script that nothing was
    // run.
    return arguments.empty() ? 2 : 0;
  }
  try {
    if (arguments[0] == "run") {
      return run({arguments.begin() + 1, arguments.end()});
    }
    if (arguments[0] == "dev") {
      return dev({arguments.begin() + 1, arguments.end()});
    }
    if (arguments[0] == "test") {
      return test({arguments.begin() + 1, arguments.end()});
    }
    if (arguments[0] == "create") {
      return mavrel::runCreateCommand({arguments.begin() + 1, arguments.end()}, pageLibraryDir());
    }
    if (arguments[0] == "plugins") {
      // This path does not go through registerPlugins: the command works from the host's
      // descriptions, and no application's libraries are loaded here.
      return mavrel::runPluginsCommand({arguments.begin() + 1, arguments.end()},
                                       mavrel::pluginDescriptions());
    }
    if (arguments[0] == "plugin") {
      return mavrel::runPluginCommand({arguments.begin() + 1, arguments.end()},
                                      {mavrel::pluginDescriptions(), mavrel::kMavrelVersion,
                                       pageLibraryDir(), programPrefix()});
    }
    if (arguments[0] == "check") {
      return mavrel::runCheckCommand({arguments.begin() + 1, arguments.end()},
                                     mavrel::pluginDescriptions(), mavrel::kMavrelVersion);
    }
    if (arguments[0] == "package") {
      return mavrel::runPackageCommand({arguments.begin() + 1, arguments.end()});
    }
    if (arguments[0] == "contacts") {
      return mavrel::runContactsCommand({arguments.begin() + 1, arguments.end()});
    }
    if (arguments[0] == "image") {
      // Takes the raw arguments after the program and the command: for `mavrel image a b`, argc is
      // 4, so it gets 2 arguments starting at `a`.
      return mavrel::runImageCommand(argc - 2, argv + 2);
    }
    std::fprintf(stderr, "mavrel: unknown command '%s'\nTry 'mavrel --help'.\n",
                 arguments[0].c_str());
    return 2;
  } catch (const mavrel::FatalError& error) {
    // Pushes out buffered output first, so the error comes after it when both streams share a
    // terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
