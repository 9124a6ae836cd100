#pragma once

#include <cstdint>
#include <span>

#include "images/Outcome.h"
#include "images/PictureCodec.h"

namespace mavrel {

enum class ScaleMode { Fit, Fill };

struct ScaleRequest {
  ScaleMode mode = ScaleMode::Fit;
  Size target;
  PictureFormat format = PictureFormat::Jpeg;
  /// JPEG quality in percent; PNG ignores it.
  int quality = 50;
};

struct ScaledPicture {
  Bytes data;
  PixelSize size;
};

/// Decodes JPEG or PNG data, fits it inside or fills the target (turned upright on the way) and
/// encodes the result. The decoder works at a reduced scale where the target is much smaller than
/// the picture; the result's size is the one computed from the full picture.
Outcome<ScaledPicture> scalePictureData(std::span<const std::uint8_t> data,
                                        const ScaleRequest& request);

}  // namespace mavrel
