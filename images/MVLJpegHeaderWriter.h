#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Json.h"
#include "images/Outcome.h"

namespace mavrel {

/// Writes capture metadata (the "{TIFF}" and "{Exif}" dictionaries) as an EXIF APP1 segment and
/// puts that segment into JPEG data. Fields are built as lower-case hex text, big-endian, with
/// offsets counted from the TIFF header; the text becomes bytes only when it is spliced.
class MVLJpegHeaderWriter {
 public:
  /// One row of a tag table.
  struct TagFormat {
    std::string tag;     ///< Four hex digits.
    int type = 0;        ///< TIFF type number.
    int count = 0;       ///< 0: computed from the value.
    std::string suffix;  ///< Hex text appended to the value's text.
  };
  using TagTable = std::map<std::string, TagFormat, std::less<>>;

  struct Rational {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 1;
    bool operator==(const Rational&) const = default;
  };

  MVLJpegHeaderWriter();

  const TagTable& ifd0Formats() const { return ifd0Formats_; }
  const TagTable& exifFormats() const { return exifFormats_; }

  /// The whole APP1 segment as hex text, marker included. Fails when the metadata would make a
  /// segment longer than its 16-bit length field can say.
  Outcome<std::string> createExifAPP1(const Json& metadata) const;
  /// Replaces the first EXIF APP1 segment of the JPEG with the given segment; data without one
  /// comes back unchanged. Fails on a block that is not an APP1 segment and on damaged JPEG data.
  Outcome<Bytes> spliceExifBlockIntoJpeg(std::span<const std::uint8_t> jpeg,
                                         std::string_view exifBlock) const;

  /// One IFD with its data block, entries in ascending tag order. `currentDataOffset` comes in as
  /// the offset where this IFD starts and leaves as the offset just after its data block.
  std::string createExifIFDFromDict(const Json& values, const TagTable& formats, bool isIFD0,
                                    std::uint32_t& currentDataOffset) const;
  /// Tag, type and count of a directory entry; none without a row or without an encodable value.
  std::optional<std::string> createIFDElement(std::string_view key, const TagFormat* format,
                                              const Json& elementData) const;
  /// The value's hex text; none for a type without encoding or a value it cannot hold.
  std::optional<std::string> createIFDElementDataWithFormat(const TagFormat& format,
                                                            const Json& data) const;
  /// Appends the 12-byte entry pointing at the EXIF sub-IFD.
  void appendExifOffsetTagTo(std::string& entries, std::uint32_t offset) const;

  /// The continued-fraction approximation of a value; none for values an unsigned rational
  /// cannot hold (negative, not finite, 2^32 or more).
  static std::optional<Rational> decimalToUnsignedRational(double value);
  static void continuedFraction(double value, std::vector<std::int64_t>& terms, int horizon);
  /// None when the fraction does not fit 32 bits.
  static std::optional<Rational> expandContinuedFraction(const std::vector<std::int64_t>& terms);
  static std::string formatRationalWithNumerator(std::int64_t numerator, std::int64_t denominator,
                                                 bool asSigned);
  static std::string formattedHexStringFromDecimalNumber(std::uint64_t number, int places);
  static std::string formatNumberWithLeadingZeroes(std::int64_t number, int places);
  /// Integer part truncated toward zero, and the rest.
  static std::pair<std::int64_t, double> splitDouble(double value);
  /// The first two bytes as four hex digits.
  static std::string hexStringFromData(std::span<const std::uint8_t> data);
  static std::optional<std::uint32_t> numericFromHexString(std::string_view text);

 private:
  TagTable ifd0Formats_;
  TagTable exifFormats_;
  TagFormat exifOffsetFormat_;
};

}  // namespace mavrel
