/*
 * Plays the part of a person at the application's screens: answers come from the devices file, and
 * what happens is written as device log lines. A screen that needs an answer registers with
 * `whenAnswering` and takes its entry with `answer` only when called back. Its owner may destroy
 * it before that, or from inside a handler it calls, so the callbacks hold a weak reference to
 * `_alive` and check it before they go on. The recorder and video screens leave the button presses
 * to driver objects and report back to them when recording starts or ends, which decides the next
 * press.
 */
#include "scripted/ScriptedScreens.h"

#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/Json.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "scripted/Devices.h"

namespace mavrel {
namespace {

std::string quotedText(std::string_view text) {
  // JSON text keeps quotes and line breaks of the page inside one line; `oneLine` also escapes
  // the separators JSON leaves as they are (U+2028).
  return oneLine(jsonText(Json(std::string(text))));
}

// Calls `onClosed` once, with or without an answer. Destroying the dialog before its turn comes
// means the handler is not called at all.
class ScriptedDialog final : public ShownScreen {
 public:
  ScriptedDialog(Devices& devices, const DialogRequest& request, Screens::DialogCompletion onClosed)
      : _alive(std::make_shared<bool>(true)) {
    // The callback can outlive the dialog, so it holds its own copy of the request and the
    // handler, and no pointer to the dialog.
    devices.whenAnswering(
        [&devices, alive = std::weak_ptr(_alive), request, onClosed = std::move(onClosed)] {
          // Checked before an answer is taken, so a dialog closed early leaves its entry to the
          // next one.
          if (alive.expired()) {
            return;
          }
          const auto entry = devices.answer("dialog");
          // A missing entry and an entry that fits no button end the same way: the handler gets an
          // empty answer.
          auto answer = entry ? scriptedDialogAnswer(request, *entry) : std::nullopt;
          if (answer) {
            logDevice(fmt::format("dialog answered: button {}{}", answer->button,
                                  answer->text ? " text " + quotedText(*answer->text) : ""));
          } else {
            logDevice("dialog closed without an answer");
          }
          // Comes last, as the owner may destroy the dialog from inside the handler.
          onClosed(std::move(answer));
        });
  }

 private:
  std::shared_ptr<bool> _alive;
};

// The setters have nothing to draw and do nothing. The closing line comes from the destructor, so
// it is written even for a browser that was never presented.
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

class ScriptedRecorderScreen final : public AudioRecorderScreen {
 public:
  // The driver only keeps the reference to this half-built screen; it reads the button handlers
  // later, when an answer is due.
  explicit ScriptedRecorderScreen(Devices& devices) : _driver(devices, *this) {}

  // Closes the circle: the driver presses the record button, the owner reports the new state here,
  // and the driver decides from it when to press Done.
  void setRecording(bool recording) override { _driver.recordingChanged(recording); }
  void setTimerText(std::string_view) override {}
  void setLevel(double) override {}
  void setButtonsEnabled(bool, bool) override {}
  void announce(std::string_view text) override {
    logDevice("audio recorder: " + std::string(text));
  }

 private:
  ScriptedRecorderDriver _driver;
};

class ScriptedScannerScreen final : public ScannerScreen {
 public:
  explicit ScriptedScannerScreen(Devices& devices) {
    logDevice("scanner shown");
    // The raw `this` is used only after the check of `_alive`, which ends with the screen. The
    // handlers are read when the answer comes, so the owner can still set them after construction.
    devices.whenAnswering([&devices, alive = std::weak_ptr(_alive), this] {
      if (alive.expired()) {
        return;
      }
      // A copy runs, as the owner may take the screen, and the handler with it, away from inside.
      auto handler = scansFor(devices.answer("scanner")) ? onShown : onCancel;
      if (handler) {
        handler();
      }
    });
  }
  ~ScriptedScannerScreen() override { logDevice("scanner closed"); }

  void showFrame(const CameraFrame&) override {}

 private:
  // Initialised before the constructor body, which already takes a weak reference to it.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

class ScriptedVideoCaptureScreen final : public VideoCaptureScreen {
 public:
  explicit ScriptedVideoCaptureScreen(Devices& devices) : _driver(devices, *this) {
    logDevice("video camera screen shown");
  }
  ~ScriptedVideoCaptureScreen() override { logDevice("video camera screen closed"); }

  // The picture itself is not used; its arrival tells the driver that the preview is running.
  void showFrame(const CameraFrame&) override { _driver.frameShown(); }
  void setRecording(bool recording) override {
    logDevice(recording ? "video recording" : "video recording stopped");
    _driver.recordingChanged(recording);
  }
  void setTimerText(std::string_view) override {}
  void setSwitchEnabled(bool) override {}

 private:
  ScriptedVideoCaptureDriver _driver;
};

}  // namespace

// Nothing is pressed here, as the owner has had no chance yet to set the screen's handlers.
ScriptedRecorderDriver::ScriptedRecorderDriver(Devices& devices, AudioRecorderScreen& screen)
    : _devices(devices), _screen(screen) {
  _devices.whenAnswering([this, alive = std::weak_ptr<int>(_alive)] {
    if (!alive.expired()) {
      begin();
    }
  });
}

// Without a usable "seconds" (missing, not a number or negative) it presses Done without
// recording. Otherwise it presses record and sets a timer for the second press; Done then follows
// from `recordingChanged`.
void ScriptedRecorderDriver::begin() {
  const auto answer = _devices.answer("audioRecorder");
  // The default iterator only fills the place when there is no answer; the test below looks at
  // `answer` first and never compares it.
  const auto seconds = answer ? answer->find("seconds") : Json::const_iterator();
  if (!answer || seconds == answer->end() || !seconds->is_number() || seconds->get<double>() < 0) {
    // Set before the press, so that a report arriving from inside it cannot queue a second Done.
    _done = true;
    press(&AudioRecorderScreen::onDone);
    return;
  }
  // A local copy, since `_alive` itself is gone if the press destroys the driver.
  const std::weak_ptr<int> alive = _alive;
  press(&AudioRecorderScreen::onRecordButton);
  // A recorder that cannot start closes the screen, and this with it.
  if (alive.expired()) {
    return;
  }
  // Rounded to whole milliseconds: 1.5 seconds gives 1500, 0.0004 gives 0. `seconds` points into
  // the local `answer`, so it is still valid after the press.
  const auto length = std::chrono::milliseconds(std::llround(seconds->get<double>() * 1000));
  _stop = RunLoop::main().startTimer(length, [this] {
    // The same button starts and stops a recording, so it is pressed only while one is known to be
    // running.
    if (_recorded && !_done) {
      press(&AudioRecorderScreen::onRecordButton);
    }
  });
}

// The first start is remembered, and the first end after it leads to Done. An end without a start,
// or a second end, is ignored.
void ScriptedRecorderDriver::recordingChanged(bool recording) {
  if (recording) {
    _recorded = true;
    return;
  }
  if (!_recorded || _done) {
    return;
  }
  _done = true;
  // When the recording ended by itself, for instance at a time limit, the pending stop press would
  // otherwise come too late.
  _stop.cancel();
  // Posted rather than pressed here, because the owner is still inside its own call to
  // `setRecording`. The driver may be gone by the time the loop gets to it, hence the check.
  RunLoop::main().post([this, alive = std::weak_ptr<int>(_alive)] {
    if (!alive.expired()) {
      press(&AudioRecorderScreen::onDone);
    }
  });
}

// Takes a pointer to member so that one function serves each button; a button without a handler is
// skipped.
void ScriptedRecorderDriver::press(std::function<void()> AudioRecorderScreen::*button) {
  if (const auto& pressed = _screen.*button) {
    // A copy: the button's owner may take the screen away from inside.
    auto call = pressed;
    call();
  }
}

ScriptedVideoCaptureDriver::ScriptedVideoCaptureDriver(Devices& devices, VideoCaptureScreen& screen)
    : _devices(devices), _screen(screen) {
  _devices.whenAnswering([this, alive = std::weak_ptr<int>(_alive)] {
    if (!alive.expired()) {
      begin();
    }
  });
}

// Recording needs both an answer and a first frame, which can come in either order. The later of
// the two starts it: this method if a frame has already shown, `frameShown` otherwise.
void ScriptedVideoCaptureDriver::begin() {
  const auto answer = _devices.answer("camera");
  const auto seconds = answer ? answer->find("seconds") : Json::const_iterator();
  if (!answer || seconds == answer->end() || !seconds->is_number() || seconds->get<double>() < 0) {
    press(&VideoCaptureScreen::onCancel);
    return;
  }
  // For "seconds": 2 this holds 2000 ms until `record` takes it.
  _recordFor = std::chrono::milliseconds(std::llround(seconds->get<double>() * 1000));
  if (_frameShown) {
    record();
  }
}

// Called for each frame, but only the first one after the answer starts a recording, as `record`
// empties `_recordFor`.
void ScriptedVideoCaptureDriver::frameShown() {
  _frameShown = true;
  if (_recordFor) {
    record();
  }
}

// Must be called only while `_recordFor` holds a length, as both callers check.
void ScriptedVideoCaptureDriver::record() {
  // Emptied before the press, so a frame that arrives from inside it or later does not press
  // record again.
  const auto length = *std::exchange(_recordFor, std::nullopt);
  const std::weak_ptr<int> alive = _alive;
  press(&VideoCaptureScreen::onRecordButton);
  // A recording that cannot start closes the screen, and this with it.
  if (alive.expired()) {
    return;
  }
  _stop = RunLoop::main().startTimer(length, [this] {
    // The recording may already have ended, even during the press above when there was no timer
    // yet to cancel. Another press would then start a new one.
    if (_recording) {
      press(&VideoCaptureScreen::onRecordButton);
    }
  });
}

// Keeps the latest state for the timer's check. Unlike the sound recorder's driver it presses
// nothing when the recording ends.
void ScriptedVideoCaptureDriver::recordingChanged(bool recording) {
  _recording = recording;
  if (!recording) {
    _stop.cancel();
  }
}

void ScriptedVideoCaptureDriver::press(std::function<void()> VideoCaptureScreen::*button) {
  if (const auto& pressed = _screen.*button) {
    // A copy: the button's owner may take the screen away from inside.
    auto call = pressed;
    call();
  }
}

std::unique_ptr<AudioRecorderScreen> ScriptedScreens::showAudioRecorder() {
  return std::make_unique<ScriptedRecorderScreen>(_devices);
}

// Only a JSON `true` counts: {"scan": 1}, {"scan": "true"}, an answer that is not an object and no
// answer at all give false, which cancels the scanner.
bool scansFor(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object()) {
    return false;
  }
  const auto scan = answer->find("scan");
  return scan != answer->end() && scan->is_boolean() && scan->get<bool>();
}

// The labels go through a JSON array, so a comma or quote inside one cannot be mistaken for the
// border between two buttons. The default text is added only for dialogs with a text field.
std::string describeDialog(const DialogRequest& request) {
  Json buttons = Json::array();
  for (const auto& label : request.buttons) {
    buttons.push_back(label);
  }
  return fmt::format("{} title {} message {} buttons {}{}", request.kind, quotedText(request.title),
                     quotedText(request.message), oneLine(jsonText(buttons)),
                     request.hasTextField() ? " text " + quotedText(request.defaultText) : "");
}

namespace {

// "#rrggbb", or "#rrggbbaa" for a colour that is not opaque.
std::string describeColor(const std::optional<StatusBarColor>& color) {
  if (!color) {
    return "none";
  }
  // The mask drops bits above the three colour bytes, so there are six digits. 0x1e90ff gives
  // "#1e90ff" with alpha 255 and "#1e90ff80" with alpha 128.
  const auto rgb = fmt::format("#{:06x}", color->rgb & 0xffffff);
  return color->alpha == 255 ? rgb : fmt::format("{}{:02x}", rgb, color->alpha);
}

}  // namespace

std::string describeStatusBar(const StatusBarAppearance& appearance) {
  return fmt::format("{} {} background {} {}", appearance.visible ? "visible" : "hidden",
                     appearance.overlaysWebView ? "overlay" : "strip",
                     describeColor(appearance.backgroundColor),
                     appearance.lightContent ? "light" : "dark");
}

// Buttons are counted from 1. With two buttons, 1 and 2 are accepted, while 0, 3, 1.5 or "1" give
// no answer.
std::optional<DialogAnswer> scriptedDialogAnswer(const DialogRequest& request, const Json& answer) {
  const auto button = answer.find("button");
  if (button == answer.end() || !button->is_number_integer()) {
    return std::nullopt;
  }
  const auto number = button->get<std::int64_t>();
  // The range is checked in 64 bits before the cast to `int`, so a huge number cannot wrap round
  // to a valid button.
  if (number < 1 || number > static_cast<std::int64_t>(request.buttons.size())) {
    return std::nullopt;
  }
  DialogAnswer chosen{static_cast<int>(number), std::nullopt};
  if (request.hasTextField()) {
    const auto text = answer.find("text");
    // A "text" that is not a string is treated like a missing one.
    chosen.text =
        text != answer.end() && text->is_string() ? text->get<std::string>() : request.defaultText;
  }
  return chosen;
}

// The caller must keep the returned object for as long as it wants the answer; dropping it cancels
// the dialog.
std::unique_ptr<ShownScreen> ScriptedScreens::showDialog(const DialogRequest& request,
                                                         DialogCompletion onClosed) {
  logDevice("dialog shown: " + describeDialog(request));
  return std::make_unique<ScriptedDialog>(_devices, request, std::move(onClosed));
}

void ScriptedScreens::beep(const std::optional<std::filesystem::path>&, int count) {
  logDevice(fmt::format("beep {}", count));
}

void ScriptedScreens::vibrate(std::chrono::milliseconds duration) {
  logDevice(fmt::format("vibration {} ms", duration.count()));
}

// Only a change from hidden to visible is logged; a second request while the splash is up is
// ignored, even if its picture differs. The line gives the file name without its directory, so it
// does not depend on where the application lies.
void ScriptedScreens::showSplash(const SplashRequest& request) {
  if (_splashVisible) {
    return;
  }
  _splashVisible = true;
  logDevice(
      fmt::format("splash screen shown: {}{}",
                  request.image ? quotedText(request.image->filename().string()) : "no picture",
                  request.spinner ? " spinner " + request.spinnerStyle : ""));
}

// Hiding takes effect at once; the fade time is only logged.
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
  return std::make_unique<ScriptedScannerScreen>(_devices);
}

std::unique_ptr<VideoCaptureScreen> ScriptedScreens::showVideoCapture() {
  return std::make_unique<ScriptedVideoCaptureScreen>(_devices);
}

}  // namespace mavrel

namespace mavrel {
namespace {

const char* facingName(CameraFacing facing) {
  return facing == CameraFacing::Rear ? "rear" : "front";
}

// Takes one picture per {"screen": "camera", "take": true}; without a preview, so that each
// picture is the camera's next one, as the devices file lists them.
class ScriptedCaptureScreen final : public ShownScreen {
 public:
  // `camera` is held by reference and used when the answer comes, so it must still exist then if
  // this screen does.
  ScriptedCaptureScreen(Devices& devices, CameraPort& camera, const CaptureRequest& request,
                        Screens::CaptureCompletion done) {
    logDevice(fmt::format("camera screen shown: {} camera", facingName(request.facing)));
    // `mutable` lets the callback move `done` on into the camera's callback; each path calls it at
    // most once.
    devices.whenAnswering([&devices, &camera, request, alive = std::weak_ptr(_alive),
                           done = std::move(done)]() mutable {
      if (alive.expired()) {
        return;
      }
      const auto answer = devices.answer("camera");
      if (!answer || answer->value("take", false) != true) {
        // An empty error text marks a cancelled screen, in contrast to a camera failure below.
        done(std::nullopt, {});
        return;
      }
      camera.takePicture([request, alive, done = std::move(done)](std::optional<CameraFrame> frame,
                                                                  const std::string& error) {
        // Checked a second time, since the screen may have been closed while the camera was
        // working; the picture is then dropped.
        if (alive.expired()) {
          return;
        }
        if (!frame) {
          logDevice("camera screen closed: " + error);
          // The fallback text keeps a failure without a message from looking like a cancellation.
          done(std::nullopt, error.empty() ? "the camera failed" : error);
          return;
        }
        CapturedPicture picture{*frame, std::nullopt};
        // Nobody is there to choose a crop, so editing is answered with the centred square;
        // otherwise the crop stays empty.
        if (request.allowsEditing) {
          picture.crop = centredSquare(frame->width, frame->height);
        }
        done(std::move(picture), {});
      });
    });
  }

 private:
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

class ScriptedPicker final : public ShownScreen {
 public:
  // An answer without a string "pick" counts as cancelled. A picked path goes through
  // `devices.resolve` before the caller sees it.
  ScriptedPicker(Devices& devices, Screens::PickerCompletion done) {
    devices.whenAnswering([&devices, alive = std::weak_ptr(_alive), done = std::move(done)] {
      if (alive.expired()) {
        return;
      }
      const auto answer = devices.answer("picker");
      const auto pick = answer ? answer->find("pick") : Json::const_iterator();
      if (!answer || pick == answer->end() || !pick->is_string()) {
        done(std::nullopt);
        return;
      }
      done(devices.resolve(pick->get<std::string>()));
    });
  }

 private:
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<ShownScreen> ScriptedScreens::showCaptureScreen(CameraPort& camera,
                                                                const CaptureRequest& request,
                                                                CaptureCompletion done) {
  return std::make_unique<ScriptedCaptureScreen>(_devices, camera, request, std::move(done));
}

// The kind of media asked for does not influence the answer; the devices file alone decides.
std::unique_ptr<ShownScreen> ScriptedScreens::showMediaPicker(PickerMedia, PickerCompletion done) {
  return scriptedMediaPicker(_devices, std::move(done));
}

std::unique_ptr<ShownScreen> scriptedMediaPicker(Devices& devices, Screens::PickerCompletion done) {
  return std::make_unique<ScriptedPicker>(devices, std::move(done));
}

}  // namespace mavrel
