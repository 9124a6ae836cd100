/*
 * Scales, crops and turns pictures by drawing them with cairo onto a new picture. The sizing
 * functions work out the surface size and the rectangle to draw into, using displayed sides;
 * drawnOnSurface creates the surface, and draw maps the raster into the rectangle with the
 * orientation applied. The pixels come out upright, so the result needs no turning of its own. A
 * size that cannot be represented travels as an empty optional and ends in an empty result.
 */
#include "images/CropScaleOrientation.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <cairo.h>

#include "base/Log.h"

namespace mavrel {
namespace {

constexpr char kScaleFailure[] = "could not scale image";

// Rounds toward zero, so 99.9 becomes 99. Zero and negative sides are not refused here.
std::optional<int> truncatedSide(double side) {
  // Converting a value outside the int range is undefined, so such sides are refused first.
  if (!std::isfinite(side) || std::fabs(side) >= double(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  return static_cast<int>(side);
}

std::optional<PixelSize> truncatedSize(Size size) {
  const auto width = truncatedSide(size.width);
  const auto height = truncatedSide(size.height);
  if (!width || !height) {
    return std::nullopt;
  }
  return PixelSize{*width, *height};
}

// Maps stored points to displayed points for a raster of stored size (w, h).
cairo_matrix_t orientationMatrix(Orientation orientation, double w, double h) {
  // cairo takes the values in the order xx, yx, xy, yy, x0, y0, giving x' = xx*x + xy*y + x0 and
  // y' = yx*x + yy*y + y0. The offsets move the turned raster back to where its corner is at the
  // origin. A new orientation needs a case of its own, since m starts without a value.
  cairo_matrix_t m;
  switch (orientation) {
    case Orientation::Up:
      cairo_matrix_init(&m, 1, 0, 0, 1, 0, 0);
      break;
    case Orientation::Down:
      cairo_matrix_init(&m, -1, 0, 0, -1, w, h);
      break;
    case Orientation::Left:
      cairo_matrix_init(&m, 0, -1, 1, 0, 0, w);
      break;
    case Orientation::Right:
      // With w = 4 and h = 3 this gives x' = 3 - y and y' = x: the stored top left corner (0, 0)
      // lands at (3, 0), the top right of a picture 3 wide and 4 high.
      cairo_matrix_init(&m, 0, 1, -1, 0, h, 0);
      break;
    case Orientation::UpMirrored:
      cairo_matrix_init(&m, -1, 0, 0, 1, w, 0);
      break;
    case Orientation::DownMirrored:
      cairo_matrix_init(&m, 1, 0, 0, -1, 0, h);
      break;
    case Orientation::LeftMirrored:
      // Swaps x and y, which needs no offset because no coordinate turns negative.
      cairo_matrix_init(&m, 0, 1, 1, 0, 0, 0);
      break;
    case Orientation::RightMirrored:
      cairo_matrix_init(&m, 0, -1, -1, 0, h, w);
      break;
  }
  return m;
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDeleter>;

// The surface borrows the picture's pixels without copying them, so the picture must outlive it.
// draw wraps its target this way too, and there cairo writes directly into the picture.
SurfacePtr wrap(const Picture& picture) {
  // cairo only reads a source surface, so handing it the const raster is safe.
  auto* data = reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(picture.pixels()));
  return SurfacePtr(
      cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, picture.rasterSize().width,
                                          picture.rasterSize().height, picture.stride()));
}

// Bilinear sampling reads every source pixel while the picture shrinks by at most half, and is
// many times faster than cairo's box filter; stronger reductions need the box filter to avoid
// aliasing. The decoder's own reduction normally leaves less than half to do here.
cairo_filter_t filterFor(const Picture& source, bool perpendicular, FillPlacement rect) {
  // The rectangle is measured in displayed axes, so the raster's sides are swapped for quarter
  // turns before they are compared.
  const PixelSize raster = source.rasterSize();
  const double width = perpendicular ? raster.height : raster.width;
  const double height = perpendicular ? raster.width : raster.height;
  // For a raster 1000 wide, a rectangle 400 wide gives 800 < 1000 and the box filter; at 500 wide
  // the two are equal and bilinear still serves.
  const bool strong = rect.width * 2 < width || rect.height * 2 < height;
  return strong ? CAIRO_FILTER_GOOD : CAIRO_FILTER_BILINEAR;
}

// Draws the displayed form of `source`, read as carrying `orientation`, into the rectangle
// (x, y, width, height) of `target`.
bool draw(const Picture& source, Orientation orientation, Picture& target, FillPlacement rect) {
  SurfacePtr from = wrap(source);
  SurfacePtr to = wrap(target);
  if (cairo_surface_status(from.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_status(to.get()) != CAIRO_STATUS_SUCCESS) {
    return false;
  }
  ContextPtr cr(cairo_create(to.get()));
  const PixelSize stored = source.storedSize();
  const bool perpendicular = isPerpendicular(orientation);
  const double displayedWidth = perpendicular ? stored.height : stored.width;
  const double displayedHeight = perpendicular ? stored.width : stored.height;

  // The clip is needed because the padded source below has no edge: without it, painting would
  // cover the whole surface. When filling, the rectangle reaches beyond the surface and the
  // surface itself does the cropping.
  cairo_rectangle(cr.get(), rect.x, rect.y, rect.width, rect.height);
  cairo_clip(cr.get());
  // cairo applies the last transformation first, so read these upward: raster to stored size,
  // turned to displayed, scaled to the rectangle, then moved to its place. Changing the order
  // changes the picture.
  cairo_translate(cr.get(), rect.x, rect.y);
  cairo_scale(cr.get(), rect.width / displayedWidth, rect.height / displayedHeight);
  const cairo_matrix_t turn = orientationMatrix(orientation, stored.width, stored.height);
  cairo_transform(cr.get(), &turn);
  // The raster can be smaller than the stored size if it was reduced while decoding: 1000 pixels
  // standing for 4000 are scaled by 4 here, so that the matrix above can work in stored units.
  cairo_scale(cr.get(), double(stored.width) / source.rasterSize().width,
              double(stored.height) / source.rasterSize().height);
  cairo_set_source_surface(cr.get(), from.get(), 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr.get());
  // Padding keeps the picture's edge pixels opaque where the filter reaches past them.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(pattern, filterFor(source, perpendicular, rect));
  // Replaces the target's pixels instead of blending over them, so transparency in the source is
  // carried over as it is.
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr.get());
  const bool drawn = cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS;
  // The status had to be read before this point, as the context is gone afterwards. The flush then
  // completes any pending drawing in the picture's own memory before the surface is released.
  cr.reset();
  cairo_surface_flush(to.get());
  return drawn;
}

std::optional<Picture> drawnOnSurface(const Picture& picture, Orientation orientation,
                                      std::optional<PixelSize> surfaceSize, FillPlacement rect) {
  // Lets callers pass a computed size without checking it first.
  if (!surfaceSize) {
    return std::nullopt;
  }
  auto result = Picture::create(*surfaceSize);
  if (!result || !draw(picture, orientation, *result, rect)) {
    return std::nullopt;
  }
  return result;
}

}  // namespace

// The smaller factor wins so that both sides fit: 400 by 300 into 100 by 100 has factors 0.25 and
// 0.333, and 0.25 gives 100 by 75.
std::optional<PixelSize> fittedSizeForSize(PixelSize picture, Size target) {
  const double w = picture.width;
  const double h = picture.height;
  if (w == target.width && h == target.height) {
    return truncatedSize(target);
  }
  const double widthFactor = target.width / w;
  const double heightFactor = target.height / h;
  const double scale = widthFactor > heightFactor ? heightFactor : widthFactor;
  // Floating-point rounding can push a product slightly above the target, so each side is capped.
  const double width = w * scale < target.width ? w * scale : target.width;
  const double height = h * scale < target.height ? h * scale : target.height;
  return truncatedSize({width, height});
}

std::optional<PixelSize> filledSizeForSize(Size target) {
  return truncatedSize(target);
}

FillPlacement fillPlacementForSize(PixelSize picture, Size target) {
  const double w = picture.width;
  const double h = picture.height;
  if (w == target.width && h == target.height) {
    return {0, 0, target.width, target.height};
  }
  const double widthFactor = target.width / w;
  const double heightFactor = target.height / h;
  const double scale = widthFactor > heightFactor ? widthFactor : heightFactor;
  FillPlacement placement{0, 0, w * scale, h * scale};
  if (widthFactor > heightFactor) {
    placement.y = (target.height - placement.height) * 0.5;
  } else if (widthFactor < heightFactor) {
    placement.x = (target.width - placement.width) * 0.5;
  }
  return placement;
}

std::optional<Picture> imageByScalingNotCroppingForSize(const Picture& picture, Size target) {
  const auto size = fittedSizeForSize(picture.size(), target);
  // The zeros only stand in for a missing size; drawnOnSurface returns before using the rectangle
  // then.
  const FillPlacement rect{0, 0, double(size ? size->width : 0), double(size ? size->height : 0)};
  auto result = drawnOnSurface(picture, picture.orientation(), size, rect);
  if (!result) {
    log(kScaleFailure);
  }
  return result;
}

std::optional<Picture> imageByScalingAndCroppingForSize(const Picture& picture, Size target) {
  const FillPlacement rect = fillPlacementForSize(picture.size(), target);
  auto result = drawnOnSurface(picture, picture.orientation(), filledSizeForSize(target), rect);
  if (!result) {
    log(kScaleFailure);
  }
  return result;
}

// Uses the stored size and the given tag, ignoring the orientation the picture carries. The sides
// are swapped for quarter turns, so 4000 by 3000 becomes 3000 by 4000 without scaling the stored
// size. Failures are not logged here, unlike in the two scaling functions.
std::optional<Picture> imageCorrectedForCaptureOrientation(const Picture& picture, int tag) {
  // An unknown tag turns nothing; the raster keeps its own proportions rather than being
  // stretched to a size it was not made for.
  const Orientation orientation = orientationFromTag(tag).value_or(Orientation::Up);
  const PixelSize stored = picture.storedSize();
  const PixelSize size =
      isPerpendicular(orientation) ? PixelSize{stored.height, stored.width} : stored;
  return drawnOnSurface(picture, orientation, size,
                        {0, 0, double(size.width), double(size.height)});
}

std::optional<Picture> imageCorrectedForCaptureOrientation(const Picture& picture) {
  // Relies on the enum's numeric values being the tags that orientationFromTag reads.
  return imageCorrectedForCaptureOrientation(picture, static_cast<int>(picture.orientation()));
}

}  // namespace mavrel
