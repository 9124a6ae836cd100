#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/Camera.h"
#include "scripted/CameraAuthorization.h"

namespace mavrel {

class Devices;

/// A camera that sees the given picture files (JPEG or PNG) in turn: each frame delivered and
/// each picture taken is the next one, and the last repeats. Previews run at about 15 frames a
/// second.
std::unique_ptr<CameraPort> picturesCameraPort(std::vector<std::filesystem::path> files,
                                               CameraAuthorization authorization);

/// The devices file's camera: its `frames`, or its `pipeline` run through GStreamer.
/// The devices file's camera permission, answered by its "permission" answers.
CameraAuthorization scriptedCameraAuthorization(Devices& devices);
/// The GStreamer pipeline the devices file's camera runs, or empty for its still pictures.
std::string scriptedCameraPipeline(const Devices& devices);
/// The devices file's still pictures as a camera.
std::unique_ptr<CameraPort> scriptedCameraPort(Devices& devices);

/// A picture file as a camera frame, upright; none with the reason when it cannot be read.
std::optional<CameraFrame> cameraFrameOfFile(const std::filesystem::path& file, std::string& error);

}  // namespace mavrel
