/*
 * Shows the page's dialogs one at a time and plays its beeps. Each dialog action checks its
 * arguments, answers bad ones with an error at once, and queues the rest as a request with its
 * callback id. showNext puts the front request on screen and dialogClosed answers it, removes it
 * and moves on, so the front of the queue is the dialog being shown for as long as `_shown` is
 * set. A page reset empties both together.
 */
#include "plugins/dialogs/MVLNotification.h"

#include <algorithm>
#include <cmath>

#include "base/Log.h"
#include "core/JsonHelpers.h"
#include "ports/Screens.h"

namespace mavrel {
namespace {

/// A dialog's text from an argument: text as is, a number or other value as its JSON text.
std::string textOf(const Json& value) {
  if (value.is_null()) {
    return {};
  }
  return value.is_string() ? value.get<std::string>() : compactJSONText(value);
}

/// Button labels from a list of text, or from one text; none when they are anything else.
std::optional<std::vector<std::string>> labelsOf(const Json& value) {
  if (value.is_string()) {
    return std::vector<std::string>{value.get<std::string>()};
  }
  if (!value.is_array() || value.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> labels;
  // One label that is not text spoils the whole list: ["OK", 3] gives none instead of a dialog
  // with a button missing, which would shift the button numbers.
  for (const auto& label : value) {
    if (!label.is_string()) {
      return std::nullopt;
    }
    labels.push_back(label.get<std::string>());
  }
  return labels;
}

void sendError(const MVLPlugin& plugin, const MVLInvokedUrlCommand& command,
               std::string_view message) {
  plugin.sendPluginResult(
      MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::Error, message),
      command.callbackIdText());
}

// Closed without an answer, the call ends with no result: a callback hears nothing, and the page
// module's Promise rejects as cancelled instead of waiting for ever.
MVLPluginResult resultOf(const DialogRequest& request, const std::optional<DialogAnswer>& answer) {
  if (!answer) {
    return MVLPluginResult::resultWithStatus(MVLCommandStatus::NoResult);
  }
  // The shape of the answer follows the request: a prompt gets {"buttonIndex": 1, "input1":
  // "text"}, with null when there is no text, while an alert or confirm gets just the button
  // number.
  if (request.hasTextField()) {
    return MVLPluginResult::resultWithStatusMessageAsDictionary(
        MVLCommandStatus::OK, Json{{"buttonIndex", answer->button},
                                   {"input1", answer->text ? Json(*answer->text) : Json(nullptr)}});
  }
  return MVLPluginResult::resultWithStatusMessageAsInt(MVLCommandStatus::OK, answer->button);
}

}  // namespace

MVLNotification::MVLNotification(WebView* webView) : MVLPlugin(webView) {
  addAction("alert", &MVLNotification::alert);
  addAction("confirm", &MVLNotification::confirm);
  addAction("prompt", &MVLNotification::prompt);
  addAction("beep", &MVLNotification::beep);
}

void MVLNotification::alert(const MVLInvokedUrlCommand& command) {
  // An alert takes a single text here, not a list, so ["OK"] is refused.
  const Json label = command.argumentAtIndex(2, "OK");
  if (!label.is_string()) {
    sendError(*this, command, "The button label must be text.");
    return;
  }
  showDialogWithMessage({"alert",
                         textOf(command.argumentAtIndex(1, "Alert")),
                         textOf(command.argumentAtIndex(0)),
                         {label.get<std::string>()},
                         {}},
                        command.callbackIdText());
}

void MVLNotification::confirm(const MVLInvokedUrlCommand& command) {
  auto labels = labelsOf(command.argumentAtIndex(2, Json::array({"OK", "Cancel"})));
  if (!labels) {
    sendError(*this, command, "The button labels must be a list of one or more texts.");
    return;
  }
  showDialogWithMessage({"confirm",
                         textOf(command.argumentAtIndex(1, "Confirm")),
                         textOf(command.argumentAtIndex(0)),
                         std::move(*labels),
                         {}},
                        command.callbackIdText());
}

void MVLNotification::prompt(const MVLInvokedUrlCommand& command) {
  auto labels = labelsOf(command.argumentAtIndex(2, Json::array({"OK", "Cancel"})));
  if (!labels) {
    sendError(*this, command, "The button labels must be a list of one or more texts.");
    return;
  }
  const Json defaultText = command.argumentAtIndex(3, "");
  if (!defaultText.is_string()) {
    sendError(*this, command, "The default text must be text.");
    return;
  }
  showDialogWithMessage(
      {"prompt", textOf(command.argumentAtIndex(1, "Prompt")), textOf(command.argumentAtIndex(0)),
       std::move(*labels), defaultText.get<std::string>()},
      command.callbackIdText());
}

void MVLNotification::showDialogWithMessage(DialogRequest request, std::string callbackId) {
  _dialogs.push_back({std::move(request), std::move(callbackId)});
  showNext();
}

void MVLNotification::showNext() {
  const auto delegate = commandDelegate();
  // Does nothing while a dialog is up, so it can be called after each change to the queue;
  // dialogClosed calls it again for those still waiting.
  if (_shown || _dialogs.empty() || !delegate) {
    return;
  }
  // The handle is ours: once it goes, the screen never calls back.
  _shown = delegate->screens().showDialog(
      _dialogs.front().request,
      [this](std::optional<DialogAnswer> answer) { dialogClosed(std::move(answer)); });
}

void MVLNotification::dialogClosed(std::optional<DialogAnswer> answer) {
  // The entry is moved out first because its request and callback id are needed after it leaves
  // the queue. `_shown` must be cleared before showNext, which would otherwise return at once and
  // leave the remaining dialogs waiting.
  const PendingDialog closed = std::move(_dialogs.front());
  _dialogs.pop_front();
  _shown.reset();
  sendPluginResult(resultOf(closed.request, answer), closed.callbackId);
  showNext();
}

void MVLNotification::onReset() {
  // The new page never asked for these: they close unanswered.
  _dialogs.clear();
  // Dropping the handle also keeps dialogClosed from being called with the queue already empty.
  _shown.reset();
}

void MVLNotification::dispose() {
  onReset();
  MVLPlugin::dispose();
}

void MVLNotification::beep(const MVLInvokedUrlCommand& command) {
  const Json count = command.argumentAtIndex(0, 1);
  double asked = count.is_number() ? count.get<double>() : 1;
  // An infinite or undefined count cannot be converted to an int, so it counts as one beep, like
  // an argument that is not a number.
  if (!std::isfinite(asked)) {
    asked = 1;
  }
  if (asked > kMostBeeps) {
    logf("Beep: {} beeps asked, {} played.", compactJSONText(count), kMostBeeps);
  }
  // Clamped before the cast so that a huge count cannot overflow the int. 0 and -3 play once, 2.9
  // plays twice, and anything above kMostBeeps plays kMostBeeps times.
  const int times = static_cast<int>(std::clamp(asked, 1.0, static_cast<double>(kMostBeeps)));
  if (const auto delegate = commandDelegate()) {
    delegate->screens().beep(beepSound(), times);
  }
}

// None when there is no package root or the package has no such file; the screens then get no
// sound path to play.
std::optional<std::filesystem::path> MVLNotification::beepSound() const {
  const auto delegate = commandDelegate();
  const auto root = delegate ? delegate->packageRoot() : std::nullopt;
  if (!root) {
    return std::nullopt;
  }
  auto sound = *root / "MVLNotification.bundle" / "beep.wav";
  std::error_code error;
  // The overload with an error code reports a missing or unreadable path as false instead of
  // throwing.
  if (!std::filesystem::is_regular_file(sound, error)) {
    return std::nullopt;
  }
  return sound;
}

}  // namespace mavrel
