/*
 * Runs one sound recording screen from opening to the single answer it hands back to MVLCapture.
 * present() opens the screen and creates the recorder, processButton() toggles between
 * startRecording() and stopping, and the recorder's finish callback stores a result and puts the
 * screen back into its idle state. That result waits in _pluginResult until dismissAudioView()
 * passes it on, so a later recording replaces an earlier one. Failures take the same way out,
 * through fail(). Callbacks that may come after the object is gone hold a weak reference to _alive
 * and check it first.
 */
#include "plugins/media/MVLAudioRecorderViewController.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/Log.h"
#include "plugins/media/MVLCapture.h"
#include "plugins/media/MediaPaths.h"

namespace mavrel {
namespace {

// The display shows whole seconds, so two ticks a second keep it at most about half a second
// behind.
constexpr std::chrono::milliseconds kTimerInterval{500};
constexpr std::chrono::milliseconds kAnnouncementDelay{500};
constexpr int kCaptureInternalError = 0;

}  // namespace

MVLAudioRecorderViewController::MVLAudioRecorderViewController(
    MVLCapture& captureCommand, std::optional<double> duration, std::string callbackId,
    Screens& screens, std::filesystem::path temporaryFolder)
    : _callbackId(std::move(callbackId)),
      _duration(duration),
      _captureCommand(captureCommand),
      _screens(screens),
      _temporaryFolder(std::move(temporaryFolder)),
      _isTimed(duration.has_value()) {}

// The token goes first, so that posted closures and a late microphone answer find it expired. The
// recorder goes before the screen, because its callbacks draw on the screen.
MVLAudioRecorderViewController::~MVLAudioRecorderViewController() {
  _alive.reset();
  _avRecorder.reset();
  _screen.reset();
}

// Minutes are not folded into hours: 9 gives "0:09", 75 gives "1:15" and 3600 gives "60:00".
std::string MVLAudioRecorderViewController::formatTime(int seconds) {
  if (seconds >= 60) {
    return fmt::format("{}:{:02d}", seconds / 60, seconds % 60);
  }
  return fmt::format("0:{:02d}", seconds);
}

void MVLAudioRecorderViewController::present() {
  _screen = _screens.showAudioRecorder();
  _screen->onRecordButton = [this] { processButton(); };
  _screen->onDone = [this] { dismissAudioView(); };
  _screen->setTimerText("0:00");
  _screen->setButtonsEnabled(false, false);
  _screen->announce("audio recorder");
  _devices = audioDevices();
  // Without a microphone _avRecorder stays null, which makes processButton() ignore presses until
  // the posted close runs.
  if (!_devices->hasMicrophone()) {
    log("Failed to initialize AVAudioRecorder: no microphone");
    log("");
    fail();
    return;
  }
  _file = firstFreeName(_temporaryFolder.lexically_normal(), "audio_", "wav");
  _avRecorder = _devices->createRecorder(_file);
  _avRecorder->onFinished = [this](bool successfully) {
    audioRecorderDidFinishRecording(successfully);
  };
  _avRecorder->onLevel = [this](double level) {
    if (_screen) {
      _screen->setLevel(level);
    }
  };
  _screen->setButtonsEnabled(true, true);
}

// Replaces the initial code 3, which stands for closing without any recording, with 0.
// dismissAudioView() uses the code just when no recording has finished before.
void MVLAudioRecorderViewController::fail() {
  _errorCode = kCaptureInternalError;
  // Closed on a later turn: the caller still runs on this screen.
  _captureCommand.runOnMainThread([this, alive = std::weak_ptr<int>(_alive)] {
    if (!alive.expired()) {
      dismissAudioView();
    }
  });
}

void MVLAudioRecorderViewController::processButton() {
  if (!_avRecorder) {
    return;
  }
  if (_avRecorder->recording()) {
    _avRecorder->stop();
    _isTimed = false;
    return;
  }
  switch (_devices->microphoneAuthorization()) {
    case MediaAuthorization::Granted:
      startRecording();
      return;
    case MediaAuthorization::Undetermined:
      // The user may answer long after the question, when this object no longer exists, so the
      // token is checked before any member is touched.
      _devices->requestMicrophone([this, alive = std::weak_ptr<int>(_alive)](bool granted) {
        if (alive.expired()) {
          return;
        }
        if (granted) {
          startRecording();
          return;
        }
        log("Error creating audio session, microphone permission denied.");
        fail();
      });
      return;
    default:
      log("Error creating audio session, microphone permission denied.");
      fail();
  }
}

void MVLAudioRecorderViewController::startRecording() {
  std::string error;
  if (!_avRecorder->record(_duration, error)) {
    logf("Failed to initialize AVAudioRecorder: {}", error);
    log("");
    fail();
    return;
  }
  // Set again for each recording, since stopping by the button clears it.
  _isTimed = _duration.has_value();
  _screen->setRecording(true);
  _screen->setTimerText("0.00");
  _timer = RunLoop::main().startTimer(
      kTimerInterval, [this] { updateTime(); }, true);
  _screen->setButtonsEnabled(true, false);
  _screen->announce("recording");
}

// The cast drops the fraction, so 59.9 seconds still shows as "0:59".
void MVLAudioRecorderViewController::updateTime() {
  if (_avRecorder && _screen) {
    _screen->setTimerText(formatTime(static_cast<int>(_avRecorder->currentTime())));
  }
}

// Reached for a stop by the button as well as for an end by the time limit. The timer is cancelled
// before the last updateTime(), which leaves the final length on display.
void MVLAudioRecorderViewController::audioRecorderDidFinishRecording(bool successfully) {
  _timer.cancel();
  updateTime();
  if (successfully) {
    _pluginResult = MVLPluginResult::resultWithStatusMessageAsArray(
        MVLCommandStatus::OK,
        Json::array({_captureCommand.getMediaDictionaryFromPath(_file, "audio/wav")}));
  } else {
    _pluginResult = MVLPluginResult::resultWithStatusMessageToErrorObject(MVLCommandStatus::IOError,
                                                                          kCaptureInternalError);
  }
  stopRecordingCleanup();
}

void MVLAudioRecorderViewController::stopRecordingCleanup() {
  if (_avRecorder && _avRecorder->recording()) {
    _avRecorder->stop();
  }
  if (!_screen) {
    return;
  }
  // Holds when a limit was given and no press of the button has cleared _isTimed. It selects the
  // announcement, which for a timed end comes half a second later.
  const bool timedOut = _duration && _isTimed;
  _screen->setButtonsEnabled(true, true);
  if (timedOut) {
    _announcement = RunLoop::main().startTimer(kAnnouncementDelay, [this] {
      if (_screen) {
        _screen->announce("timed recording complete");
      }
    });
  } else {
    _screen->announce("recording stopped");
  }
  // Last: a scripted screen presses Done once the recording has ended.
  _screen->setRecording(false);
}

// Both the Done button and the turn posted by fail() lead here, and _closed lets the first of them
// answer, so the callback is answered once.
void MVLAudioRecorderViewController::dismissAudioView() {
  if (_closed) {
    return;
  }
  _closed = true;
  _timer.cancel();
  _screen.reset();
  // Copied out before the recorder is destroyed, so nothing that happens while it goes can change
  // the answer. With no finished recording it is an error with code 3, or 0 after fail().
  auto result = _pluginResult.value_or(MVLPluginResult::resultWithStatusMessageToErrorObject(
      MVLCommandStatus::Error, static_cast<std::int32_t>(_errorCode)));
  // A recording still running is ended; its file is not answered.
  _avRecorder.reset();
  _captureCommand.recorderScreenClosed(result, _callbackId);
}

}  // namespace mavrel
