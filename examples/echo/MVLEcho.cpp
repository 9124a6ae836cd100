/*
 * Sends a command's arguments back to its callback id in several result forms. The constructor
 * binds action names to methods, and the single-value answers go through `echoResult`, which
 * differ only in status and thread. `count` alone answers one command repeatedly.
 */
#include "examples/echo/MVLEcho.h"

#include <algorithm>

namespace mavrel {
namespace {

// Binary values need the ArrayBuffer form; everything else is passed on as JSON.
MVLPluginResult echoResult(MVLCommandStatus status, const Json& value) {
  if (value.is_binary()) {
    return MVLPluginResult::resultWithStatusMessageAsArrayBuffer(status, value.get_binary());
  }
  return MVLPluginResult(status, value);
}

}  // namespace

MVLEcho::MVLEcho(WebView* webView) : MVLPlugin(webView) {
  addAction("echo", &MVLEcho::echo);
  addAction("echoAsync", &MVLEcho::echoAsync);
  addAction("echoMultiPart", &MVLEcho::echoMultiPart);
  addAction("fail", &MVLEcho::fail);
  addAction("count", &MVLEcho::count);
}

void MVLEcho::echo(const MVLInvokedUrlCommand& command) {
  sendPluginResult(echoResult(MVLCommandStatus::OK, command.argumentAtIndex(0)),
                   command.callbackIdText());
}

void MVLEcho::echoAsync(const MVLInvokedUrlCommand& command) {
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  // The task outlives this call, so it captures the delegate, the argument and the callback id by
  // value and uses neither `this` nor `command`.
  delegate->runInBackground(
      [delegate, value = command.argumentAtIndex(0), callbackId = command.callbackIdText()] {
        delegate->sendPluginResult(echoResult(MVLCommandStatus::OK, value), callbackId);
      });
}

void MVLEcho::echoMultiPart(const MVLInvokedUrlCommand& command) {
  sendPluginResult(MVLPluginResult::resultWithStatusMessageAsMultipart(MVLCommandStatus::OK,
                                                                       command.arguments()),
                   command.callbackIdText());
}

void MVLEcho::fail(const MVLInvokedUrlCommand& command) {
  sendPluginResult(echoResult(MVLCommandStatus::Error, command.argumentAtIndex(0)),
                   command.callbackIdText());
}

void MVLEcho::count(const MVLInvokedUrlCommand& command) {
  constexpr std::int64_t kMaxCount = 1000;
  // The clamp bounds the number of replies and keeps the cast to int below lossless: 5000 becomes
  // 1000, and -5 becomes 0, which sends nothing.
  const auto total = std::clamp<std::int64_t>(
      command.argumentAtIndex(0, 0, ArgumentType::Number).get<std::int64_t>(), 0, kMaxCount);
  for (std::int64_t i = 1; i <= total; ++i) {
    auto result =
        MVLPluginResult::resultWithStatusMessageAsInt(MVLCommandStatus::OK, static_cast<int>(i));
    // Only the last result releases the callback; for a total of 3 the flags are true, true,
    // false.
    result.setKeepCallbackAsBool(i < total);
    sendPluginResult(result, command.callbackIdText());
  }
}

}  // namespace mavrel
