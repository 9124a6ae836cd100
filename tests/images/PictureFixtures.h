#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Log.h"
#include "images/Picture.h"
#include "images/PictureCodec.h"

namespace mavrel::testing {

constexpr std::uint32_t kRed = 0xffff0000;
constexpr std::uint32_t kGreen = 0xff00ff00;
constexpr std::uint32_t kBlue = 0xff0000ff;
constexpr std::uint32_t kWhite = 0xffffffff;

/// Colours at the four corners of a picture, read at the corner pixels.
struct Corners {
  std::uint32_t topLeft, topRight, bottomLeft, bottomRight;
  bool operator==(const Corners&) const = default;
};

inline void PrintTo(const Corners& c, std::ostream* os) {
  *os << std::hex << "{TL " << c.topLeft << ", TR " << c.topRight << ", BL " << c.bottomLeft
      << ", BR " << c.bottomRight << "}";
}

/// A raster split into four quadrants: red, green above blue, white.
inline Picture quadrants(int width, int height, Orientation orientation = Orientation::Up) {
  auto picture = Picture::create({width, height});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool right = x >= width / 2;
      const bool bottom = y >= height / 2;
      picture->pixels()[y * width + x] =
          bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
    }
  }
  picture->setOrientation(orientation);
  return std::move(*picture);
}

/// Vertical bands of equal width, left to right in the given colours.
inline Picture bands(int width, int height, const std::vector<std::uint32_t>& colours) {
  auto picture = Picture::create({width, height});
  const int band = width / int(colours.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      picture->pixels()[y * width + x] =
          colours[std::min<std::size_t>(x / band, colours.size() - 1)];
    }
  }
  return std::move(*picture);
}

inline Corners cornersOf(const Picture& picture) {
  const int w = picture.rasterSize().width;
  const int h = picture.rasterSize().height;
  return {picture.pixelAt(0, 0), picture.pixelAt(w - 1, 0), picture.pixelAt(0, h - 1),
          picture.pixelAt(w - 1, h - 1)};
}

/// Snaps each channel to 0 or 255, so that colours survive JPEG's small errors in comparisons.
inline std::uint32_t snapped(std::uint32_t argb) {
  std::uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    out |= ((argb >> shift & 0xff) >= 128 ? 0xffu : 0u) << shift;
  }
  return out;
}

inline Corners snapped(Corners c) {
  return {snapped(c.topLeft), snapped(c.topRight), snapped(c.bottomLeft), snapped(c.bottomRight)};
}

inline Bytes jpegOf(const Picture& picture, int quality = 90) {
  auto data = encodeJpeg(picture, quality);
  EXPECT_TRUE(data) << data.error();
  return data ? *data : Bytes{};
}

inline Bytes pngOf(const Picture& picture) {
  auto data = encodePng(picture);
  EXPECT_TRUE(data) << data.error();
  return data ? *data : Bytes{};
}

/// A JPEG with an EXIF segment right after the start-of-image marker holding only the
/// orientation (1 to 8, EXIF numbering), in little-endian byte order as many cameras write it.
inline Bytes withExifOrientation(const Bytes& jpeg, int exifOrientation) {
  const std::vector<std::uint8_t> tiff = {
      'I',  'I',  0x2a, 0x00, 0x08, 0x00, 0x00, 0x00,  // header, IFD0 at 8
      0x01, 0x00,                                      // one entry
      0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, std::uint8_t(exifOrientation),
      0x00, 0x00, 0x00,         // orientation, SHORT, 1
      0x00, 0x00, 0x00, 0x00};  // no next IFD
  const std::size_t length = 2 + 6 + tiff.size();
  const std::vector<std::uint8_t> head = {
      0xff, 0xe1, std::uint8_t(length >> 8), std::uint8_t(length & 0xff), 'E', 'x', 'i', 'f', 0, 0};
  Bytes out;
  out.reserve(jpeg.size() + head.size() + tiff.size());
  out.insert(out.end(), jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), tiff.begin(), tiff.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

/// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = setLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { setLogSink(previous_); }
  std::vector<std::string> lines;

 private:
  LogSink previous_;
};

/// A fresh folder under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mavrel-images-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace mavrel::testing
