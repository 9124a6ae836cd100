#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/Json.h"
#include "images/Outcome.h"
#include "images/Picture.h"

namespace mavrel {

enum class PictureFormat { Jpeg, Png };

/// What the header of encoded picture data says, read without decoding the pixels.
struct PictureInfo {
  PictureFormat format = PictureFormat::Jpeg;
  PixelSize storedSize;
  Orientation orientation = Orientation::Up;
};

/// Reads format, size and orientation (from a JPEG's EXIF segment; PNG pictures are upright).
Outcome<PictureInfo> inspectPicture(std::span<const std::uint8_t> data);

/// Decodes JPEG or PNG data into a picture carrying its orientation. A JPEG is decoded at the
/// largest reduction the decoder offers whose displayed raster still has at least the sides of
/// `needed`, which saves most of the work when the picture is scaled down afterwards; the picture
/// keeps the stored size of the full one. A zero `needed` decodes at full size.
Outcome<Picture> decodePicture(std::span<const std::uint8_t> data, PixelSize needed = {});

/// Encodes the raster as baseline JPEG at `quality` (1 to 100, clamped); transparent areas come
/// out black. The orientation is not recorded: encode upright pictures.
Outcome<Bytes> encodeJpeg(const Picture& picture, int quality);
/// Encodes the raster as 8-bit RGBA PNG.
Outcome<Bytes> encodePng(const Picture& picture);

/// The orientation recorded in a JPEG's EXIF segment (tag 0x0112), none when there is none or
/// the segment is damaged.
std::optional<Orientation> exifOrientationOfJpeg(std::span<const std::uint8_t> data);

}  // namespace mavrel
