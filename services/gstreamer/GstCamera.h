#pragma once

#include <memory>
#include <string>

#include "ports/Camera.h"
#include "scripted/CameraAuthorization.h"

namespace mavrel {

/// A camera that runs `description` (a GStreamer pipeline description ending in raw video, such
/// as "videotestsrc pattern=ball") for either facing, with the given permission.
std::unique_ptr<CameraPort> pipelineCameraPort(std::string description,
                                               CameraAuthorization authorization);

/// The machine's cameras as GStreamer's device monitor lists them ("Video/Source"): the first is
/// the rear one, the second the front one.
std::unique_ptr<CameraPort> deviceCameraPort();

/// How many camera pipelines exist now, for tests that check nothing is left running.
int runningCameraPipelines();

}  // namespace mavrel
