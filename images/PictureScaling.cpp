/*
 * Turns encoded picture data into a scaled, re-encoded picture. The header is read first, so an
 * impossible target is refused before any pixels are decoded. The sides the scaling will need then
 * go to the decoder, which may decode at a reduced scale. Scaling and encoding follow, and the
 * first step that fails ends the run with its failure.
 */
#include "images/PictureScaling.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "images/CropScaleOrientation.h"

namespace mavrel {
namespace {

int neededSide(double side) {
  // Beyond the largest possible raster any side needs the full decode; clamping first keeps
  // the conversion defined.
  return int(std::ceil(std::clamp(side, 0.0, double(kMaxPictureSide) + 1)));
}

Failure impossibleTarget(const ScaleRequest& request) {
  return Failure{fmt::format("could not scale image: no picture can be made for the target {}x{}",
                             request.target.width, request.target.height)};
}

}  // namespace

Outcome<ScaledPicture> scalePictureData(std::span<const std::uint8_t> data,
                                        const ScaleRequest& request) {
  auto info = inspectPicture(data);
  if (!info) {
    return Failure{info.error()};
  }
  // The target applies to the upright picture, so a quarter turn swaps the sides: 4000x3000 as
  // stored is displayed as 3000x4000.
  const PixelSize displayed = isPerpendicular(info->orientation)
                                  ? PixelSize{info->storedSize.height, info->storedSize.width}
                                  : info->storedSize;
  PixelSize needed;
  if (request.mode == ScaleMode::Fit) {
    const auto size = fittedSizeForSize(displayed, request.target);
    if (!size || !isPossiblePictureSize(*size)) {
      return impossibleTarget(request);
    }
    needed = *size;
  } else {
    const auto size = filledSizeForSize(request.target);
    if (!size || !isPossiblePictureSize(*size)) {
      return impossibleTarget(request);
    }
    const FillPlacement placement = fillPlacementForSize(displayed, request.target);
    // Filling may scale the picture past the target in one direction before cropping, so the
    // decoder must supply the placement's sides, not the target's. They are rounded up: 300.2
    // needs 301, as 300 pixels would have to be enlarged.
    needed = {neededSide(placement.width), neededSide(placement.height)};
  }

  auto picture = decodePicture(data, needed);
  if (!picture) {
    return Failure{picture.error()};
  }
  auto scaled = request.mode == ScaleMode::Fit
                    ? imageByScalingNotCroppingForSize(*picture, request.target)
                    : imageByScalingAndCroppingForSize(*picture, request.target);
  if (!scaled) {
    return impossibleTarget(request);
  }
  auto encoded = request.format == PictureFormat::Png ? encodePng(*scaled)
                                                      : encodeJpeg(*scaled, request.quality);
  if (!encoded) {
    return Failure{encoded.error()};
  }
  return ScaledPicture{std::move(*encoded), scaled->rasterSize()};
}

}  // namespace mavrel
