#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/Camera.h"

namespace mavrel {

class WebView;

/// What the capture screen starts with.
struct CaptureRequest {
  CameraFacing facing = CameraFacing::Rear;
  /// After the shutter, the person chooses a square part of the picture (the crop step).
  bool allowsEditing = false;
};

/// A part of a picture, in its pixels.
struct PictureRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PictureRect&) const = default;
};

/// A picture taken on the capture screen.
struct CapturedPicture {
  CameraFrame frame;
  /// The part chosen in the crop step; none without one.
  std::optional<PictureRect> crop;
};

/// What the library picker offers.
enum class PickerMedia { Pictures, Videos, All };

/// A dialog of the host over its window.
struct DialogRequest {
  /// "alert", "confirm" or "prompt"; a prompt has a text field.
  std::string kind;
  std::string title;
  std::string message;
  /// Never empty.
  std::vector<std::string> buttons;
  /// The text field's initial text (prompts).
  std::string defaultText;

  bool hasTextField() const { return kind == "prompt"; }
};

/// The user's choice in a dialog.
struct DialogAnswer {
  /// The button, 1 for the first.
  int button = 0;
  /// The text field's text (prompts).
  std::optional<std::string> text;
};

/// The launch picture over the web view.
struct SplashRequest {
  /// None when the package has no picture of the name: the spinner shows alone.
  std::optional<std::filesystem::path> image;
  bool spinner = true;
  /// "whiteLarge", "white" or "gray".
  std::string spinnerStyle = "gray";
};

/// A colour of the status bar's background.
struct StatusBarColor {
  /// 0xRRGGBB.
  std::uint32_t rgb = 0;
  /// 0 is clear (the page shows through), 255 opaque.
  std::uint8_t alpha = 255;
  bool operator==(const StatusBarColor&) const = default;
};

/// What the page's status bar looks like; the window draws it as its header bar.
struct StatusBarAppearance {
  bool visible = true;
  /// The web view runs under a translucent bar; otherwise it starts below the bar.
  bool overlaysWebView = true;
  /// None leaves the bar's own colour.
  std::optional<StatusBarColor> backgroundColor;
  /// Light text for dark backgrounds.
  bool lightContent = false;
};

/// A screen shown until its handle is destroyed.
class ShownScreen {
 public:
  virtual ~ShownScreen() = default;
};

/// The chrome of the in-app browser around its web view: toolbar (close, back, forward), address
/// label and spinner. Destroying it takes the screen away.
class BrowserScreen {
 public:
  virtual ~BrowserScreen() = default;

  virtual void setLocationBarVisible(bool visible) = 0;
  /// `top`: the toolbar above the page rather than below.
  virtual void setToolbar(bool visible, bool top) = 0;
  /// None: the platform's own close caption.
  virtual void setCloseButtonTitle(std::optional<std::string> title) = 0;
  virtual void setAddress(std::string_view text) = 0;
  virtual void setSpinning(bool spinning) = 0;
  virtual void setHistoryButtons(bool canGoBack, bool canGoForward) = 0;
  /// Shows the screen (a browser may be loaded hidden first).
  virtual void present() = 0;

  /// The person pressed a toolbar button.
  std::function<void()> onClose;
  std::function<void()> onBack;
  std::function<void()> onForward;
};

/// The face of capture's sound recorder screen: a microphone picture, a record button that turns
/// into a stop button, a recording strip with the timer label and a level meter, and a Done
/// button. The capture plugin records and drives it; destroying it takes the screen away.
class AudioRecorderScreen {
 public:
  virtual ~AudioRecorderScreen() = default;

  /// The stop picture on the button and the recording strip shown, or both back.
  virtual void setRecording(bool recording) = 0;
  virtual void setTimerText(std::string_view text) = 0;
  /// The loudest sound lately, from 0 to 1.
  virtual void setLevel(double level) = 0;
  virtual void setButtonsEnabled(bool record, bool done) = 0;
  /// Says `text` to assistive technology.
  virtual void announce(std::string_view text) = 0;

  /// The person pressed a button.
  std::function<void()> onRecordButton;
  std::function<void()> onDone;
};

/// The barcode scanner's full-screen view: the camera's picture under a reticle (a red line for
/// linear codes across a green square for matrix codes), and a toolbar with Cancel and a camera
/// switch. It shows what it is given; it does not run the camera. Destroying it takes it away.
class ScannerScreen {
 public:
  virtual ~ScannerScreen() = default;

  /// Shows a camera frame as the preview.
  virtual void showFrame(const CameraFrame& frame) = 0;

  /// Run on later turns, never inside a call. `onShown`: the screen is up, so reading codes may
  /// start; a scripted run calls it when its answer is `{"screen": "scanner", "scan": true}`.
  std::function<void()> onShown;
  /// The person pressed Cancel (or the devices file's answer cancelled the screen).
  std::function<void()> onCancel;
  /// The person pressed the camera switch.
  std::function<void()> onFlipCamera;
};

/// The capture screen in video mode: the camera's picture, a record button that turns into a
/// stop button, the recorded time, a camera switch and Cancel. It shows what it is given; capture
/// runs the camera and the recording. Destroying it takes it away.
class VideoCaptureScreen {
 public:
  virtual ~VideoCaptureScreen() = default;

  /// Shows a camera frame as the preview.
  virtual void showFrame(const CameraFrame& frame) = 0;
  /// The stop button in the record button's place, or back.
  virtual void setRecording(bool recording) = 0;
  virtual void setTimerText(std::string_view text) = 0;
  virtual void setSwitchEnabled(bool enabled) = 0;

  /// The person pressed a button; run on later turns, never inside a call.
  std::function<void()> onRecordButton;
  std::function<void()> onCancel;
  std::function<void()> onFlipCamera;
};

/// What the host draws itself, around or over the page: dialogs, the splash screen, the status bar
/// and the in-app browser's screen, and the beep and vibration the page asks for. Scripted runs
/// answer screens from the devices file and report what a person would see or feel as
/// "[device] " lines. Main thread only.
class Screens {
 public:
  using DialogCompletion = std::function<void(std::optional<DialogAnswer>)>;

  virtual ~Screens() = default;

  /// Shows a dialog. `onClosed` runs once, on a later turn: with the chosen button, or with none
  /// when the dialog went without one (a scripted run that had no answer for it). Destroying the
  /// handle closes the dialog without calling `onClosed`.
  virtual std::unique_ptr<ShownScreen> showDialog(const DialogRequest& request,
                                                  DialogCompletion onClosed) = 0;
  /// Plays the sound `count` times one after another (a short tone without a sound file).
  virtual void beep(const std::optional<std::filesystem::path>& sound, int count) = 0;
  virtual void vibrate(std::chrono::milliseconds duration) = 0;

  /// Covers the web view with the launch picture until `hideSplash`.
  virtual void showSplash(const SplashRequest& request) = 0;
  /// Fades the splash out over `fade` (at once for 0); nothing when it is not shown.
  virtual void hideSplash(std::chrono::milliseconds fade) = 0;
  virtual bool splashVisible() const = 0;

  virtual void setStatusBar(const StatusBarAppearance& appearance) = 0;
  /// The person clicked the status bar.
  std::function<void()> onStatusBarTap;

  /// The in-app browser's screen around `webView`, a web view of `Platform::createBrowserWebView`
  /// that the caller keeps alive longer than the screen. Not shown until `present`.
  virtual std::unique_ptr<BrowserScreen> createBrowserScreen(WebView& webView) = 0;

  /// The picture, or none with the camera's failure (empty when the person cancelled).
  using CaptureCompletion =
      std::function<void(std::optional<CapturedPicture>, const std::string& failure)>;
  using PickerCompletion = std::function<void(std::optional<std::filesystem::path>)>;

  /// The full-screen camera: preview of `camera`, shutter, switch camera, cancel, and the crop
  /// step when asked. `done` runs once, on a later turn: with the picture, or with none when the
  /// person cancelled or the camera failed. Destroying the handle closes the screen without
  /// calling `done`. `camera` outlives the handle. Scripted (ScriptedScreens): the devices file's
  /// next
  /// {"screen": "camera", "take": true} takes the camera's next picture (the crop step keeps
  /// the centred square).
  virtual std::unique_ptr<ShownScreen> showCaptureScreen(CameraPort& camera,
                                                         const CaptureRequest& request,
                                                         CaptureCompletion done) = 0;
  /// Lets the person pick a picture or video file; `done` runs once, on a later turn, with the
  /// file or none. Destroying the handle closes the picker without calling `done`. Scripted by
  /// default: the next {"screen": "picker", "pick": "path"}, relative to the devices file.
  virtual std::unique_ptr<ShownScreen> showMediaPicker(PickerMedia media,
                                                       PickerCompletion done) = 0;
  /// Shows capture's sound recorder screen over the page. With answers, the devices file's next
  /// "audioRecorder" answer presses its buttons ({"seconds": s}: record, stop after s seconds,
  /// then Done; a cancel: Done at once).
  virtual std::unique_ptr<AudioRecorderScreen> showAudioRecorder() = 0;
  /// Shows the barcode scanner's screen over the page.
  virtual std::unique_ptr<ScannerScreen> showScanner() = 0;
  /// Shows the capture screen in video mode over the page. With answers, the devices file's next
  /// "camera" answer presses its buttons: {"seconds": s} records and stops after s seconds (a
  /// shorter time limit ends it first); any other answer cancels.
  virtual std::unique_ptr<VideoCaptureScreen> showVideoCapture() = 0;
};

/// The centred square of a picture, the crop step's first choice.
inline PictureRect centredSquare(int width, int height) {
  const int side = std::min(width, height);
  return {(width - side) / 2, (height - side) / 2, side, side};
}

}  // namespace mavrel
