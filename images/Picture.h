#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace mavrel {

/// The platform's orientation numbering: how the stored raster must be turned to be seen.
enum class Orientation : int {
  Up = 0,
  Down = 1,
  Left = 2,
  Right = 3,
  UpMirrored = 4,
  DownMirrored = 5,
  LeftMirrored = 6,
  RightMirrored = 7,
};

/// Answers the orientation for a tag value, or none outside 0 to 7.
std::optional<Orientation> orientationFromTag(int tag);
/// True for the tags whose displayed form has width and height exchanged.
bool isPerpendicular(Orientation orientation);

/// A target or displayed size in pixels; targets may have fractional sides.
struct Size {
  double width = 0;
  double height = 0;
};

/// Whole-pixel sides of a raster.
struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

/// Surfaces larger than this are refused rather than attempted, which keeps memory bounded
/// whatever sizes a caller or a file header asks for.
inline constexpr int kMaxPictureSide = 32767;
inline constexpr std::int64_t kMaxPicturePixels = 100'000'000;

/// True when a raster of these sides can be made: both positive and within the limits above.
bool isPossiblePictureSize(PixelSize size);

/// A picture: a stored raster of premultiplied 32-bit ARGB pixels in native byte order (the
/// layout cairo draws with), an orientation tag, and the stored size in points. The stored size
/// equals the raster size except for pictures decoded at a reduced scale, whose raster is smaller
/// than the size they stand for; sizes computed from such a picture are those of the full one.
class Picture {
 public:
  enum class Fill { Transparent, Uninitialized };

  /// A new raster, or none when the size is impossible or memory cannot be had.
  static std::optional<Picture> create(PixelSize size, Fill fill = Fill::Transparent);

  Picture(Picture&&) noexcept = default;
  Picture& operator=(Picture&&) noexcept = default;

  PixelSize rasterSize() const { return rasterSize_; }
  int stride() const { return rasterSize_.width * 4; }
  std::uint32_t* pixels() { return pixels_.get(); }
  const std::uint32_t* pixels() const { return pixels_.get(); }
  /// Premultiplied ARGB of one raster pixel.
  std::uint32_t pixelAt(int x, int y) const {
    return pixels_[std::size_t(y) * rasterSize_.width + x];
  }

  Orientation orientation() const { return orientation_; }
  void setOrientation(Orientation orientation) { orientation_ = orientation; }

  PixelSize storedSize() const { return storedSize_; }
  /// Marks the raster as a reduced stand-in for a picture of this stored size.
  void setStoredSize(PixelSize size) { storedSize_ = size; }
  /// The stored size, with the sides exchanged for the perpendicular orientations.
  PixelSize size() const;

 private:
  Picture(std::unique_ptr<std::uint32_t[]> pixels, PixelSize size);

  std::unique_ptr<std::uint32_t[]> pixels_;
  PixelSize rasterSize_;
  PixelSize storedSize_;
  Orientation orientation_ = Orientation::Up;
};

}  // namespace mavrel
