#pragma once

#include "app/commands/DevCommand.h"

namespace mavrel {

/// Runs an application as `mavrel dev` does: in WebKitGTK (a window or headless), reloading the
/// page when www/ changes and the host side when config.xml does, until the window closes, the
/// page closes it, Ctrl-C or the time limit; the exit code.
int runDev(const DevOptions& options);

}  // namespace mavrel
