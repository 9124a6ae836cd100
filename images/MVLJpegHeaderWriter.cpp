/*
 * Turns metadata dictionaries into one EXIF APP1 segment and swaps it for the one a JPEG already
 * has. A field with a tag table row becomes a 12-byte directory entry, and values over four bytes
 * move to a data block behind the directory. Everything is joined as hex text, two digits per
 * byte, so sizes and offsets are text lengths halved. IFD0 has to be built before the EXIF
 * sub-IFD, because one running offset passes from the first to the second. Fields without a row or
 * with an unusable value are left out without an error.
 */
#include "images/MVLJpegHeaderWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "images/JpegSegments.h"

namespace mavrel {
namespace {

// TIFF type numbers. They are written in decimal into a hex field, which gives the right digits
// only while they stay below 10.
constexpr int kAscii = 2;
constexpr int kShort = 3;
constexpr int kLong = 4;
constexpr int kRational = 5;
constexpr int kContinuedFractionHorizon = 8;
constexpr double kTwoTo32 = 4294967296.0;

// Bytes per component of the TIFF 6.0 types 1 to 12.
constexpr int kBytesPerComponent[] = {1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

int bytesPerComponent(int type) {
  return type >= 1 && type <= 12 ? kBytesPerComponent[type - 1] : 0;
}

std::string hexOfText(std::string_view text) {
  std::string hex;
  hex.reserve(text.size() * 2);
  // `unsigned char` keeps bytes above 0x7f positive; a negative number would be formatted with a
  // minus sign.
  for (unsigned char c : text) {
    hex += fmt::format("{:02x}", c);
  }
  return hex;
}

// The value's integer part when it is a number within [0, limit].
std::optional<std::uint64_t> unsignedInteger(const Json& value, double limit) {
  if (!value.is_number()) {
    return std::nullopt;
  }
  // The fraction goes before the range check, so 65535.9 passes a limit of 65535. The check must
  // precede the cast, as converting an out-of-range double to an integer is undefined.
  const double number = std::trunc(value.get<double>());
  if (!std::isfinite(number) || number < 0 || number > limit) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(number);
}

std::string asciiValue(const MVLJpegHeaderWriter::TagFormat& format, const std::string& text) {
  std::string hex = hexOfText(text) + format.suffix;
  if (format.count > 0) {
    // A fixed count is what readers take from the data block; text of another length would
    // shift every later value, so it is cut (keeping the terminator) or padded with zeros.
    const std::size_t digits = std::size_t(format.count) * 2;
    // With count 20 there are 40 digits: 19 characters plus the suffix "00" fit exactly, while 25
    // characters give 52 digits, which are cut to 38 and closed with "00".
    if (hex.size() > digits) {
      hex.resize(digits - 2);
      hex += "00";
    }
    hex.resize(digits, '0');
  }
  // Values of up to four bytes sit in the entry itself, whose value field is four bytes wide:
  // "abc" without a suffix becomes 61626300.
  if (hex.size() < 8) {
    hex.resize(8, '0');
  }
  return hex;
}

std::optional<Bytes> bytesFromHex(std::string_view hex) {
  Bytes bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    std::uint8_t byte = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    // `from_chars` stops at the first character it cannot read and still reports success, so the
    // end is compared too; "1g" would otherwise pass as 1.
    if (error != std::errc() || end != hex.data() + i + 2) {
      return std::nullopt;
    }
    bytes.push_back(byte);
  }
  return bytes;
}

}  // namespace

// Rows with count 0 take the count from the text's length; the date rows fix it at 20, for 19
// characters and the terminator from the suffix. The sub-IFD pointer is kept out of both tables,
// so no dictionary key can set it.
MVLJpegHeaderWriter::MVLJpegHeaderWriter()
    : ifd0Formats_{
          {"DateTime", {"0132", kAscii, 20, "00"}},
          {"Make", {"010f", kAscii, 0, ""}},
          {"Model", {"0110", kAscii, 0, ""}},
          {"Software", {"0131", kAscii, 0, ""}},
          {"XResolution", {"011a", kRational, 1, ""}},
          {"YResolution", {"011b", kRational, 1, ""}},
      },
      exifFormats_{
          {"ColorSpace", {"a001", kShort, 1, ""}},
          {"DateTimeDigitized", {"9004", kAscii, 20, "00"}},
          {"DateTimeOriginal", {"9003", kAscii, 20, "00"}},
          {"ExposureMode", {"a402", kShort, 1, ""}},
          {"ExposureProgram", {"8822", kShort, 1, ""}},
          {"Flash", {"9209", kShort, 1, ""}},
          {"FocalLenIn35mmFilm", {"a405", kShort, 1, ""}},
          {"MeteringMode", {"9207", kShort, 1, ""}},
          {"PixelXDimension", {"a002", kLong, 1, ""}},
          {"PixelYDimension", {"a003", kLong, 1, ""}},
          {"SceneType", {"a301", kShort, 1, ""}},
          {"SensingMethod", {"a217", kShort, 1, ""}},
          {"WhiteBalance", {"a403", kShort, 1, ""}},
      },
      exifOffsetFormat_{"8769", kLong, 1, ""} {}

Outcome<std::string> MVLJpegHeaderWriter::createExifAPP1(const Json& metadata) const {
  // Static, because `dictionary` returns a reference to it that outlives the lambda call.
  static const Json kEmpty = Json::object();
  auto dictionary = [&](const char* key) -> const Json& {
    const bool present =
        metadata.is_object() && metadata.contains(key) && metadata.at(key).is_object();
    return present ? metadata.at(key) : kEmpty;
  };
  // Starts at 0 rather than 8, as the 26 that `createExifIFDFromDict` adds for IFD0 already covers
  // the TIFF header.
  std::uint32_t offset = 0;
  const std::string ifd0 = createExifIFDFromDict(dictionary("{TIFF}"), ifd0Formats_, true, offset);
  const std::string subIfd =
      createExifIFDFromDict(dictionary("{Exif}"), exifFormats_, false, offset);
  // The 16 bytes are the length field itself (2), the EXIF identifier (6) and the TIFF header (8);
  // the marker is not counted.
  const std::size_t length = 16 + (ifd0.size() + subIfd.size()) / 2;
  if (length > 0xffff) {
    return Failure{
        fmt::format("EXIF segment of {} bytes exceeds the 65535 a segment can hold", length)};
  }
  return fmt::format("ffe1{:04x}457869660000{}{}{}{}", length, "4d4d002a", "00000008", ifd0,
                     subIfd);
}

Outcome<Bytes> MVLJpegHeaderWriter::spliceExifBlockIntoJpeg(std::span<const std::uint8_t> jpeg,
                                                            std::string_view exifBlock) const {
  const auto block = bytesFromHex(exifBlock);
  if (!block) {
    return Failure{"EXIF block is not hex text"};
  }
  // The length field counts all but the two marker bytes. If it disagreed with the block's size,
  // readers would look for the next segment in the wrong place.
  const bool isApp1 = block->size() >= 4 && (*block)[0] == 0xff && (*block)[1] == kJpegApp1 &&
                      (std::size_t((*block)[2]) << 8 | (*block)[3]) == block->size() - 2;
  if (!isApp1) {
    return Failure{"EXIF block is not one APP1 segment"};
  }
  auto segments = jpegHeaderSegments(jpeg);
  if (!segments) {
    return Failure{segments.error()};
  }
  const auto old = std::find_if(segments->begin(), segments->end(),
                                [&](const JpegSegment& s) { return isExifSegment(jpeg, s); });
  if (old == segments->end()) {
    return Bytes(jpeg.begin(), jpeg.end());
  }
  // The old segment's range includes its fill bytes, so they go with it; all bytes around it are
  // copied unchanged.
  Bytes out;
  out.reserve(jpeg.size() - old->size + block->size());
  out.insert(out.end(), jpeg.begin(), jpeg.begin() + old->offset);
  out.insert(out.end(), block->begin(), block->end());
  out.insert(out.end(), jpeg.begin() + old->offset + old->size, jpeg.end());
  return out;
}

// Collects the entries first, because the start of the data block depends on how many there are,
// and lays them out in a second pass. In IFD0, a 5-byte Make and an XResolution start the data at
// 26 + 24 = 50: Make goes to 50, XResolution to 55, and the sub-IFD begins at 63.
std::string MVLJpegHeaderWriter::createExifIFDFromDict(const Json& values, const TagTable& formats,
                                                       bool isIFD0,
                                                       std::uint32_t& currentDataOffset) const {
  struct Entry {
    std::uint32_t tag;
    std::string head;
    std::string value;
  };
  std::vector<Entry> entries;
  for (const auto& [key, value] : values.items()) {
    const auto row = formats.find(key);
    if (row == formats.end()) {
      continue;
    }
    auto head = createIFDElement(key, &row->second, value);
    auto text = createIFDElementDataWithFormat(row->second, value);
    if (head && text) {
      entries.push_back(
          {numericFromHexString(row->second.tag).value_or(0), std::move(*head), std::move(*text)});
    }
  }
  // Readers expect ascending tags; the dictionary's own order means nothing.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

  // The fixed part of IFD0 is 26 bytes: TIFF header 8, entry count 2, pointer entry 12 and
  // next-IFD offset 4. The sub-IFD has just the count and the next-IFD offset, 6 bytes.
  std::uint32_t dataOffset =
      currentDataOffset + (isIFD0 ? 26 : 6) + 12 * std::uint32_t(entries.size());
  std::string directory;
  std::string data;
  for (const Entry& entry : entries) {
    directory += entry.head;
    if (entry.value.size() <= 8) {
      directory += entry.value;
      continue;
    }
    directory += formattedHexStringFromDecimalNumber(dataOffset, 8);
    data += entry.value;
    dataOffset += std::uint32_t(entry.value.size() / 2);
  }
  std::size_t count = entries.size();
  // The pointer's tag 8769 is above the tags in `ifd0Formats_`, so adding it last keeps the
  // ascending order. It is not among `entries`, hence the extra count.
  if (isIFD0) {
    // The sub-IFD follows this IFD's data block directly.
    appendExifOffsetTagTo(directory, dataOffset);
    ++count;
  }
  currentDataOffset = dataOffset;
  return fmt::format("{:04x}{}00000000{}", count, directory, data);
}

std::optional<std::string> MVLJpegHeaderWriter::createIFDElement(std::string_view,
                                                                 const TagFormat* format,
                                                                 const Json& elementData) const {
  if (!format) {
    return std::nullopt;
  }
  // A fixed count is written without looking at the value; one that cannot be encoded is caught by
  // `createIFDElementDataWithFormat`.
  std::size_t count = std::size_t(format->count);
  if (count == 0) {
    if (!elementData.is_string()) {
      return std::nullopt;
    }
    count = elementData.get_ref<const std::string&>().size() * bytesPerComponent(format->type);
  }
  return format->tag + formatNumberWithLeadingZeroes(format->type, 4) +
         formattedHexStringFromDecimalNumber(count, 8);
}

std::optional<std::string> MVLJpegHeaderWriter::createIFDElementDataWithFormat(
    const TagFormat& format, const Json& data) const {
  switch (format.type) {
    case kAscii:
      if (!data.is_string()) {
        return std::nullopt;
      }
      return asciiValue(format, data.get_ref<const std::string&>());
    case kShort:
      if (auto value = unsignedInteger(data, 0xffff)) {
        // In big-endian order a two-byte value fills the left half of the field, so 5 becomes
        // 00050000.
        return formattedHexStringFromDecimalNumber(*value, 4) + "0000";
      }
      return std::nullopt;
    case kLong:
      if (auto value = unsignedInteger(data, 0xffffffff)) {
        return formattedHexStringFromDecimalNumber(*value, 8);
      }
      return std::nullopt;
    case kRational:
      if (!data.is_number()) {
        return std::nullopt;
      }
      if (auto rational = decimalToUnsignedRational(data.get<double>())) {
        return formatRationalWithNumerator(rational->numerator, rational->denominator, false);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void MVLJpegHeaderWriter::appendExifOffsetTagTo(std::string& entries, std::uint32_t offset) const {
  entries += exifOffsetFormat_.tag + formatNumberWithLeadingZeroes(exifOffsetFormat_.type, 4) +
             formattedHexStringFromDecimalNumber(exifOffsetFormat_.count, 8) +
             formattedHexStringFromDecimalNumber(offset, 8);
}

// Drops terms from the end until the fraction fits. 72 gives the terms {72} and so 72/1; 0.5 gives
// {0, 2} and so 1/2.
std::optional<MVLJpegHeaderWriter::Rational> MVLJpegHeaderWriter::decimalToUnsignedRational(
    double value) {
  if (!std::isfinite(value) || value < 0 || value >= kTwoTo32) {
    return std::nullopt;
  }
  std::vector<std::int64_t> terms;
  continuedFraction(value, terms, kContinuedFractionHorizon);
  // A long expansion can outgrow 32 bits; a shorter one is a coarser but still true
  // approximation, and one term always fits.
  while (!terms.empty()) {
    if (auto rational = expandContinuedFraction(terms)) {
      return rational;
    }
    terms.pop_back();
  }
  return std::nullopt;
}

// Each pass takes the integer part as a term and goes on with the reciprocal of the rest, up to
// `horizon` + 1 terms. 2.75 gives 2, 1 and 3; what remains after the 3 is rounding noise with a
// reciprocal above 2^32, which ends the loop.
void MVLJpegHeaderWriter::continuedFraction(double value, std::vector<std::int64_t>& terms,
                                            int horizon) {
  while (true) {
    const auto [integer, remainder] = splitDouble(value);
    terms.push_back(integer);
    if (remainder == 0 || terms.size() > std::size_t(horizon)) {
      return;
    }
    value = 1 / remainder;
    // A term this large means the remainder is rounding noise, and it could not be held anyway.
    if (!(std::fabs(value) < kTwoTo32)) {
      return;
    }
  }
}

// Folds the terms from last to first: {3, 7, 16} goes through 16/1 and 113/16 to 355/113.
std::optional<MVLJpegHeaderWriter::Rational> MVLJpegHeaderWriter::expandContinuedFraction(
    const std::vector<std::int64_t>& terms) {
  if (terms.empty()) {
    return std::nullopt;
  }
  auto fits = [](std::int64_t n) { return n >= 0 && n <= 0xffffffff; };
  std::int64_t numerator = terms.back();
  std::int64_t denominator = 1;
  if (!fits(numerator)) {
    return std::nullopt;
  }
  for (auto term = terms.rbegin() + 1; term != terms.rend(); ++term) {
    if (!fits(*term)) {
      return std::nullopt;
    }
    const std::int64_t next = *term * numerator + denominator;
    denominator = numerator;
    numerator = next;
    // The denominator needs no check of its own: it is the previous numerator, which has already
    // passed.
    if (!fits(numerator)) {
      return std::nullopt;
    }
  }
  return Rational{std::uint32_t(numerator), std::uint32_t(denominator)};
}

std::string MVLJpegHeaderWriter::formatRationalWithNumerator(std::int64_t numerator,
                                                             std::int64_t denominator,
                                                             bool asSigned) {
  if (asSigned) {
    return fmt::format("{:08x}{:08x}", std::uint32_t(std::int32_t(numerator)),
                       std::uint32_t(std::int32_t(denominator)));
  }
  return fmt::format("{:08x}{:08x}", std::uint32_t(numerator), std::uint32_t(denominator));
}

// `places` is a minimum width, not a limit: 65536 with 4 places gives five digits and would shift
// all that follows, so callers must keep the number in range.
std::string MVLJpegHeaderWriter::formattedHexStringFromDecimalNumber(std::uint64_t number,
                                                                     int places) {
  return fmt::format("{:0{}x}", number, places);
}

std::string MVLJpegHeaderWriter::formatNumberWithLeadingZeroes(std::int64_t number, int places) {
  return fmt::format("{:0{}d}", number, places);
}

std::pair<std::int64_t, double> MVLJpegHeaderWriter::splitDouble(double value) {
  // Converting a value outside the 64-bit range is undefined; such values have no split.
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) {
    // The zero remainder makes `continuedFraction` stop at this term.
    return {0, 0.0};
  }
  const auto integer = static_cast<std::int64_t>(value);
  return {integer, value - double(integer)};
}

// Shorter input gives fewer digits: two for one byte, none for empty data.
std::string MVLJpegHeaderWriter::hexStringFromData(std::span<const std::uint8_t> data) {
  std::string hex;
  for (std::size_t i = 0; i < std::min<std::size_t>(2, data.size()); ++i) {
    hex += fmt::format("{:02x}", data[i]);
  }
  return hex;
}

std::optional<std::uint32_t> MVLJpegHeaderWriter::numericFromHexString(std::string_view text) {
  std::uint32_t value = 0;
  // The whole text has to be hex: "0132" gives 306, while empty text, a stray character or a value
  // over 32 bits gives none.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace mavrel
