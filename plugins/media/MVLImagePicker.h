#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/RunLoop.h"
#include "ports/Camera.h"
#include "ports/Screens.h"

namespace mavrel {

class VideoRecorder;

/// Capture's camera screen for one picture or one video. A picture is the camera's still; a video
/// is recorded into "video_NNN.webm" of the temporary folder (VP8 in WebM, which every Linux
/// player opens; no sound track), with `videoMaximumDuration` as a time limit. It tells its owner
/// once, on a later turn: finished with what was captured, or cancelled.
class MVLImagePicker {
 public:
  enum class MediaType { Image, Movie };

  /// What the screen captured: the picture, or the movie's file; neither when the camera or the
  /// recording failed.
  struct Info {
    MediaType mediaType = MediaType::Image;
    std::optional<CameraFrame> originalImage;
    std::optional<std::filesystem::path> mediaURL;
  };

  /// The picker runs a camera of its own, so that its screen going late never stops the next
  /// picker's. Movies are recorded into `temporaryFolder`.
  MVLImagePicker(std::unique_ptr<CameraPort> camera, MediaType mediaType, std::string callbackId,
                 Screens& screens, std::filesystem::path temporaryFolder);
  ~MVLImagePicker();
  MVLImagePicker(const MVLImagePicker&) = delete;
  MVLImagePicker& operator=(const MVLImagePicker&) = delete;

  /// Shows the screen with the rear camera (the front one on a machine with only that).
  void present();

  const std::string& callbackId() const { return _callbackId; }
  MediaType mediaType() const { return _mediaType; }

  std::optional<double> videoMaximumDuration;
  int quality = 0;
  std::optional<std::string> mimeType;

  /// Run once, on a later turn. The owner may destroy the picker on a later turn, not from
  /// inside these.
  std::function<void(Info)> didFinishPickingMedia;
  std::function<void()> didCancel;

 private:
  void presentVideo();
  void recordButton();
  void startRecording();
  void stopRecording();
  void recordingFinished(bool complete);
  void flipCamera();
  void cameraFailed(const std::string& description);
  void discardMovie();
  void finish(Info info);
  void cancel();

  std::unique_ptr<CameraPort> _camera;
  MediaType _mediaType;
  std::string _callbackId;
  Screens& _screens;
  std::filesystem::path _temporaryFolder;
  CameraFacing _facing = CameraFacing::Rear;
  std::unique_ptr<ShownScreen> _pictureScreen;
  std::unique_ptr<VideoCaptureScreen> _videoScreen;
  std::unique_ptr<VideoRecorder> _recorder;
  std::filesystem::path _movie;
  std::chrono::steady_clock::time_point _recordingSince;
  RunLoop::Timer _ticker;
  RunLoop::Timer _limit;
  bool _stopping = false;
  bool _answered = false;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace mavrel
