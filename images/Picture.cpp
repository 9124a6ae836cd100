/*
 * Makes pixel rasters within fixed size limits and works out the size a picture has once its
 * orientation is applied. Impossible sizes and failed allocations both come back as an empty
 * optional, not as an exception.
 */
#include "images/Picture.h"

#include <algorithm>
#include <new>

namespace mavrel {

std::optional<Orientation> orientationFromTag(int tag) {
  if (tag < 0 || tag > 7) {
    return std::nullopt;
  }
  return static_cast<Orientation>(tag);
}

bool isPerpendicular(Orientation orientation) {
  switch (orientation) {
    case Orientation::Left:
    case Orientation::Right:
    case Orientation::LeftMirrored:
    case Orientation::RightMirrored:
      return true;
    default:
      return false;
  }
}

// Both limits matter: 32767x32767 passes the side test but has over a billion pixels, while
// 10000x10000 is exactly at the pixel limit and passes.
bool isPossiblePictureSize(PixelSize size) {
  return size.width > 0 && size.height > 0 && size.width <= kMaxPictureSide &&
         size.height <= kMaxPictureSide &&
         std::int64_t(size.width) * size.height <= kMaxPicturePixels;
}

std::optional<Picture> Picture::create(PixelSize size, Fill fill) {
  if (!isPossiblePictureSize(size)) {
    return std::nullopt;
  }
  const std::size_t count = std::size_t(size.width) * std::size_t(size.height);
  // This form of `new` leaves the pixels unset, so a caller asking for `Uninitialized` must write
  // them before reading.
  std::unique_ptr<std::uint32_t[]> pixels(new (std::nothrow) std::uint32_t[count]);
  if (!pixels) {
    return std::nullopt;
  }
  if (fill == Fill::Transparent) {
    std::fill_n(pixels.get(), count, 0u);
  }
  return Picture(std::move(pixels), size);
}

Picture::Picture(std::unique_ptr<std::uint32_t[]> pixels, PixelSize size)
    : pixels_(std::move(pixels)), rasterSize_(size), storedSize_(size) {}

PixelSize Picture::size() const {
  if (isPerpendicular(orientation_)) {
    return {storedSize_.height, storedSize_.width};
  }
  return storedSize_;
}

}  // namespace mavrel
