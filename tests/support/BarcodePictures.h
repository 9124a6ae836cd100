#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include "ports/Camera.h"

namespace mavrel::testing {

/// How a code appears in a camera frame: modules `module` pixels wide (fractions allowed), turned
/// `degrees` clockwise about the frame's centre, dark on white. Linear codes are `barHeight` tall.
struct CodeLayout {
  double module = 2;
  double degrees = 0;
  double barHeight = 60;
};

/// A camera frame showing a code made by zxing-cpp's own writer.
inline CameraFrame frameWithCode(ZXing::BarcodeFormat format, const std::string& text,
                                 CodeLayout layout = {}, int width = 640, int height = 480) {
  const ZXing::BitMatrix matrix = ZXing::MultiFormatWriter(format).setMargin(0).encode(text, 0, 0);
  const bool linear = matrix.height() <= 2;
  const double codeWidth = matrix.width() * layout.module;
  const double codeHeight = linear ? layout.barHeight : matrix.height() * layout.module;
  const double angle = layout.degrees * M_PI / 180;
  const double cosine = std::cos(angle);
  const double sine = std::sin(angle);
  auto rgba = std::make_shared<std::vector<std::uint8_t>>(
      static_cast<std::size_t>(width) * height * 4, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The point of the code that lands on this pixel.
      const double dx = x + 0.5 - width / 2.0;
      const double dy = y + 0.5 - height / 2.0;
      const double u = cosine * dx + sine * dy + codeWidth / 2;
      const double v = -sine * dx + cosine * dy + codeHeight / 2;
      if (u < 0 || v < 0 || u >= codeWidth || v >= codeHeight) {
        continue;
      }
      const int column = static_cast<int>(u / layout.module);
      const int row = linear ? 0 : static_cast<int>(v / layout.module);
      if (matrix.get(column, row)) {
        auto* pixel = rgba->data() + (static_cast<std::size_t>(y) * width + x) * 4;
        pixel[0] = pixel[1] = pixel[2] = 24;
      }
    }
  }
  return CameraFrame{width, height, std::move(rgba)};
}

/// A frame of one colour, no code in it.
inline CameraFrame plainFrame(int width = 640, int height = 480, std::uint8_t grey = 200) {
  return CameraFrame{width, height,
                     std::make_shared<std::vector<std::uint8_t>>(
                         static_cast<std::size_t>(width) * height * 4, grey)};
}

}  // namespace mavrel::testing
