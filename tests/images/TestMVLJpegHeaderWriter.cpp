/*
 * Checks the writer that turns a JSON metadata dictionary into an EXIF APP1 segment, held as
 * lower-case hex text, and splices it into a JPEG in place of the existing EXIF segment. Small
 * inputs are compared digit by digit with expected segments, so offsets, counts and padding are
 * pinned down. A full set of fields is then read back through libexif, an independent reader whose
 * complaints also fail the test. Further tests cover the number helpers, refused values, and
 * damaged JPEGs or blocks, which must yield an error.
 */
#include "images/MVLJpegHeaderWriter.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <libexif/exif-data.h>
#include <libexif/exif-log.h>

#include "tests/images/PictureFixtures.h"

namespace mavrel {
namespace {

using Writer = MVLJpegHeaderWriter;

// The segment for metadata without a single known field.
constexpr char kEmptySegment[] =
    "ffe10028457869660000"
    "4d4d002a00000008"
    "0001"
    "87690004000000010000001a"
    "00000000"
    "0000"
    "00000000";

// On failure this records the error and returns an empty string, so the calling test goes on and
// fails its own comparison instead of reading a missing value.
std::string app1(const Json& metadata) {
  const auto segment = Writer().createExifAPP1(metadata);
  EXPECT_TRUE(segment) << segment.error();
  return segment ? *segment : std::string();
}

// Two digits make one byte, so "ffe1" gives 0xff, 0xe1. A single digit left at the end is dropped,
// and std::stoul throws if a pair does not start with a hex digit.
Bytes bytesOf(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Tags of the first IFD of a segment, in stored order.
std::vector<std::uint32_t> ifd0Tags(const std::string& segment) {
  const Bytes bytes = bytesOf(segment);
  // The marker (2 bytes), the length (2) and the Exif identifier (6) come before the TIFF header,
  // whose 8 bytes lead straight to the first IFD.
  const std::size_t ifd = 10 + 8;
  const std::size_t count = bytes[ifd] << 8 | bytes[ifd + 1];
  std::vector<std::uint32_t> tags;
  for (std::size_t i = 0; i < count; ++i) {
    // Entries are 12 bytes long and follow the two-byte count; the first two bytes of an entry are
    // its tag, high byte first.
    tags.push_back(bytes[ifd + 2 + 12 * i] << 8 | bytes[ifd + 3 + 12 * i]);
  }
  return tags;
}

Bytes plainJpeg() {
  return testing::jpegOf(testing::quadrants(32, 16));
}

/// libexif reading a JPEG, with every complaint it logs about the data kept.
class ExifOracle {
 public:
  explicit ExifOracle(const Bytes& jpeg) : data_(exif_data_new()), log_(exif_log_new()) {
    // The log must be connected before the data is loaded, or complaints raised while parsing
    // would be lost. The callback receives this object's address, so the object has to stay in
    // place meanwhile.
    exif_log_set_func(log_, &ExifOracle::onLog, this);
    exif_data_log(data_, log_);
    // Read the data as written, without libexif adding the tags it considers mandatory.
    exif_data_unset_option(data_, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data_, jpeg.data(), unsigned(jpeg.size()));
  }
  ~ExifOracle() {
    exif_data_unref(data_);
    exif_log_unref(log_);
  }

  // The entry belongs to data_ and lives no longer than this object. The result is null if the IFD
  // has no such tag.
  ExifEntry* entry(ExifIfd ifd, ExifTag tag) const {
    return exif_content_get_entry(data_->ifd[ifd], tag);
  }
  // An absent tag and a tag of another format both give "<missing>", which differs from the texts
  // the tests expect.
  std::string text(ExifIfd ifd, ExifTag tag) const {
    ExifEntry* e = entry(ifd, tag);
    if (!e || e->format != EXIF_FORMAT_ASCII) {
      return "<missing>";
    }
    // The stored size may include the terminator, so the text ends at the first zero byte, or at
    // the size if there is none.
    return std::string(reinterpret_cast<const char*>(e->data),
                       strnlen(reinterpret_cast<const char*>(e->data), e->size));
  }
  // Returns -1 for an absent tag and -2 for a format other than SHORT or LONG. The expected
  // numbers are zero or more, so neither can pass for a real value.
  long number(ExifIfd ifd, ExifTag tag) const {
    ExifEntry* e = entry(ifd, tag);
    if (!e) {
      return -1;
    }
    // Entry data stays in the byte order of the file, so reading it needs the order libexif found
    // in the TIFF header.
    const ExifByteOrder order = exif_data_get_byte_order(data_);
    switch (e->format) {
      case EXIF_FORMAT_SHORT:
        return exif_get_short(e->data, order);
      case EXIF_FORMAT_LONG:
        return long(exif_get_long(e->data, order));
      default:
        return -2;
    }
  }
  ExifRational rational(ExifIfd ifd, ExifTag tag) const {
    ExifEntry* e = entry(ifd, tag);
    if (!e || e->format != EXIF_FORMAT_RATIONAL) {
      // A zero denominator marks a missing or differently typed entry; the tests expect
      // denominators of 1 and 2.
      return {0, 0};
    }
    return exif_get_rational(e->data, exif_data_get_byte_order(data_));
  }
  std::vector<std::string> complaints;

 private:
  // Static because libexif takes a plain C function; self carries the object given to
  // exif_log_set_func.
  static void onLog(ExifLog*, ExifLogCode code, const char* domain, const char* format,
                    va_list args, void* self) {
    // Debug messages are progress notes and would make a good file look faulty.
    if (code == EXIF_LOG_CODE_DEBUG) {
      return;
    }
    char line[512];
    // A message longer than 511 characters is cut to fit the buffer, terminator included.
    std::vsnprintf(line, sizeof line, format, args);
    static_cast<ExifOracle*>(self)->complaints.push_back(std::string(domain) + ": " + line);
  }

  ExifData* data_;
  ExifLog* log_;
};

TEST(MVLJpegHeaderWriter, empty_metadata_gives_only_the_pointer_to_an_empty_sub_ifd) {
  // The length 0x28 is 40: 2 for itself, 6 for the identifier, 8 for the TIFF header, 18 for IFD0
  // with one entry and 6 for the empty sub-IFD. The pointer 0x1a is 26, which is 8 + 18, because
  // offsets count from the TIFF header.
  EXPECT_EQ(app1(Json::object()), kEmptySegment);
  EXPECT_EQ(app1(Json::parse(R"({"{TIFF}": {}, "{Exif}": {}})")), kEmptySegment);
  // A group that is not an object counts as an empty one, and so does metadata that is null as a
  // whole.
  EXPECT_EQ(app1(Json::parse(R"({"{TIFF}": 3, "{Exif}": "x"})")), kEmptySegment);
  EXPECT_EQ(app1(Json()), kEmptySegment);
}

// A value of up to four bytes is stored in the entry's own value field, here 6162 padded with
// zeros, so there is no data block. The second entry adds 12 bytes: the length grows from 40 to 52
// (0x34) and the sub-IFD moves from 26 to 38 (0x26).
TEST(MVLJpegHeaderWriter, two_character_make_sits_padded_in_its_entry) {
  const std::string segment = app1(Json::parse(R"({"{TIFF}": {"Make": "ab"}})"));
  EXPECT_EQ(segment,
            "ffe10034457869660000"
            "4d4d002a00000008"
            "0002"
            "010f000200000002"
            "61620000"
            "8769000400000001"
            "00000026"
            "00000000"
            "0000"
            "00000000");
}

TEST(MVLJpegHeaderWriter, date_of_19_characters_goes_to_the_data_block_with_its_terminator) {
  const std::string segment =
      app1(Json::parse(R"({"{Exif}": {"DateTimeOriginal": "2024:01:02 03:04:05"}})"));
  // The last 12 digits of the empty segment are its sub-IFD, so the part before them has the same
  // size here and the cut lands on the start of the filled sub-IFD.
  const std::string subIfd = segment.substr(std::string(kEmptySegment).size() - 12);
  // The count 0x14 is 20, the 19 characters and a zero. The sub-IFD starts at 26 and takes 2 + 12
  // + 4 bytes, so its data block begins at 44, or 0x2c.
  EXPECT_EQ(subIfd,
            "0001"
            "9003000200000014"
            "0000002c"
            "00000000"
            "323032343a30313a30322030333a30343a303500");
  EXPECT_EQ(segment.substr(4, 4), "0048");  // 40 + 12 + 20
}

// TIFF requires the entries of an IFD to be sorted by tag. The unknown key must leave no entry,
// and the sub-IFD pointer 0x8769 comes last as the highest tag.
TEST(MVLJpegHeaderWriter, entries_follow_ascending_tags_whatever_the_dictionary_order) {
  const std::string segment = app1(Json::parse(
      R"({"{TIFF}": {"YResolution": 72, "Software": "s", "Make": "m", "DateTime": "x",
                     "Model": "o", "XResolution": 72, "Unknown": 1}})"));
  EXPECT_EQ(ifd0Tags(segment),
            (std::vector<std::uint32_t>{0x010f, 0x0110, 0x011a, 0x011b, 0x0131, 0x0132, 0x8769}));
}

// Values are not converted between text and numbers. 70000 is too big for a 16-bit SHORT and
// 4294967296 is one more than a 32-bit LONG can hold. With each field dropped, the result equals
// that of empty metadata.
TEST(MVLJpegHeaderWriter, values_a_field_cannot_hold_are_left_out) {
  const Json metadata = Json::parse(R"({
    "{TIFF}": {"Make": 5, "XResolution": -1, "YResolution": "72", "DateTime": null},
    "{Exif}": {"ColorSpace": 70000, "Flash": -1, "PixelXDimension": 4294967296,
               "PixelYDimension": "12", "WhiteBalance": [1], "DateTimeOriginal": 1}})");
  EXPECT_EQ(app1(metadata), kEmptySegment);
}

TEST(MVLJpegHeaderWriter, fixed_length_text_is_cut_or_padded_to_its_count) {
  const std::string longDate =
      app1(Json::parse(R"({"{TIFF}": {"DateTime": "2024:01:02 03:04:05 and more"}})"));
  const std::string shortDate = app1(Json::parse(R"({"{TIFF}": {"DateTime": "2024"}})"));
  for (const std::string& segment : {longDate, shortDate}) {
    // The first entry starts after 20 bytes, or 40 digits: 10 up to the TIFF header, 8 for it and
    // 2 for the count. Its first 16 digits are tag, type and count.
    const std::string entry = segment.substr(40, 24);
    EXPECT_EQ(entry.substr(0, 16), "0132000200000014") << segment;
    EXPECT_EQ(segment.substr(4, 4), "0048") << segment;  // 40 + 12 + 20: exactly the count
  }
  // IFD0's data block comes just before the empty sub-IFD's 12 digits.
  EXPECT_EQ(longDate.substr(longDate.size() - 52, 40), "323032343a30313a30322030333a30343a303500");
  // Four characters and their terminator take 5 bytes; 15 more zero bytes fill the count of 20.
  EXPECT_EQ(shortDate.substr(shortDate.size() - 52, 40), "3230323400" + std::string(30, '0'));
}

// A JPEG segment stores its length in 16 bits, so 70000 characters cannot fit and the error must
// name the limit.
TEST(MVLJpegHeaderWriter, segment_longer_than_its_length_field_is_refused) {
  const Json metadata = {{"{TIFF}", {{"Make", std::string(70000, 'x')}}}};
  const auto segment = Writer().createExifAPP1(metadata);
  ASSERT_FALSE(segment);
  EXPECT_NE(segment.error().find("65535"), std::string::npos);
}

TEST(MVLJpegHeaderWriter, rationals_come_from_the_continued_fraction) {
  struct Case {
    double value;
    std::optional<Writer::Rational> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The limits matter most here: 4294967295 is the largest numerator 32 bits can hold and the next
  // integer is refused. 1e-12 becomes 0/1, as 1/10^12 would need too large a denominator.
  // Negative, infinite and NaN values have no unsigned rational.
  const Case cases[] = {
      {72, Writer::Rational{72, 1}},
      {0.5, Writer::Rational{1, 2}},
      {0, Writer::Rational{0, 1}},
      {2.5, Writer::Rational{5, 2}},
      {1.0 / 3, Writer::Rational{1, 3}},
      {0.1, Writer::Rational{1, 10}},
      {4294967295.0, Writer::Rational{4294967295u, 1}},
      {1e-12, Writer::Rational{0, 1}},
      {-1, std::nullopt},
      {4294967296.0, std::nullopt},
      {nan, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Writer::decimalToUnsignedRational(c.value), c.expected) << c.value;
  }
  EXPECT_EQ(Writer::formatRationalWithNumerator(72, 1, false), "0000004800000001");
  // A negative numerator is written in two's complement, so -1 gives ffffffff; each half always
  // takes eight digits here.
  EXPECT_EQ(Writer::formatRationalWithNumerator(-1, 2, true), "ffffffff00000002");
}

TEST(MVLJpegHeaderWriter, long_expansions_stay_within_32_bits_and_close_to_the_value) {
  // 4294967294.5 is exactly 8589934589/2, whose numerator exceeds 32 bits, so a nearby fraction
  // has to do. The allowed error is relative, one millionth of the value.
  for (const double value : {M_PI, 1234567.891, 4294967294.5, 0.000123456, std::sqrt(2.0)}) {
    const auto rational = Writer::decimalToUnsignedRational(value);
    ASSERT_TRUE(rational) << value;
    ASSERT_NE(rational->denominator, 0u);
    const double approximation = double(rational->numerator) / rational->denominator;
    EXPECT_NEAR(approximation, value, value * 1e-6) << value;
  }
  std::vector<std::int64_t> terms;
  // A limit of 8 gives nine terms: the whole part and eight more. The first three, 3, 7 and 15,
  // stand for 3 + 1/(7 + 1/15) = 333/106.
  Writer::continuedFraction(M_PI, terms, 8);
  EXPECT_EQ(terms.size(), 9u);
  EXPECT_EQ(terms[0], 3);
  EXPECT_EQ(terms[1], 7);
  EXPECT_EQ(terms[2], 15);
}

TEST(MVLJpegHeaderWriter, number_and_text_helpers) {
  EXPECT_EQ(Writer::formattedHexStringFromDecimalNumber(26, 8), "0000001a");
  EXPECT_EQ(Writer::formattedHexStringFromDecimalNumber(0xa001, 4), "a001");
  EXPECT_EQ(Writer::formatNumberWithLeadingZeroes(2, 4), "0002");
  // The split cuts towards zero, so both parts keep the sign and add up to the input: -2 + -0.5 =
  // -2.5.
  EXPECT_EQ(Writer::splitDouble(-2.5), (std::pair<std::int64_t, double>{-2, -0.5}));
  EXPECT_EQ(Writer::splitDouble(7.25), (std::pair<std::int64_t, double>{7, 0.25}));
  const std::uint8_t marker[] = {0xff, 0xe1, 0x00};
  EXPECT_EQ(Writer::hexStringFromData(marker), "ffe1");
  EXPECT_EQ(Writer::numericFromHexString("8769"), 0x8769u);
  EXPECT_EQ(Writer::numericFromHexString("ffffffff"), 0xffffffffu);
  EXPECT_EQ(Writer::numericFromHexString("xyz"), std::nullopt);
  // Nine digits, 2^32, is one more than the result type can hold and is refused rather than
  // wrapped.
  EXPECT_EQ(Writer::numericFromHexString("100000000"), std::nullopt);
  EXPECT_EQ(Writer().createIFDElement("Make", nullptr, "x"), std::nullopt);
}

TEST(MVLJpegHeaderWriter, jpeg_without_exif_comes_back_unchanged) {
  const Bytes jpeg = plainJpeg();
  // Splicing replaces an existing EXIF segment and does not insert one, so even a valid block
  // leaves this picture as it was.
  const auto spliced = Writer().spliceExifBlockIntoJpeg(jpeg, kEmptySegment);
  ASSERT_TRUE(spliced) << spliced.error();
  EXPECT_EQ(*spliced, jpeg);
}

// The three dates differ in their last second, so a mix-up between the fields would show.
// YResolution 0.5 needs a real fraction, and ExposureMode 0 shows that a zero is stored rather
// than treated as absent.
const Json kCapture = Json::parse(R"({
  "{TIFF}": {"Make": "Mavrel", "Model": "Test Rig 1", "Software": "mavrel 3.9",
             "DateTime": "2024:05:06 07:08:09", "XResolution": 72, "YResolution": 0.5},
  "{Exif}": {"ColorSpace": 1, "DateTimeDigitized": "2024:05:06 07:08:10",
             "DateTimeOriginal": "2024:05:06 07:08:11", "ExposureMode": 0,
             "ExposureProgram": 2, "Flash": 24, "FocalLenIn35mmFilm": 28, "MeteringMode": 5,
             "PixelXDimension": 4032, "PixelYDimension": 3024, "SceneType": 1,
             "SensingMethod": 2, "WhiteBalance": 1}})");

TEST(MVLJpegHeaderWriter, exif_reader_reads_back_every_field_of_a_spliced_jpeg) {
  // The input must already carry an EXIF segment, or the splice would have nothing to replace.
  // Orientation 6 also gives the old segment something recognisable to lose.
  const Bytes jpeg = testing::withExifOrientation(plainJpeg(), 6);
  const auto spliced = Writer().spliceExifBlockIntoJpeg(jpeg, app1(kCapture));
  ASSERT_TRUE(spliced) << spliced.error();

  const ExifOracle exif(*spliced);
  // Reading the right values is not enough: a bad offset or size may only show up as a logged
  // complaint.
  EXPECT_EQ(exif.complaints, std::vector<std::string>{});
  EXPECT_EQ(exif.text(EXIF_IFD_0, EXIF_TAG_MAKE), "Mavrel");
  EXPECT_EQ(exif.text(EXIF_IFD_0, EXIF_TAG_MODEL), "Test Rig 1");
  EXPECT_EQ(exif.text(EXIF_IFD_0, EXIF_TAG_SOFTWARE), "mavrel 3.9");
  EXPECT_EQ(exif.text(EXIF_IFD_0, EXIF_TAG_DATE_TIME), "2024:05:06 07:08:09");
  EXPECT_EQ(exif.rational(EXIF_IFD_0, EXIF_TAG_X_RESOLUTION).numerator, 72u);
  EXPECT_EQ(exif.rational(EXIF_IFD_0, EXIF_TAG_X_RESOLUTION).denominator, 1u);
  EXPECT_EQ(exif.rational(EXIF_IFD_0, EXIF_TAG_Y_RESOLUTION).numerator, 1u);
  EXPECT_EQ(exif.rational(EXIF_IFD_0, EXIF_TAG_Y_RESOLUTION).denominator, 2u);
  // The old segment, orientation and all, is gone.
  EXPECT_EQ(exif.entry(EXIF_IFD_0, EXIF_TAG_ORIENTATION), nullptr);

  EXPECT_EQ(exif.text(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED), "2024:05:06 07:08:10");
  EXPECT_EQ(exif.text(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL), "2024:05:06 07:08:11");
  const std::pair<ExifTag, long> numbers[] = {
      {EXIF_TAG_COLOR_SPACE, 1},
      {EXIF_TAG_EXPOSURE_MODE, 0},
      {EXIF_TAG_EXPOSURE_PROGRAM, 2},
      {EXIF_TAG_FLASH, 24},
      {EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM, 28},
      {EXIF_TAG_METERING_MODE, 5},
      {EXIF_TAG_PIXEL_X_DIMENSION, 4032},
      {EXIF_TAG_PIXEL_Y_DIMENSION, 3024},
      {EXIF_TAG_SENSING_METHOD, 2},
      {EXIF_TAG_WHITE_BALANCE, 1},
  };
  for (const auto& [tag, value] : numbers) {
    EXPECT_EQ(exif.number(EXIF_IFD_EXIF, tag), value) << exif_tag_get_name(tag);
  }
  // SceneType is an UNDEFINED field for readers; the writer stores it as a SHORT.
  ASSERT_NE(exif.entry(EXIF_IFD_EXIF, EXIF_TAG_SCENE_TYPE), nullptr);

  // The picture itself is untouched and still decodes.
  const auto picture = decodePicture(*spliced);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->rasterSize(), (PixelSize{32, 16}));
  // With the orientation tag gone, the decoder falls back to Up although the input was tagged 6.
  EXPECT_EQ(picture->orientation(), Orientation::Up);
}

TEST(MVLJpegHeaderWriter, splice_replaces_only_the_exif_segment_and_keeps_other_app1_data) {
  const Bytes jpeg = testing::withExifOrientation(plainJpeg(), 3);
  // An XMP segment after the EXIF one.
  const std::string xmpText = "http://ns.adobe.com/xap/1.0/";
  // The start marker takes 2 bytes and the fixture's EXIF segment 36: marker 2, length 2,
  // identifier 6, TIFF header 8, and an IFD of 18 with a single entry.
  const std::size_t exifEnd = 2 + 0x24;
  Bytes withXmp(jpeg.begin(), jpeg.begin() + exifEnd);
  // A segment length counts its own two bytes but not the marker. The total is below 256, so the
  // high byte can be written as 0.
  const std::size_t xmpLength = 2 + xmpText.size() + 1 + 4;
  withXmp.insert(withXmp.end(), {0xff, 0xe1, 0x00, std::uint8_t(xmpLength)});
  withXmp.insert(withXmp.end(), xmpText.begin(), xmpText.end());
  withXmp.insert(withXmp.end(), {0, '<', 'x', '/', '>'});
  withXmp.insert(withXmp.end(), jpeg.begin() + exifEnd, jpeg.end());

  const auto spliced = Writer().spliceExifBlockIntoJpeg(withXmp, kEmptySegment);
  ASSERT_TRUE(spliced) << spliced.error();
  // The expected file is the start marker, the new segment, then the input from the end of the old
  // segment on, byte for byte. XMP shares the APP1 marker, so the writer must tell the two apart
  // by their identifier.
  Bytes expected(withXmp.begin(), withXmp.begin() + 2);
  const Bytes segment = bytesOf(kEmptySegment);
  expected.insert(expected.end(), segment.begin(), segment.end());
  expected.insert(expected.end(), withXmp.begin() + exifEnd, withXmp.end());
  EXPECT_EQ(*spliced, expected);
}

TEST(MVLJpegHeaderWriter, damaged_input_gives_an_error_not_a_guess) {
  const Bytes jpeg = testing::withExifOrientation(plainJpeg(), 1);
  // Works on a copy, so the cases stay independent. Offset 4 is the first segment's length field,
  // after the start marker and the APP1 marker.
  auto patched = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes copy = jpeg;
    std::copy(bytes.begin(), bytes.end(), copy.begin() + long(at));
    return copy;
  };
  struct Case {
    const char* what;
    Bytes jpeg;
    std::string block;
  };
  // A length of 1 is impossible because the field counts its own two bytes. The cut at 30 falls
  // inside the EXIF segment, which ends at 38. The block ffe1000a00 claims 10 bytes after its
  // marker but has 3.
  const Case cases[] = {
      {"empty data", {}, kEmptySegment},
      {"not JPEG", {'h', 'e', 'l', 'l', 'o'}, kEmptySegment},
      {"only the start marker", {0xff, 0xd8}, kEmptySegment},
      {"segment length past the end", patched(4, {0xff, 0xf0}), kEmptySegment},
      {"segment length below 2", patched(4, {0x00, 0x01}), kEmptySegment},
      {"cut inside the header", Bytes(jpeg.begin(), jpeg.begin() + 30), kEmptySegment},
      {"block not hex", jpeg, "ffe1zz"},
      {"block not APP1", jpeg, "ffd8ffd9"},
      {"block length wrong", jpeg, "ffe1000a00"},
      {"block empty", jpeg, ""},
  };
  for (const auto& c : cases) {
    const auto spliced = Writer().spliceExifBlockIntoJpeg(c.jpeg, c.block);
    EXPECT_FALSE(spliced) << c.what;
    EXPECT_FALSE(spliced.error().empty()) << c.what;
  }
}

}  // namespace
}  // namespace mavrel
