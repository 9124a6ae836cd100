#pragma once

#include "app/CommandLine.h"

namespace mavrel {

/// Exit code of a run that reached its time limit.
inline constexpr int kTimeoutExitCode = 124;

/// Runs an application in the headless engine until the page closes its window or the time is up.
int runHeadless(const RunOptions& options);
/// Runs an application in a window.
int runWindowed(const RunOptions& options);
/// Makes every plugin class of this program known by its class name.
void registerPluginClasses();
/// Adds the example plugins of the demo program; the shipped program has none.
void registerExamplePluginClasses();

}  // namespace mavrel
