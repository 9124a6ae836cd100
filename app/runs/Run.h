#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/CommandLine.h"
#include "app/commands/TestCommand.h"

namespace mavrel {

class MVLViewController;

/// Exit code of a run that reached its time limit.
inline constexpr int kTimeoutExitCode = 124;

/// What a run that drives the page itself (`mavrel test`) adds to a run of the real engine.
struct RunHooks {
  /// Called with the host controller before it loads its page (to choose another page).
  std::function<void(MVLViewController& controller)> prepare;
  /// Each load of a page of the top frame has finished.
  std::function<void()> onPageLoaded;
  /// The page's "deviceready" has fired.
  std::function<void()> onDeviceReady;
  /// The page asked to close its window; without a hook the run ends with exit code 0.
  std::function<void()> onCloseRequested;
  /// The run reached its time limit; answers the exit code (default 124).
  std::function<int()> onTimeout;
  /// Set by the run while it lasts: ends it with an exit code.
  std::function<void(int exitCode)> end;
  /// The page's uncaught errors are also shown over the page, in the window.
  bool showPageErrors = false;
  /// Set by the run while it lasts: evaluates a script in the page.
  std::function<void(std::string_view script, std::function<void(std::string)> answer)> evaluate;
};

/// Runs an application in the project's own JavaScriptCore page environment until the page
/// closes its window or the time is up.
int runInJavaScriptCore(const RunOptions& options);
/// Runs an application in WebKitGTK, in a window or, when headless, on a virtual display.
int runWindowed(const RunOptions& options, RunHooks* hooks = nullptr);
/// Runs an application's test page (`mavrel test`); the exit code.
int runTests(const TestOptions& options);
}  // namespace mavrel
