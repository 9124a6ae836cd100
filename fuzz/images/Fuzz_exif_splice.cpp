// Splices EXIF segments into arbitrary data, and builds segments from arbitrary metadata.
// Run: mavrel-fuzz-exif_splice fuzz/images/corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "images/JpegSegments.h"
#include "images/MVLJpegHeaderWriter.h"
#include "images/PictureCodec.h"

namespace {

using namespace mavrel;

constexpr char kEmptySegment[] =
    "ffe10028457869660000"
    "4d4d002a00000008"
    "0001"
    "87690004000000010000001a"
    "00000000"
    "0000"
    "00000000";

// SOI, an EXIF segment without entries, an empty DQT-sized segment and the end.
const Bytes kTinyJpeg = {0xff, 0xd8, 0xff, 0xe1, 0x00, 0x12, 'E', 'x', 'i', 'f', 0,    0,
                         'M',  'M',  0,    0x2a, 0,    0,    0,   8,   0,   0,   0xff, 0xd9};

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void spliceIntoFuzzedJpeg(std::span<const std::uint8_t> data) {
  const MVLJpegHeaderWriter writer;
  const auto spliced = writer.spliceExifBlockIntoJpeg(data, kEmptySegment);
  if (!spliced) {
    check(!spliced.error().empty());
    return;
  }
  // Whatever was accepted must come out as a header that walks cleanly.
  check(bool(jpegHeaderSegments(*spliced)));
  (void)exifOrientationOfJpeg(*spliced);
}

void segmentFromFuzzedMetadata(std::span<const std::uint8_t> data) {
  const std::string text(data.begin(), data.end());
  const Json metadata = Json::parse(text, nullptr, false);
  if (metadata.is_discarded()) {
    return;
  }
  const MVLJpegHeaderWriter writer;
  const auto segment = writer.createExifAPP1(metadata);
  if (!segment) {
    return;
  }
  check(segment->size() % 2 == 0);
  const auto spliced = writer.spliceExifBlockIntoJpeg(kTinyJpeg, *segment);
  check(bool(spliced));
  check(spliced->size() == kTinyJpeg.size() - 20 + segment->size() / 2);
  check(bool(jpegHeaderSegments(*spliced)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    segmentFromFuzzedMetadata(rest);
  } else {
    spliceIntoFuzzedJpeg(rest);
  }
  return 0;
}
