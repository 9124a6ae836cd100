#pragma once

#include <optional>

#include "images/Picture.h"
#include "ports/Camera.h"

namespace mavrel {

/// A rectangle of a camera frame, in its pixels.
struct FramePart {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

/// The part of a camera frame as a picture, reduced by `factor` (1, 2, 4 or 8) on the way by
/// averaging blocks of pixels; its stored size stays the part's. None when the part does not lie
/// inside the frame or memory is short.
std::optional<Picture> pictureOfFramePart(const CameraFrame& frame, const FramePart& part,
                                          int factor = 1);

/// The whole frame as a picture.
inline std::optional<Picture> pictureOfFrame(const CameraFrame& frame) {
  return pictureOfFramePart(frame, {0, 0, frame.width, frame.height});
}

}  // namespace mavrel
