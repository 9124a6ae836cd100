#include "plugins/console/MVLLogger.h"

#include "base/Log.h"
#include "core/JsonHelpers.h"

namespace mavrel {
namespace {

// A page's message stays one line of its own: it must not pass for the host's lines or reach
// the terminal as escape sequences.
std::string text(const Json& value) {
  return oneLine(value.is_string() ? value.get<std::string>() : compactJSONText(value));
}

}  // namespace

MVLLogger::MVLLogger(WebView* webView) : MVLPlugin(webView) {
  addAction("logLevel", &MVLLogger::logLevel);
}

void MVLLogger::logLevel(const MVLInvokedUrlCommand& command) {
  const Json level = command.argumentAtIndex(0);
  const Json message = command.argumentAtIndex(1, "");
  if (level == "LOG") {
    log(text(message));
  } else {
    logf("{}: {}", text(level), text(message));
  }
}

}  // namespace mavrel
