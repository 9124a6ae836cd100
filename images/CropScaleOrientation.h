#pragma once

#include <optional>

#include "images/Picture.h"

namespace mavrel {

/// Where fill-and-crop draws the whole picture on a surface of the target size: the overflow on
/// one axis lies outside the surface, equally on both sides.
struct FillPlacement {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

/// The output size of fitting a picture of displayed size `picture` inside `target`, the sides
/// truncated to whole pixels; none when a side is not a finite number in the integer range.
std::optional<PixelSize> fittedSizeForSize(PixelSize picture, Size target);
/// The output size of filling `target`: its sides truncated to whole pixels, or none as above.
std::optional<PixelSize> filledSizeForSize(Size target);
/// The rectangle fill-and-crop draws a picture of displayed size `picture` into.
FillPlacement fillPlacementForSize(PixelSize picture, Size target);

/// Fits the picture inside the target, aspect ratio kept. None, with the log line
/// "could not scale image", when the surface cannot be made.
std::optional<Picture> imageByScalingNotCroppingForSize(const Picture& picture, Size target);
/// Fills the target exactly and crops the overflow around the centre. None, with the same log
/// line, when the surface cannot be made.
std::optional<Picture> imageByScalingAndCroppingForSize(const Picture& picture, Size target);

/// Turns the stored raster upright as if it carried the orientation `tag`. Tags outside 0 to 7
/// turn nothing.
std::optional<Picture> imageCorrectedForCaptureOrientation(const Picture& picture, int tag);
/// The same, with the picture's own orientation.
std::optional<Picture> imageCorrectedForCaptureOrientation(const Picture& picture);

}  // namespace mavrel
