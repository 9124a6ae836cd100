/*
 * Cuts a rectangle out of an RGBA camera frame and shrinks it by averaging square blocks,
 * converting to premultiplied ARGB pixels in the same pass.
 */
#include "images/FramePicture.h"

#include <cstdint>

namespace mavrel {

std::optional<Picture> pictureOfFramePart(const CameraFrame& frame, const FramePart& part,
                                          int factor) {
  if (frame.empty() || factor < 1 || part.x < 0 || part.y < 0 || part.width <= 0 ||
      part.height <= 0 || part.x + part.width > frame.width ||
      part.y + part.height > frame.height ||
      frame.rgba->size() < std::size_t(frame.width) * frame.height * 4) {
    return std::nullopt;
  }
  // Whole blocks only: a part 10 wide with factor 4 gives 2 pixels, and its last 2 columns are not
  // read.
  const PixelSize size{part.width / factor, part.height / factor};
  // Clearing is skipped because the loops below write the pixels.
  auto picture = Picture::create(size, Picture::Fill::Uninitialized);
  if (!picture) {
    return std::nullopt;
  }
  picture->setStoredSize({part.width, part.height});
  const std::uint8_t* const rgba = frame.rgba->data();
  const std::size_t rowBytes = std::size_t(frame.width) * 4;
  const std::uint32_t count = std::uint32_t(factor * factor);
  std::uint32_t* out = picture->pixels();
  for (int y = 0; y < size.height; ++y) {
    const std::uint8_t* row =
        rgba + std::size_t(part.y + y * factor) * rowBytes + std::size_t(part.x) * 4;
    for (int x = 0; x < size.width; ++x) {
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (int dy = 0; dy < factor; ++dy) {
        const std::uint8_t* in = row + dy * rowBytes + std::size_t(x * factor) * 4;
        for (int dx = 0; dx < factor; ++dx, in += 4) {
          const std::uint32_t alpha = in[3];
          for (int c = 0; c < 3; ++c) {
            // Colour is weighted by alpha before averaging, so transparent pixels do not tint the
            // block. The 127 rounds to nearest: 200 at alpha 128 gives 25727 / 255, which is 100.
            sum[c] += alpha == 255 ? in[c] : (in[c] * alpha + 127) / 255;
          }
          sum[3] += alpha;
        }
      }
      *out++ = (sum[3] / count) << 24 | (sum[0] / count) << 16 | (sum[1] / count) << 8 |
               (sum[2] / count);
    }
  }
  return picture;
}

}  // namespace mavrel
