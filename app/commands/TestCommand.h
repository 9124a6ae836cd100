#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/CommandLine.h"

namespace mavrel {

/// The config.xml preference naming the test page (in www/), and its default.
inline constexpr const char* kTestPagePreference = "TestPage";
inline constexpr const char* kDefaultTestPage = "test.html";

struct TestOptions {
  std::filesystem::path appDir;
  std::optional<std::filesystem::path> devices;
  std::optional<std::filesystem::path> junit;
  /// The app's folders for the run (`--data`); without it, fresh ones removed after the run.
  std::optional<std::filesystem::path> dataDir;
  /// TAP on standard output instead of the result lines; page and host lines go to standard
  /// error.
  bool tap = false;
  std::chrono::seconds timeout{120};
};

using TestRequest = std::variant<TestOptions, HelpRequest, UsageError>;

/// Parses the arguments after "test".
TestRequest parseTestArguments(const std::vector<std::string>& arguments);

}  // namespace mavrel
