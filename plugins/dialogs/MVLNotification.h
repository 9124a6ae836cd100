#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/MVLPlugin.h"
#include "ports/Screens.h"

namespace mavrel {

/// Native alert, confirm and prompt dialogs, and the beep.
///
/// Dialogs show one at a time, in the order the page asked for them; each sends exactly one result,
/// when a button is chosen. A new page closes the dialogs of the old one and answers nothing.
/// Button labels must be text and at least one: a dialog without a button could never close and
/// would hold back every later one, so such a call fails at once instead.
class MVLNotification final : public MVLPlugin {
 public:
  /// Beeps asked beyond this play this many times.
  static constexpr int kMostBeeps = 10;

  explicit MVLNotification(WebView* webView);
  std::string_view className() const override { return "MVLNotification"; }
  void onReset() override;
  void dispose() override;

  /// Arguments: message, title, button label.
  void alert(const MVLInvokedUrlCommand& command);
  /// Arguments: message, title, button labels.
  void confirm(const MVLInvokedUrlCommand& command);
  /// Arguments: message, title, button labels, default text.
  void prompt(const MVLInvokedUrlCommand& command);
  /// Arguments: count, default 1.
  void beep(const MVLInvokedUrlCommand& command);

  /// Queues a dialog; its answer goes to `callbackId`.
  void showDialogWithMessage(DialogRequest request, std::string callbackId);

 private:
  struct PendingDialog {
    DialogRequest request;
    std::string callbackId;
  };

  void showNext();
  void dialogClosed(std::optional<DialogAnswer> answer);
  std::optional<std::filesystem::path> beepSound() const;

  std::deque<PendingDialog> _dialogs;
  std::unique_ptr<ShownScreen> _shown;
};

}  // namespace mavrel
