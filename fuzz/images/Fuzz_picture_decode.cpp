// Decodes arbitrary data as JPEG or PNG and scales it, through the same entry point as the
// image command. Run: mavrel-fuzz-picture_decode -rss_limit_mb=2048 fuzz/images/corpus
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/Log.h"
#include "images/CropScaleOrientation.h"
#include "images/PictureCodec.h"
#include "images/PictureScaling.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mavrel::setLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mavrel;
  if (size < 3) {
    return 0;
  }
  // The first bytes choose the request; the rest is the picture.
  const double side = 1 + data[0] % 64;
  const ScaleRequest request{data[1] & 1 ? ScaleMode::Fill : ScaleMode::Fit,
                             {side, 1 + double(data[2] % 64)},
                             data[1] & 2 ? PictureFormat::Png : PictureFormat::Jpeg,
                             1 + data[1] % 100};
  const std::span<const std::uint8_t> picture(data + 3, size - 3);
  (void)scalePictureData(picture, request);
  if (data[1] & 4) {
    if (auto decoded = decodePicture(picture, {8, 8})) {
      (void)imageCorrectedForCaptureOrientation(*decoded, data[2] % 9);
    }
  }
  return 0;
}
