#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scripted/Devices.h"

namespace mavrel {

/// The engine that runs the page.
enum class Engine {
  /// WebKitGTK, the engine of every window; in a headless run, on a display of its own.
  WebKit,
  /// The project's own bare JavaScriptCore page environment: fast, no display, a partial DOM.
  JavaScriptCore,
};

struct RunOptions {
  std::filesystem::path appDir;
  /// No window on the user's display: the page runs on a virtual display the run starts.
  bool headless = false;
  Engine engine = Engine::WebKit;
  std::chrono::seconds timeout{30};
  std::optional<std::string> openURL;
  std::optional<std::filesystem::path> screenshot;
  /// After the picture the run goes on until the page closes its window or the time is up.
  bool keepRunning = false;
  bool inspector = false;
  std::optional<std::filesystem::path> devices;
  /// The folder holding every folder the app writes (`--data`); the user's own folders without.
  std::optional<std::filesystem::path> dataDir;
  /// The devices file, read before the run starts.
  std::shared_ptr<const DevicesFile> devicesFile;
};

/// What the command line asks for: a run, help text to print, or an error message.
struct HelpRequest {
  std::string text;
};
struct UsageError {
  std::string message;
};
using RunRequest = std::variant<RunOptions, HelpRequest, UsageError>;

std::string usageText();
/// How long a run may take: `--timeout` in milliseconds, or `milliseconds::max()` (no limit) for
/// 0 and for values too large to count.
std::chrono::milliseconds runTimeLimit(std::chrono::seconds timeout);
/// A `--timeout` value: whole seconds, 0 or more (values too large to count are the longest);
/// none when it is not one.
std::optional<std::chrono::seconds> timeoutSeconds(const std::optional<std::string>& text);
/// Reads and checks the devices file a run names, before anything starts; false, after saying why
/// on standard error, when it does not parse.
bool loadDevicesFile(const std::optional<std::filesystem::path>& file,
                     std::shared_ptr<const DevicesFile>& loaded);
/// Parses the arguments after "run".
RunRequest parseRunArguments(const std::vector<std::string>& arguments,
                             const std::filesystem::path& defaultAppDir);

}  // namespace mavrel
