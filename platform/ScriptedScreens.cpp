/*
 * Stands in for real screens: what would be shown is written to the device log, and dialogs and
 * the scanner take their outcome from the platform's devices instead of a user. Both post that
 * outcome to the main run loop, so a caller on the main thread holds the screen object before a
 * callback runs. Destroying the object before that turn drops the callback. The browser screen
 * only logs that it was shown and closed.
 */
#include "platform/ScriptedScreens.h"

#include <fmt/format.h>

#include "platform/Devices.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"

namespace mavrel {
namespace {

// Bytes that are not valid UTF-8 are replaced, as the default error handler would make dump throw.
std::string jsonText(std::string_view text) {
  // JSON text keeps quotes and line breaks of the page inside one line; `oneLine` also escapes
  // the separators JSON leaves as they are (U+2028).
  return oneLine(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

class ScriptedDialog final : public ShownScreen {
 public:
  ScriptedDialog(const DialogRequest& request, Screens::DialogCompletion onClosed)
      : _alive(std::make_shared<bool>(true)) {
    // The work owns copies of the request and the callback, and its only tie to the dialog is the
    // weak reference. onClosed may therefore destroy the dialog while it runs.
    RunLoop::main().post([alive = std::weak_ptr(_alive), request, onClosed = std::move(onClosed)] {
      if (alive.expired()) {
        return;
      }
      const auto entry = currentPlatform().devices().answer("dialog");
      // An entry that does not fit the request counts as no answer, and the dialog still closes,
      // so the caller is not left waiting.
      auto answer = entry ? scriptedDialogAnswer(request, *entry) : std::nullopt;
      if (answer) {
        logDevice(fmt::format("dialog answered: button {}{}", answer->button,
                              answer->text ? " text " + jsonText(*answer->text) : ""));
      } else {
        logDevice("dialog closed without an answer");
      }
      onClosed(std::move(answer));
    });
  }

 private:
  // The value is never read. This is the only strong reference, so it ends with the dialog and the
  // posted work can tell.
  std::shared_ptr<bool> _alive;
};

class ScriptedBrowserScreen final : public BrowserScreen {
 public:
  ~ScriptedBrowserScreen() override { logDevice("browser closed"); }

  void setLocationBarVisible(bool) override {}
  void setToolbar(bool, bool) override {}
  void setCloseButtonTitle(std::optional<std::string>) override {}
  void setAddress(std::string_view) override {}
  void setSpinning(bool) override {}
  void setHistoryButtons(bool, bool) override {}
  void present() override { logDevice("browser shown"); }
};

class ScriptedScannerScreen final : public ScannerScreen {
 public:
  ScriptedScannerScreen() {
    logDevice("scanner shown");
    // `this` is used only after the weak reference shows that the screen still exists. The
    // handlers are read on that later turn, which lets the owner set them after construction.
    RunLoop::main().post([alive = std::weak_ptr(_alive), this] {
      if (alive.expired()) {
        return;
      }
      // A copy runs, as the owner may take the screen, and the handler with it, away from inside.
      auto handler = scansFor(currentPlatform().devices().answer("scanner")) ? onShown : onCancel;
      if (handler) {
        handler();
      }
    });
  }
  ~ScriptedScannerScreen() override { logDevice("scanner closed"); }

  void showFrame(const CameraFrame&) override {}

 private:
  // Initialised before the constructor body runs, so the weak reference taken there is already
  // valid.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace

// Only a literal true counts as a scan: no entry, {"scan": 1} and {"scan": "true"} all end in a
// cancel.
bool scansFor(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object()) {
    return false;
  }
  const auto scan = answer->find("scan");
  return scan != answer->end() && scan->is_boolean() && scan->get<bool>();
}

std::string describeDialog(const DialogRequest& request) {
  Json buttons = Json::array();
  for (const auto& label : request.buttons) {
    buttons.push_back(label);
  }
  // The buttons are written as one JSON array, so a label that contains spaces or commas stays
  // distinct from its neighbours.
  return fmt::format("{} title {} message {} buttons {}{}", request.kind, jsonText(request.title),
                     jsonText(request.message),
                     oneLine(buttons.dump(-1, ' ', false, Json::error_handler_t::replace)),
                     request.hasTextField() ? " text " + jsonText(request.defaultText) : "");
}

std::string describeStatusBar(const StatusBarAppearance& appearance) {
  // The mask keeps the low 24 bits of the colour, so 0xff336699 would be logged as #336699.
  return fmt::format("{} {} background {} {}", appearance.visible ? "visible" : "hidden",
                     appearance.overlaysWebView ? "overlay" : "strip",
                     appearance.backgroundColor
                         ? fmt::format("#{:06x}", *appearance.backgroundColor & 0xffffff)
                         : std::string("none"),
                     appearance.lightContent ? "light" : "dark");
}

std::optional<DialogAnswer> scriptedDialogAnswer(const DialogRequest& request, const Json& answer) {
  // On a value that is not an object, find gives end(), so such an entry is no answer either.
  const auto button = answer.find("button");
  if (button == answer.end() || !button->is_number_integer()) {
    return std::nullopt;
  }
  // Buttons count from 1: with two of them, 1 and 2 pass while 0 and 3 do not. The range is
  // checked on 64 bits, before the cast to int could cut a large number down to a valid one.
  const auto number = button->get<std::int64_t>();
  if (number < 1 || number > static_cast<std::int64_t>(request.buttons.size())) {
    return std::nullopt;
  }
  DialogAnswer chosen{static_cast<int>(number), std::nullopt};
  if (request.hasTextField()) {
    const auto text = answer.find("text");
    // A missing or non-string text acts like a user who leaves the default text as it is.
    chosen.text =
        text != answer.end() && text->is_string() ? text->get<std::string>() : request.defaultText;
  }
  return chosen;
}

std::unique_ptr<ShownScreen> ScriptedScreens::showDialog(const DialogRequest& request,
                                                         DialogCompletion onClosed) {
  // Logged before the dialog exists, so this line precedes the one about its answer.
  logDevice("dialog shown: " + describeDialog(request));
  return std::make_unique<ScriptedDialog>(request, std::move(onClosed));
}

void ScriptedScreens::beep(const std::optional<std::filesystem::path>&, int count) {
  logDevice(fmt::format("beep {}", count));
}

void ScriptedScreens::vibrate(std::chrono::milliseconds duration) {
  logDevice(fmt::format("vibration {} ms", duration.count()));
}

void ScriptedScreens::showSplash(const SplashRequest& request) {
  // The flag pairs the log lines: showing twice logs once, and hiding logs only after a show.
  if (_splashVisible) {
    return;
  }
  _splashVisible = true;
  logDevice(fmt::format("splash screen shown: {}{}",
                        request.image ? jsonText(request.image->filename().string()) : "no picture",
                        request.spinner ? " spinner " + request.spinnerStyle : ""));
}

void ScriptedScreens::hideSplash(std::chrono::milliseconds fade) {
  if (!_splashVisible) {
    return;
  }
  _splashVisible = false;
  logDevice(fmt::format("splash screen hidden (fade {} ms)", fade.count()));
}

void ScriptedScreens::setStatusBar(const StatusBarAppearance& appearance) {
  _statusBar = appearance;
  logDevice("status bar: " + describeStatusBar(appearance));
}

std::unique_ptr<BrowserScreen> ScriptedScreens::createBrowserScreen(WebView&) {
  return std::make_unique<ScriptedBrowserScreen>();
}

std::unique_ptr<ScannerScreen> ScriptedScreens::showScanner() {
  return std::make_unique<ScriptedScannerScreen>();
}

}  // namespace mavrel
