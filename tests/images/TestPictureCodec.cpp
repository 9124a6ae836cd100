/*
 * Tests decoding and encoding of JPEG and PNG pictures, and the scaling built on them. Most tests
 * encode a picture of four coloured quadrants, decode it and compare the corner colours, which
 * shows turns, mirroring and crops at once. JPEG is lossy, so colours are snapped before
 * comparing, while PNG pixels must match exactly. Helpers patch sizes into encoded files to build
 * headers that claim impossible pictures. Damaged files and unusable targets must come back as
 * errors with a text.
 */
#include "images/PictureCodec.h"

#include <gtest/gtest.h>

#include "images/PictureScaling.h"
#include "tests/images/PictureFixtures.h"

namespace mavrel {
namespace {

using testing::Corners;
using testing::cornersOf;
using testing::kBlue;
using testing::kGreen;
using testing::kRed;
using testing::kWhite;
using testing::quadrants;
using testing::snapped;

// The order is top left, top right, bottom left, bottom right.
const Corners kUpright{kRed, kGreen, kBlue, kWhite};

TEST(PictureCodec, jpeg_round_trip_keeps_size_and_colours) {
  const auto picture = decodePicture(testing::jpegOf(quadrants(64, 32)));
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->rasterSize(), (PixelSize{64, 32}));
  EXPECT_EQ(picture->orientation(), Orientation::Up);
  EXPECT_EQ(snapped(cornersOf(*picture)), kUpright);
}

TEST(PictureCodec, png_round_trip_is_exact_including_partial_transparency) {
  Picture original = quadrants(10, 6);
  // PNG stores colour that is not premultiplied, so red 0x40 at alpha 0x80 is divided on writing
  // and multiplied on reading. 64 * 255 / 128 is 127.5, and both 127 and 128 come back as 64 when
  // rounded.
  original.pixels()[0] = 0x80400000;  // half-transparent red, premultiplied
  original.pixels()[1] = 0x00000000;  // transparent
  const auto picture = decodePicture(testing::pngOf(original));
  ASSERT_TRUE(picture) << picture.error();
  ASSERT_EQ(picture->rasterSize(), (PixelSize{10, 6}));
  // 60 is the 10 x 6 pixels of the whole picture.
  EXPECT_TRUE(std::equal(original.pixels(), original.pixels() + 60, picture->pixels()));
}

TEST(PictureCodec, transparent_areas_encode_as_black_jpeg) {
  auto clear = Picture::create({16, 16});
  const auto picture = decodePicture(testing::jpegOf(*clear));
  ASSERT_TRUE(picture);
  // JPEG has no alpha, so the pixel comes back opaque, and black because a clear premultiplied
  // pixel has no colour.
  EXPECT_EQ(snapped(picture->pixelAt(8, 8)), 0xff000000u);
}

TEST(PictureCodec, exif_orientation_of_a_jpeg_maps_to_the_platform_tag) {
  const std::pair<int, Orientation> cases[] = {
      {1, Orientation::Up},
      {2, Orientation::UpMirrored},
      {3, Orientation::Down},
      {4, Orientation::DownMirrored},
      {5, Orientation::LeftMirrored},
      {6, Orientation::Right},
      {7, Orientation::RightMirrored},
      {8, Orientation::Left},
  };
  const Bytes jpeg = testing::jpegOf(quadrants(40, 20));
  for (const auto& [exif, tag] : cases) {
    const auto picture = decodePicture(testing::withExifOrientation(jpeg, exif));
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->orientation(), tag) << exif;
    // The stored size ignores the tag: even the quarter turns, 5 to 8, keep 40 x 20.
    EXPECT_EQ(picture->storedSize(), (PixelSize{40, 20}));
  }
  // EXIF defines 1 to 8, so 0 and 9 are the nearest invalid values. They read as no orientation,
  // like a file without the tag.
  for (const int invalid : {0, 9, 255}) {
    EXPECT_EQ(exifOrientationOfJpeg(testing::withExifOrientation(jpeg, invalid)), std::nullopt);
  }
  EXPECT_EQ(exifOrientationOfJpeg(jpeg), std::nullopt);
}

TEST(PictureCodec, reduced_decode_covers_what_is_needed_and_keeps_the_full_size) {
  const Bytes jpeg = testing::jpegOf(quadrants(1600, 1200));
  struct Case {
    PixelSize needed;
    PixelSize raster;
  };
  // The reduced rasters are whole eighths of 1600 x 1200 and must cover the needed size on both
  // sides. An empty size asks for the full picture.
  const Case cases[] = {
      {{}, {1600, 1200}},       {{1600, 1200}, {1600, 1200}},
      {{400, 300}, {400, 300}},  // exactly a quarter
      {{401, 300}, {600, 450}},  // just over a quarter needs three eighths
      {{100, 100}, {200, 150}},  // an eighth is the smallest step
  };
  for (const auto& c : cases) {
    const auto picture = decodePicture(jpeg, c.needed);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->rasterSize(), c.raster) << c.needed.width;
    // The full size must survive a reduced decode, since scaling has to be worked out from the
    // real picture and not from the smaller raster.
    EXPECT_EQ(picture->storedSize(), (PixelSize{1600, 1200}));
    EXPECT_EQ(snapped(cornersOf(*picture)), kUpright);
  }
  // A turned picture needs the sides exchanged before they are compared with its raster.
  const auto turned = decodePicture(testing::withExifOrientation(jpeg, 6), {300, 401});
  ASSERT_TRUE(turned);
  // After the exchange 401 x 300 is needed. One eighth of the width is 200, so 401 takes three of
  // them, giving 600 x 450.
  EXPECT_EQ(turned->rasterSize(), (PixelSize{600, 450}));
}

TEST(PictureCodec, scaling_a_turned_jpeg_gives_an_upright_picture_of_the_exact_size) {
  // Stored 800 x 600, tagged Right: seen as 600 x 800.
  const Bytes jpeg = testing::withExifOrientation(testing::jpegOf(quadrants(800, 600)), 6);
  // Fit keeps the proportions: 600 x 800 into 150 x 150 gives 112.5 x 150, stored as 112 x 150,
  // and 1000 x 1000 enlarges to 750 x 1000. Fill gives exactly the box and crops what sticks out.
  const std::pair<ScaleRequest, PixelSize> cases[] = {
      {{ScaleMode::Fit, {150, 150}, PictureFormat::Png, 50}, {112, 150}},
      {{ScaleMode::Fit, {600, 800}, PictureFormat::Jpeg, 90}, {600, 800}},
      {{ScaleMode::Fill, {150, 150}, PictureFormat::Png, 50}, {150, 150}},
      {{ScaleMode::Fill, {90, 300}, PictureFormat::Jpeg, 90}, {90, 300}},
      {{ScaleMode::Fit, {1000, 1000}, PictureFormat::Jpeg, 90}, {750, 1000}},
  };
  for (const auto& [request, size] : cases) {
    const auto scaled = scalePictureData(jpeg, request);
    ASSERT_TRUE(scaled) << scaled.error();
    EXPECT_EQ(scaled->size, size);
    const auto picture = decodePicture(scaled->data);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->rasterSize(), size);
    // The four colours must still be in the corners after a Fill, so the crop has to keep both
    // sides of the middle. Their order shows the turn has been applied to the pixels.
    EXPECT_EQ(snapped(cornersOf(*picture)), (Corners{kBlue, kRed, kWhite, kGreen}));
  }
}

TEST(PictureCodec, quality_changes_the_jpeg_size) {
  const Bytes jpeg = testing::jpegOf(quadrants(400, 400));
  auto sizeAt = [&](int quality) {
    const auto scaled =
        scalePictureData(jpeg, {ScaleMode::Fit, {200, 200}, PictureFormat::Jpeg, quality});
    EXPECT_TRUE(scaled);
    // The zero only keeps the lambda going after a failure. It could satisfy the comparison below,
    // but the expectation above has already failed the test.
    return scaled ? scaled->data.size() : 0;
  };
  EXPECT_LT(sizeAt(10), sizeAt(95));
}

// Sets the frame size in a JPEG's SOF0 segment.
Bytes withJpegSize(Bytes jpeg, int width, int height) {
  // Looks for the marker bytes ff c0 from just after the start marker. Behind them come the length
  // (2 bytes) and the precision (1), then height before width, each high byte first. The loop
  // bound keeps the last write, at i + 8, inside the data.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      jpeg[i + 5] = std::uint8_t(height >> 8);
      jpeg[i + 6] = std::uint8_t(height);
      jpeg[i + 7] = std::uint8_t(width >> 8);
      jpeg[i + 8] = std::uint8_t(width);
      break;
    }
  }
  return jpeg;
}

// Sets the size in a PNG's IHDR chunk and mends its checksum, so that the size itself is what
// a reader must refuse.
Bytes withPngSize(Bytes png, std::uint32_t width, std::uint32_t height) {
  for (int i = 0; i < 4; ++i) {
    // The 8-byte signature, the chunk length and the chunk type put the width at offset 16 and the
    // height at 20, both high byte first.
    png[16 + i] = std::uint8_t(width >> (24 - 8 * i));
    png[20 + i] = std::uint8_t(height >> (24 - 8 * i));
  }
  // CRC-32 over the chunk type and data, as PNG readers check it.
  std::uint32_t crc = 0xffffffff;
  // The checksum covers the 4 type bytes and 13 data bytes, offsets 12 to 28, and is stored right
  // after them at 29. The chunk length before the type is not included.
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) {
      crc = crc & 1 ? 0xedb88320 ^ (crc >> 1) : crc >> 1;
    }
  }
  crc ^= 0xffffffff;
  for (int i = 0; i < 4; ++i) {
    png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
  }
  return png;
}

TEST(PictureCodec, bad_input_gives_a_clear_error) {
  const Bytes jpeg = testing::jpegOf(quadrants(64, 64));
  const Bytes png = testing::pngOf(quadrants(64, 64));
  Bytes corruptScan = jpeg;
  // The last two bytes, the end marker, are kept, so the file still looks complete and the damage
  // lies in the picture data alone.
  std::fill(corruptScan.end() - 200, corruptScan.end() - 2, 0xff);
  Bytes corruptPng = png;
  // If the image data chunk is the last before IEND, the final 16 bytes are its checksum and the
  // IEND chunk, so this byte belongs to the compressed data.
  corruptPng[png.size() - 20] ^= 0x5a;
  Bytes damagedLength = jpeg;
  damagedLength[4] = 0xff;  // the JFIF segment's length now runs far past the end

  struct Case {
    const char* what;
    Bytes data;
  };
  // The huge sizes fit their header fields: 65000 is below the 16-bit limit of JPEG, yet 65000 x
  // 65000 is over 4.2 billion pixels. They have to be refused as sizes, not as unreadable numbers.
  const Case cases[] = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"JPEG start only", {0xff, 0xd8}},
      {"PNG signature only", Bytes(png.begin(), png.begin() + 8)},
      {"truncated JPEG", Bytes(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2))},
      {"truncated PNG", Bytes(png.begin(), png.begin() + long(png.size() / 2))},
      {"corrupt JPEG scan", corruptScan},
      {"corrupt PNG data", corruptPng},
      {"damaged JPEG segment length", damagedLength},
      {"JPEG of 0 x 0", withJpegSize(jpeg, 0, 0)},
      {"JPEG of 65000 x 65000", withJpegSize(jpeg, 65000, 65000)},
      {"JPEG of 20000 x 20000", withJpegSize(jpeg, 20000, 20000)},
      {"PNG of 100000 x 100000", withPngSize(png, 100000, 100000)},
      {"PNG of 30000 x 30000", withPngSize(png, 30000, 30000)},
      {"PNG of 0 x 5", withPngSize(png, 0, 5)},
  };
  for (const auto& c : cases) {
    const auto picture = decodePicture(c.data);
    EXPECT_FALSE(picture) << c.what;
    EXPECT_FALSE(picture.error().empty()) << c.what;
    // Scaling has to pass the decoding failure on, even for a small and valid target.
    const auto scaled = scalePictureData(c.data, {ScaleMode::Fit, {16, 16}});
    EXPECT_FALSE(scaled) << c.what;
  }
}

TEST(PictureCodec, impossible_targets_fail_before_any_decoding) {
  // The JPEG itself is good, so the target alone must cause the error. The text is the one the
  // image command's tests look for in its error output.
  const Bytes jpeg = testing::jpegOf(quadrants(64, 64));
  for (const Size target : {Size{0, 0}, Size{-5, 10}, Size{100000, 100000}}) {
    for (const ScaleMode mode : {ScaleMode::Fit, ScaleMode::Fill}) {
      const auto scaled = scalePictureData(jpeg, {mode, target});
      ASSERT_FALSE(scaled);
      EXPECT_NE(scaled.error().find("could not scale image"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace mavrel
