/*
 * Turns the arguments after "test" into options, a help request or a usage error, without looking
 * at the disk. The first problem or help option met ends the parsing.
 */
#include "app/commands/TestCommand.h"

namespace mavrel {

TestRequest parseTestArguments(const std::vector<std::string>& arguments) {
  TestOptions options;
  std::optional<std::filesystem::path> appDir;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Takes the next argument, whatever it looks like, and moves the loop's index past it, so the
    // 30 of "--timeout 30" is not read as the application folder. Call it once per option.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= arguments.size()) {
        return std::nullopt;
      }
      return arguments[++i];
    };
    if (argument == "-h" || argument == "--help") {
      return HelpRequest{usageText()};
    }
    if (argument == "--tap") {
      options.tap = true;
    } else if (argument == "--timeout") {
      // A missing value goes in as nullopt, so it and an unusable number end in the same error.
      const auto seconds = timeoutSeconds(value());
      if (!seconds) {
        return UsageError{"--timeout needs a number of seconds (0 or more)"};
      }
      options.timeout = *seconds;
    } else if (argument == "--devices" || argument == "--junit") {
      const auto file = value();
      if (!file || file->empty()) {
        return UsageError{argument + " needs a file name"};
      }
      (argument == "--devices" ? options.devices : options.junit) = *file;
    } else if (argument == "--data") {
      const auto folder = value();
      if (!folder || folder->empty()) {
        return UsageError{"--data needs a folder"};
      }
      options.dataDir = *folder;
    } else if (argument.starts_with("-")) {
      return UsageError{"unknown option " + argument};
    } else if (!appDir) {
      appDir = argument;
    } else {
      return UsageError{"only one application folder can be tested"};
    }
  }
  // Checked after the loop because the folder may stand before, between or after the options.
  if (!appDir) {
    return UsageError{"test needs an application folder"};
  }
  options.appDir = *appDir;
  return options;
}

}  // namespace mavrel
