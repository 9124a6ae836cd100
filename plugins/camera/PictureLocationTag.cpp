/*
 * Builds an EXIF segment by hand and splices it into an existing JPEG, leaving the picture's own
 * bytes as they were. gpsSegment collects directory entries through the helpers above it, then
 * lays them out as a big-endian TIFF block: header, a first directory that only points onward, the
 * GPS directory and the values too long for their entries. jpegWithPosition finds the place for
 * the segment and copies the parts together in order.
 */
#include "plugins/camera/PictureLocationTag.h"

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "images/JpegSegments.h"

namespace mavrel {
namespace {

enum Type : std::uint16_t { kByte = 1, kAscii = 2, kLong = 4, kRational = 5 };

struct Rational {
  std::uint32_t numerator;
  std::uint32_t denominator;
};

// One directory entry and the bytes of its value.
struct Entry {
  std::uint16_t tag;
  Type type;
  std::uint32_t count;
  Bytes value;
};

// Most significant byte first, as the "MM" in the TIFF header promises; JPEG segment lengths use
// the same order.
void put16(Bytes& out, std::uint32_t value) {
  out.push_back(std::uint8_t(value >> 8));
  out.push_back(std::uint8_t(value));
}

void put32(Bytes& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xffff);
}

Entry rationals(std::uint16_t tag, std::initializer_list<Rational> values) {
  Entry entry{tag, kRational, std::uint32_t(values.size()), {}};
  for (const auto& value : values) {
    put32(entry.value, value.numerator);
    put32(entry.value, value.denominator);
  }
  return entry;
}

Entry ascii(std::uint16_t tag, const std::string& text) {
  Bytes value(text.begin(), text.end());
  value.push_back(0);
  return {tag, kAscii, std::uint32_t(value.size()), std::move(value)};
}

// Degrees, minutes and seconds (to a ten-thousandth) of an angle's absolute value, which
// single precision keeps.
Entry angle(std::uint16_t tag, double degrees) {
  // The sign is dropped here and told by the N/S or E/W entry instead: -33.75 gives 33/1, 45/1 and
  // 0/10000.
  const double whole = std::abs(double(float(degrees)));
  const auto d = std::uint32_t(whole);
  const double minutes = (whole - d) * 60;
  const auto m = std::uint32_t(minutes);
  const auto s = std::uint32_t(std::lround((minutes - m) * 60 * 10000));
  return rationals(tag, {{d, 1}, {m, 1}, {s, 10000}});
}

Bytes gpsSegment(const Position& position) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(position.timestamp);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  const auto micros = std::uint32_t(
      std::chrono::duration_cast<std::chrono::microseconds>(position.timestamp.time_since_epoch())
          .count() %
      1'000'000);
  char date[16];
  std::strftime(date, sizeof date, "%Y:%m:%d", &utc);

  // TIFF wants a directory's entries in ascending tag order, so a new one belongs at its place by
  // number.
  std::vector<Entry> entries;
  entries.push_back({0x0000, kByte, 4, {2, 2, 0, 0}});
  entries.push_back(ascii(0x0001, position.latitude < 0 ? "S" : "N"));
  entries.push_back(angle(0x0002, position.latitude));
  entries.push_back(ascii(0x0003, position.longitude < 0 ? "W" : "E"));
  entries.push_back(angle(0x0004, position.longitude));
  // NaN stands for an unknown altitude, and both altitude entries are then left out.
  if (!std::isnan(position.altitude)) {
    const float altitude = float(position.altitude);
    entries.push_back({0x0005, kByte, 1, {std::uint8_t(altitude < 0 ? 1 : 0)}});
    // The cap keeps the millimetres inside 32 bits: 4.0e6 * 1000 is 4.0e9, below 2^32 (about
    // 4.29e9).
    entries.push_back(rationals(
        0x0006, {{std::uint32_t(std::lround(std::min(std::abs(altitude), 4.0e6f) * 1000)), 1000}}));
  }
  entries.push_back(
      rationals(0x0007, {{std::uint32_t(utc.tm_hour), 1},
                         {std::uint32_t(utc.tm_min), 1},
                         {std::uint32_t(utc.tm_sec) * 1'000'000 + micros, 1'000'000}}));
  entries.push_back(ascii(0x001d, date));

  // TIFF header, IFD0 with the one pointer to the GPS directory, then that directory.
  Bytes tiff = {'M', 'M', 0, 42};
  put32(tiff, 8);
  put16(tiff, 1);
  put16(tiff, 0x8825);
  put16(tiff, kLong);
  put32(tiff, 1);
  // Header, entry count, one 12-byte entry and the next-directory offset: the GPS directory starts
  // at byte 26.
  const std::uint32_t gpsOffset = 8 + 2 + 12 + 4;
  put32(tiff, gpsOffset);
  put32(tiff, 0);
  // Nine entries, altitude included, put the first long value at 26 + 2 + 108 + 4 = 140. Offsets
  // count from the TIFF header, not from the start of the segment.
  std::uint32_t dataOffset = gpsOffset + 2 + std::uint32_t(entries.size()) * 12 + 4;
  Bytes data;
  put16(tiff, std::uint32_t(entries.size()));
  for (const auto& entry : entries) {
    put16(tiff, entry.tag);
    put16(tiff, entry.type);
    put32(tiff, entry.count);
    // Up to four bytes sit in the entry itself, padded with zeros at the end; a longer value
    // leaves its offset there.
    if (entry.value.size() <= 4) {
      Bytes inline_ = entry.value;
      inline_.resize(4, 0);
      tiff.insert(tiff.end(), inline_.begin(), inline_.end());
    } else {
      put32(tiff, dataOffset + std::uint32_t(data.size()));
      data.insert(data.end(), entry.value.begin(), entry.value.end());
    }
  }
  put32(tiff, 0);
  tiff.insert(tiff.end(), data.begin(), data.end());

  Bytes segment = {0xff, kJpegApp1};
  // The length counts its own two bytes and the six of the Exif identifier, but not the marker.
  put16(segment, std::uint32_t(2 + 6 + tiff.size()));
  for (const char c : {'E', 'x', 'i', 'f', '\0', '\0'}) {
    segment.push_back(std::uint8_t(c));
  }
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  return segment;
}

}  // namespace

Outcome<Bytes> jpegWithPosition(std::span<const std::uint8_t> jpeg, const Position& position) {
  const auto segments = jpegHeaderSegments(jpeg);
  if (!segments) {
    return Failure{segments.error()};
  }
  // Two bytes skip the start-of-image marker.
  std::size_t at = 2;
  if (!segments->empty() && segments->front().marker == 0xe0) {
    at = segments->front().offset + segments->front().size;
  }
  const Bytes segment = gpsSegment(position);
  Bytes tagged;
  tagged.reserve(jpeg.size() + segment.size());
  tagged.insert(tagged.end(), jpeg.begin(), jpeg.begin() + std::ptrdiff_t(at));
  tagged.insert(tagged.end(), segment.begin(), segment.end());
  tagged.insert(tagged.end(), jpeg.begin() + std::ptrdiff_t(at), jpeg.end());
  return tagged;
}

}  // namespace mavrel
