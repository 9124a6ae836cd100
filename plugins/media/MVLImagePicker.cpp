/*
 * Runs one capture on a camera screen and reports a single outcome to the owner. A still arrives
 * through the picture screen's callback, while a video goes from the record button through
 * startRecording, stopRecording and recordingFinished. Both end in finish or cancel, which share
 * the _answered flag, so the first of them to run wins and later ones do nothing. Callbacks from
 * the picture screen and the recorder hold a weak reference to _alive and return early once the
 * picker is gone.
 */
#include "plugins/media/MVLImagePicker.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/FileDescriptor.h"
#include "base/Log.h"
#include "plugins/media/MVLAudioRecorderViewController.h"
#include "plugins/media/MediaPaths.h"
#include "ports/VideoRecorder.h"

namespace mavrel {
namespace {

// The timer text counts whole seconds, so two ticks a second keep it at most about half a second
// behind.
constexpr std::chrono::milliseconds kTimerInterval{500};

}  // namespace

MVLImagePicker::MVLImagePicker(std::unique_ptr<CameraPort> camera, MediaType mediaType,
                               std::string callbackId, Screens& screens,
                               std::filesystem::path temporaryFolder)
    : _camera(std::move(camera)),
      _mediaType(mediaType),
      _callbackId(std::move(callbackId)),
      _screens(screens),
      _temporaryFolder(std::move(temporaryFolder)) {}

// The order matters: _alive goes first, so a callback fired while the screens close finds it
// expired. The camera's handlers are cleared before _videoScreen is reset, because onFrame
// dereferences that screen.
MVLImagePicker::~MVLImagePicker() {
  _alive.reset();
  _pictureScreen.reset();
  if (_videoScreen) {
    _camera->onFrame = nullptr;
    _camera->onFailure = nullptr;
    _camera->stop();
    _videoScreen.reset();
  }
  discardMovie();
}

void MVLImagePicker::present() {
  if (!_camera->hasCamera(_facing)) {
    _facing = CameraFacing::Front;
  }
  if (_mediaType == MediaType::Movie) {
    presentVideo();
    return;
  }
  // The callback has three outcomes: a picture finishes, no picture with an empty failure text
  // means the user cancelled, and no picture with a text is a camera failure.
  _pictureScreen = _screens.showCaptureScreen(
      *_camera, CaptureRequest{_facing, false},
      [this, alive = std::weak_ptr<int>(_alive)](std::optional<CapturedPicture> picture,
                                                 const std::string& failure) {
        if (alive.expired()) {
          return;
        }
        if (picture) {
          finish(Info{MediaType::Image, std::move(picture->frame), std::nullopt});
        } else if (failure.empty()) {
          cancel();
        } else {
          cameraFailed(failure);
        }
      });
}

void MVLImagePicker::presentVideo() {
  _videoScreen = _screens.showVideoCapture();
  _videoScreen->setSwitchEnabled(_camera->hasCamera(CameraFacing::Rear) &&
                                 _camera->hasCamera(CameraFacing::Front));
  _videoScreen->setTimerText(MVLAudioRecorderViewController::formatTime(0));
  _videoScreen->onRecordButton = [this] { recordButton(); };
  _videoScreen->onCancel = [this] { cancel(); };
  _videoScreen->onFlipCamera = [this] { flipCamera(); };
  // Frames reach the screen all the time, but the recorder only between its creation and the stop
  // request, so nothing is added once finish has been asked of it.
  _camera->onFrame = [this](const CameraFrame& frame) {
    _videoScreen->showFrame(frame);
    if (_recorder && !_stopping) {
      _recorder->addFrame(frame);
    }
  };
  _camera->onFailure = [this](CameraFailure, const std::string& description) {
    cameraFailed(description.empty() ? "the camera failed" : description);
  };
  _camera->start(_facing);
}

void MVLImagePicker::recordButton() {
  if (_answered || _stopping) {
    return;
  }
  if (_recorder) {
    stopRecording();
  } else {
    startRecording();
  }
}

void MVLImagePicker::startRecording() {
  std::string error;
  // The video is recorded under a hidden name and gets its own at the end, so a run killed
  // meanwhile leaves no half video among the answers; the next start removes the hidden one.
  auto hidden = (_temporaryFolder.lexically_normal() / ".video.webm.mvl-XXXXXX").string();
  // mkostemp creates the file and writes the chosen name over the X characters in hidden itself,
  // so the string must be writable and is read only afterwards.
  const FileDescriptor claimed(::mkostemp(hidden.data(), O_CLOEXEC));
  if (claimed) {
    // Set before the recorder is made, so that discardMovie can remove the claimed file if
    // createVideoRecorder fails.
    _movie = hidden;
    _recorder = createVideoRecorder(_movie, error);
  } else {
    error = std::error_code(errno, std::generic_category()).message();
  }
  if (!_recorder) {
    logf("Capture: the video cannot be recorded: {}", error);
    discardMovie();
    finish(Info{MediaType::Movie, std::nullopt, std::nullopt});
    return;
  }
  _recordingSince = std::chrono::steady_clock::now();
  _videoScreen->setRecording(true);
  // The cast drops the fraction, so 1.9 seconds still shows as 1. The steady clock keeps the count
  // right when the system time is changed.
  _ticker = RunLoop::main().startTimer(
      kTimerInterval,
      [this] {
        const auto recorded = std::chrono::steady_clock::now() - _recordingSince;
        _videoScreen->setTimerText(MVLAudioRecorderViewController::formatTime(
            int(std::chrono::duration_cast<std::chrono::seconds>(recorded).count())));
      },
      true);
  // A limit of 2.5 seconds becomes a 2500 ms timer; without a limit the recording runs until the
  // button is pressed.
  if (videoMaximumDuration) {
    _limit = RunLoop::main().startTimer(
        std::chrono::milliseconds(std::llround(*videoMaximumDuration * 1000)),
        [this] { stopRecording(); });
  }
}

// Reached from the button and from the limit timer, so a second call must do nothing. _stopping is
// never set back, which leaves the button dead while the file is being completed.
void MVLImagePicker::stopRecording() {
  if (!_recorder || _stopping) {
    return;
  }
  _stopping = true;
  _ticker.cancel();
  _limit.cancel();
  _videoScreen->setRecording(false);
  _recorder->finish([this, alive = std::weak_ptr<int>(_alive)](bool complete) {
    if (!alive.expired()) {
      recordingFinished(complete);
    }
  });
}

void MVLImagePicker::recordingFinished(bool complete) {
  _recorder.reset();
  if (!complete) {
    log("Capture: the video was not recorded: the camera gave no picture");
    discardMovie();
    finish(Info{MediaType::Movie, std::nullopt, std::nullopt});
    return;
  }
  std::string error;
  const auto movie = claimFreeName(_temporaryFolder.lexically_normal(), "video_", "webm", error);
  // Both names are in the same folder, so the rename stays on one file system and replaces
  // whatever holds the claimed name in one step.
  if (!movie || ::rename(_movie.c_str(), movie->c_str()) != 0) {
    logf("Capture: the video cannot be kept: {}",
         movie ? std::error_code(errno, std::generic_category()).message() : error);
    if (movie) {
      std::error_code ignored;
      std::filesystem::remove(*movie, ignored);
    }
    discardMovie();
    finish(Info{MediaType::Movie, std::nullopt, std::nullopt});
    return;
  }
  // The hidden name no longer exists; clearing it leaves the destructor's discardMovie nothing to
  // remove.
  _movie.clear();
  finish(Info{MediaType::Movie, std::nullopt, *movie});
}

void MVLImagePicker::flipCamera() {
  if (_recorder) {
    return;
  }
  _facing = _facing == CameraFacing::Rear ? CameraFacing::Front : CameraFacing::Rear;
  _camera->start(_facing);
}

void MVLImagePicker::cameraFailed(const std::string& description) {
  logf("Capture: the camera failed: {}", description);
  finish(Info{_mediaType, std::nullopt, std::nullopt});
}

// Can be called repeatedly: an empty _movie means there is no file. The recorder is dropped before
// the file it writes is removed.
void MVLImagePicker::discardMovie() {
  _recorder.reset();
  if (!_movie.empty()) {
    std::error_code ignored;
    std::filesystem::remove(_movie, ignored);
    _movie.clear();
  }
}

void MVLImagePicker::cancel() {
  if (std::exchange(_answered, true)) {
    return;
  }
  discardMovie();
  // Calls a copy, so the running function survives even if the owner replaces didCancel from
  // inside it.
  if (auto call = didCancel) {
    call();
  }
}

void MVLImagePicker::finish(Info info) {
  if (std::exchange(_answered, true)) {
    return;
  }
  // The camera is stopped before the owner hears the result. For a picture _videoScreen is null
  // and the camera is left alone here.
  if (_videoScreen) {
    _camera->onFrame = nullptr;
    _camera->onFailure = nullptr;
    _camera->stop();
  }
  if (auto call = didFinishPickingMedia) {
    call(std::move(info));
  }
}

}  // namespace mavrel
