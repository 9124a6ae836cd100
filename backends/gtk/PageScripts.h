#pragma once

#include <string>
#include <string_view>

namespace mavrel {

/// Forwards console lines of a frame to the "mavrelConsole" handler as the level's digit (0 log,
/// 1 info, 2 warn, 3 error, 4 debug) followed by the text, and its uncaught errors and unhandled
/// rejections to "mavrelError" as JSON (kind, message, file, line, column, stack).
std::string_view consoleScript();
/// Injected into the top frame only: tags the page's messages with the view's secret, runs the
/// scripts that come back in replies, and reports "deviceready" and `window.close()`.
std::string topFrameScript(std::string_view secret);
/// One script that runs several and answers the JSON list of their answer texts; an entry is
/// null when the page refused `eval`.
std::string combinedScript(const std::string& scriptsJson);

}  // namespace mavrel
