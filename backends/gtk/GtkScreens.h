#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "base/GObjectPtr.h"
#include "base/RunLoop.h"
#include "ports/Screens.h"
#include "services/linux/FeedbackVibrator.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkCssProvider GtkCssProvider;

namespace mavrel {

class Beeper;
class GtkBrowserScreen;

/// The host's own screens in the window: the splash screen and the status bar live in the host
/// content that wraps the web view (`hostContent`); dialogs, the in-app browser and the people
/// screens (`sheetHost`) are sheets over it.
///
/// The status bar is the window's header bar, drawn inside the host content once the page's status
/// bar is set (the window's own title bar is then hidden):
/// - overlay: the header bar floats translucent over the top of the web view; otherwise it sits
///   above the web view as a strip of its own;
/// - background colour: the header bar's background (opaque when it does not overlay);
/// - light content: white title text, dark content (the default): the theme's dark text;
/// - hidden: no header bar; a click on the header bar is the status bar tap.
///
/// When the devices file has `answers`, each dialog is shown, then answered from the list.
/// Beeps play through GStreamer's playbin (a short tone without a sound file); vibrations go to
/// the vibrator in use (feedbackd on Linux phones), else they are "[device] " lines.
class GtkScreens final : public Screens {
 public:
  GtkScreens();
  ~GtkScreens() override;
  GtkScreens(const GtkScreens&) = delete;
  GtkScreens& operator=(const GtkScreens&) = delete;

  /// The widget the window holds: the web view with the splash screen and the status bar around
  /// it. Made once.
  GtkWidget* hostContent(GtkWidget* webView);
  /// The overlay over the page where screens made elsewhere (the contact screens) show as
  /// sheets; null before the host content is made.
  GtkWidget* sheetHost() const { return _content; }
  /// The title bar to give the host's window: never shown, the status bar stands for it.
  static GtkWidget* windowTitlebar();

  std::unique_ptr<ShownScreen> showDialog(const DialogRequest& request,
                                          DialogCompletion onClosed) override;
  void beep(const std::optional<std::filesystem::path>& sound, int count) override;
  void vibrate(std::chrono::milliseconds duration) override;
  void useVibrator(std::unique_ptr<FeedbackVibrator> vibrator);

  void showSplash(const SplashRequest& request) override;
  void hideSplash(std::chrono::milliseconds fade) override;
  bool splashVisible() const override { return _splash != nullptr; }

  void setStatusBar(const StatusBarAppearance& appearance) override;

  std::unique_ptr<BrowserScreen> createBrowserScreen(WebView& webView) override;
  /// Over the host content (a window of its own before there is one).
  std::unique_ptr<AudioRecorderScreen> showAudioRecorder() override;

  /// The capture screen covers the host content (GtkCaptureScreen.cpp). With `answers` in the
  /// devices file it is shown, then its buttons are pressed as the answer says.
  std::unique_ptr<ShownScreen> showCaptureScreen(CameraPort& camera, const CaptureRequest& request,
                                                 CaptureCompletion done) override;
  /// The file chooser (through the desktop portal where there is one), filtered to pictures,
  /// videos or both. With `answers` in the devices file the list answers instead: a native
  /// dialog cannot be pressed from here.
  std::unique_ptr<ShownScreen> showMediaPicker(PickerMedia media, PickerCompletion done) override;
  /// Over the host content, like the capture screen; pressed from the devices file's `answers`
  /// when it has them.
  std::unique_ptr<VideoCaptureScreen> showVideoCapture() override;

  /// Over the host content; answered from the devices file's `answers` when it has them.
  std::unique_ptr<ScannerScreen> showScanner() override;

  /// Saves a PNG of the host content as the window draws it, with the sheets over it and the
  /// pages of the shown in-app browsers (once they have loaded, or after a few seconds), after
  /// the next frame; `done` tells whether it worked. False, and no call, when nothing is shown.
  bool savePicture(const std::filesystem::path& file, std::function<void(bool saved)> done);

  /// For tests: the header bar (null before the status bar is set) and the splash layer.
  GtkWidget* statusBarWidget() const { return _headerBar; }
  GtkWidget* splashWidget() const { return _splash; }

 private:
  void buildSplash();
  void applyStatusBar();
  void removeFading();
  void fadeStep();
  std::vector<GtkBrowserScreen*> shownBrowsers() const;
  void waitForBrowserPages(std::chrono::steady_clock::time_point until, std::function<void()> then);
  void takePicture(const std::filesystem::path& file, std::function<void(bool saved)> done);

  GtkWidget* _content = nullptr;  // GtkOverlay, owned by its window once shown
  GtkWidget* _column = nullptr;
  GtkWidget* _webOverlay = nullptr;
  GtkWidget* _webView = nullptr;
  GtkWidget* _fading = nullptr;
  GtkWidget* _headerBar = nullptr;
  GtkWidget* _splash = nullptr;
  std::optional<SplashRequest> _pendingSplash;
  std::optional<StatusBarAppearance> _statusBar;
  GObjectPtr<GtkCssProvider> _statusBarStyle;
  GObjectPtr<GtkCssProvider> _style;
  RunLoop::Timer _fadeTick;
  std::chrono::steady_clock::time_point _fadeStart;
  std::chrono::milliseconds _fadeLength{0};
  std::list<std::unique_ptr<Beeper>> _beepers;
  std::unique_ptr<FeedbackVibrator> _vibrator;
  /// The in-app browsers alive; each takes itself off as it goes.
  std::vector<GtkBrowserScreen*> _browsers;
  std::shared_ptr<GtkScreens*> _alive;
};

}  // namespace mavrel
