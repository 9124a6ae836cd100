#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Json.h"
#include "base/RunLoop.h"
#include "ports/Screens.h"

namespace mavrel {

class Devices;

/// The screens of a run without a window: each dialog is answered on a later turn by the next
/// "dialog" entry of the devices file's `answers` (none left, or one that names no button of the
/// dialog, closes it without an answer), and everything a person would see or feel is written as a
/// "[device] " line.
class ScriptedScreens final : public Screens {
 public:
  /// Screens answered from `devices`, which outlives them.
  explicit ScriptedScreens(Devices& devices) : _devices(devices) {}

  std::unique_ptr<ShownScreen> showDialog(const DialogRequest& request,
                                          DialogCompletion onClosed) override;
  void beep(const std::optional<std::filesystem::path>& sound, int count) override;
  void vibrate(std::chrono::milliseconds duration) override;

  void showSplash(const SplashRequest& request) override;
  void hideSplash(std::chrono::milliseconds fade) override;
  bool splashVisible() const override { return _splashVisible; }

  void setStatusBar(const StatusBarAppearance& appearance) override;
  /// The appearance last set, for tests.
  const StatusBarAppearance& statusBar() const { return _statusBar; }

  std::unique_ptr<BrowserScreen> createBrowserScreen(WebView& webView) override;
  std::unique_ptr<AudioRecorderScreen> showAudioRecorder() override;
  /// Answered by the next "scanner" answer: `"scan": true` lets it read frames until a code is
  /// found, anything else cancels it.
  std::unique_ptr<ScannerScreen> showScanner() override;
  std::unique_ptr<VideoCaptureScreen> showVideoCapture() override;
  std::unique_ptr<ShownScreen> showCaptureScreen(CameraPort& camera, const CaptureRequest& request,
                                                 CaptureCompletion done) override;
  std::unique_ptr<ShownScreen> showMediaPicker(PickerMedia media, PickerCompletion done) override;

 private:
  Devices& _devices;
  bool _splashVisible = false;
  StatusBarAppearance _statusBar;
};

/// Presses the sound recorder screen's buttons as the devices file's next "audioRecorder" answer
/// says, on later turns of the loop: record, stop after its "seconds" (unless the time limit ended
/// the recording first), then Done once the recording has ended; Done at once without such an
/// answer. The screen tells it when recording starts and ends.
class ScriptedRecorderDriver {
 public:
  ScriptedRecorderDriver(Devices& devices, AudioRecorderScreen& screen);
  ScriptedRecorderDriver(const ScriptedRecorderDriver&) = delete;
  ScriptedRecorderDriver& operator=(const ScriptedRecorderDriver&) = delete;

  void recordingChanged(bool recording);

 private:
  void begin();
  void press(std::function<void()> AudioRecorderScreen::*button);

  Devices& _devices;
  AudioRecorderScreen& _screen;
  RunLoop::Timer _stop;
  bool _recorded = false;
  bool _done = false;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

/// Presses the video capture screen's buttons as the devices file's next "camera" answer says, on
/// later turns: record once the preview shows, as a person would, then stop after its "seconds"
/// unless the time limit ended the recording first; Cancel without such an answer. The screen
/// tells it when a frame shows and when recording starts and ends.
class ScriptedVideoCaptureDriver {
 public:
  ScriptedVideoCaptureDriver(Devices& devices, VideoCaptureScreen& screen);
  ScriptedVideoCaptureDriver(const ScriptedVideoCaptureDriver&) = delete;
  ScriptedVideoCaptureDriver& operator=(const ScriptedVideoCaptureDriver&) = delete;

  void frameShown();
  void recordingChanged(bool recording);

 private:
  void begin();
  void record();
  void press(std::function<void()> VideoCaptureScreen::*button);

  Devices& _devices;
  VideoCaptureScreen& _screen;
  RunLoop::Timer _stop;
  std::optional<std::chrono::milliseconds> _recordFor;
  bool _frameShown = false;
  bool _recording = false;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

/// The devices file's answer to a dialog: the chosen button and, for prompts, the text (the
/// default text when the answer gives none); none when it names no button of the dialog.
std::optional<DialogAnswer> scriptedDialogAnswer(const DialogRequest& request, const Json& answer);

/// Whether a devices file's answer to the scanner screen lets it read codes.
bool scansFor(const std::optional<Json>& answer);

/// One line naming a dialog's kind, title, message and buttons, as JSON texts.
std::string describeDialog(const DialogRequest& request);
/// One line of the status bar's appearance ("visible overlay background #1e90ff light").
std::string describeStatusBar(const StatusBarAppearance& appearance);

/// The picker answered by the devices file's next "picker" answer, for backends that show their
/// own picker only to a person.
std::unique_ptr<ShownScreen> scriptedMediaPicker(Devices& devices, Screens::PickerCompletion done);

}  // namespace mavrel
