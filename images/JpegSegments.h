#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "images/Outcome.h"

namespace mavrel {

inline constexpr std::uint8_t kJpegApp1 = 0xe1;
inline constexpr std::uint8_t kJpegStartOfScan = 0xda;

/// One marker segment of a JPEG header: its bytes run from `offset` (the first 0xFF, fill bytes
/// included) for `size` bytes, marker and length field included.
struct JpegSegment {
  std::uint8_t marker = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
  /// Where the payload after the length field starts, and how long it is.
  std::size_t payloadOffset() const { return offset + size - payloadSize; }
  std::size_t payloadSize = 0;
};

/// Walks the segments after the start-of-image marker up to and including the first start of
/// scan (or the end-of-image marker). Fails, saying where, on data that is not JPEG or whose
/// segment lengths do not fit the data.
Outcome<std::vector<JpegSegment>> jpegHeaderSegments(std::span<const std::uint8_t> data);

/// True for an APP1 segment holding EXIF data ("Exif" and two zero bytes).
bool isExifSegment(std::span<const std::uint8_t> data, const JpegSegment& segment);

}  // namespace mavrel
