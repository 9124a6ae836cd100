#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel {

/// Which way a camera looks. A machine that cannot tell (most Linux webcams) reports its first
/// camera as the rear one and its second as the front one.
enum class CameraFacing { Rear, Front };

/// Whether the app may use a device that records the user: camera, microphone, photo library.
enum class MediaAuthorization { Undetermined, Restricted, Denied, Granted };

/// One picture from a camera: 8-bit RGBA, rows without padding. The pixels are shared, so the
/// preview, a decoder and a recorder can hold the same frame without copying it.
struct CameraFrame {
  int width = 0;
  int height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;

  bool empty() const { return !rgba || width <= 0 || height <= 0; }
};

/// Why a camera stopped or could not start: no camera looks that way, the user refused, or the
/// camera went away or failed while running.
enum class CameraFailure { NoCamera, Denied, Lost };

/// A camera of the machine, shared by picture taking, video capture and the barcode scanner.
/// Main thread only; every callback runs on the main loop on a later turn, never inside a call.
class CameraPort {
 public:
  virtual ~CameraPort() = default;

  virtual bool hasCamera(CameraFacing facing) const = 0;
  virtual MediaAuthorization authorization() const = 0;
  /// Asks the user when undetermined; `done` runs once with the answer.
  virtual void requestAuthorization(std::function<void(MediaAuthorization)> done) = 0;

  /// Starts frames from the camera looking this way, or switches to it. Frames reach `onFrame` at
  /// the camera's rate; a frame not yet delivered is replaced by a newer one, so a slow consumer
  /// never makes frames queue up. Failures reach `onFailure`, after which no frames come.
  virtual void start(CameraFacing facing) = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;

  /// Takes a still at the camera's full size. `done` runs once: with the picture, or with none
  /// and the reason. Works whether or not frames are running, and leaves them as they were.
  virtual void takePicture(
      std::function<void(std::optional<CameraFrame>, const std::string& error)> done) = 0;

  std::function<void(const CameraFrame&)> onFrame;
  std::function<void(CameraFailure, const std::string& description)> onFailure;
};

/// The camera of the run in progress: the devices file's when it scripts "camera" (its `frames`,
/// or its `pipeline` run through GStreamer), else the backend's own.
std::unique_ptr<CameraPort> cameraPort();

/// A machine without a camera, for backends that have none.
std::unique_ptr<CameraPort> unavailableCameraPort();

/// The authorization a devices file names ("granted", "denied", "restricted", "undetermined");
/// granted when it names none.
MediaAuthorization mediaAuthorizationNamed(std::string_view name);

}  // namespace mavrel
