/*
 * Lists the marker segments in the header of a JPEG held in memory and recognises the one carrying
 * EXIF data. The walk starts behind the start-of-image marker and hops along the length fields,
 * stopping before the compressed image data. An entry holds offsets and sizes but no bytes, so
 * `isExifSegment` has to be given the same data again.
 */
#include "images/JpegSegments.h"

#include <algorithm>

#include <fmt/format.h>

namespace mavrel {
namespace {

// These markers have no length field; without this test the bytes behind them would be taken for
// one.
bool isStandalone(std::uint8_t marker) {
  return marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7);
}

}  // namespace

Outcome<std::vector<JpegSegment>> jpegHeaderSegments(std::span<const std::uint8_t> data) {
  if (data.size() < 2 || data[0] != 0xff || data[1] != 0xd8) {
    return Failure{"not JPEG data: no start-of-image marker"};
  }
  std::vector<JpegSegment> segments;
  std::size_t pos = 2;
  while (true) {
    if (pos >= data.size()) {
      return Failure{"damaged JPEG: the data ends inside the header"};
    }
    if (data[pos] != 0xff) {
      return Failure{fmt::format("damaged JPEG: no marker at offset {}", pos)};
    }
    std::size_t markerAt = pos;
    while (markerAt + 1 < data.size() && data[markerAt + 1] == 0xff) {
      ++markerAt;
    }
    if (markerAt + 1 >= data.size()) {
      return Failure{"damaged JPEG: the data ends inside the header"};
    }
    const std::uint8_t marker = data[markerAt + 1];
    if (marker == 0xd9 || isStandalone(marker)) {
      segments.push_back({marker, pos, markerAt + 2 - pos, 0});
      if (marker == 0xd9) {
        return segments;
      }
      pos = markerAt + 2;
      continue;
    }
    if (marker == 0xd8 || marker == 0x00) {
      return Failure{fmt::format("damaged JPEG: unexpected marker at offset {}", markerAt)};
    }
    if (markerAt + 4 > data.size()) {
      return Failure{"damaged JPEG: the data ends inside a segment length"};
    }
    const std::size_t length = std::size_t(data[markerAt + 2]) << 8 | data[markerAt + 3];
    if (length < 2) {
      return Failure{fmt::format("damaged JPEG: segment length {} at offset {}", length, markerAt)};
    }
    // The check above leaves at least four bytes from `markerAt`, so the subtraction cannot wrap.
    if (length > data.size() - markerAt - 2) {
      return Failure{fmt::format("damaged JPEG: segment at offset {} runs past the end of the data",
                                 markerAt)};
    }
    // The length field counts itself but not the marker: FF E1 00 10 at offset 2 has length 16,
    // which gives size 18, payload size 14 and payload offset 6.
    segments.push_back({marker, pos, markerAt + 2 + length - pos, length - 2});
    if (marker == kJpegStartOfScan) {
      return segments;
    }
    pos = markerAt + 2 + length;
  }
}

bool isExifSegment(std::span<const std::uint8_t> data, const JpegSegment& segment) {
  static constexpr std::uint8_t kIdentifier[] = {'E', 'x', 'i', 'f', 0, 0};
  if (segment.marker != kJpegApp1 || segment.payloadSize < sizeof kIdentifier) {
    return false;
  }
  const auto payload = data.subspan(segment.payloadOffset(), sizeof kIdentifier);
  return std::equal(payload.begin(), payload.end(), std::begin(kIdentifier));
}

}  // namespace mavrel
