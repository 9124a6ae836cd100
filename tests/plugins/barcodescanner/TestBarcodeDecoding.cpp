// Codes made by zxing-cpp's own writer, drawn into camera frames and read through the scanner's
// frame path: the centre square, the nine formats, the worker thread and its dropped frames.
#include "plugins/barcodescanner/BarcodeFrameDecoder.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/RunLoop.h"
#include "tests/support/BarcodePictures.h"

namespace mavrel {
namespace {

using testing::CodeLayout;
using testing::frameWithCode;
using ZXing::BarcodeFormat;

struct Code {
  BarcodeFormat format;
  std::string text;
  std::string expectedText;
  std::string name;
};

const std::vector<Code>& nineFormats() {
  static const std::vector<Code> codes = {
      {BarcodeFormat::QRCode, "https://mavrel.org/scan?q=1", "https://mavrel.org/scan?q=1",
       "QR_CODE"},
      {BarcodeFormat::DataMatrix, "Mavrel 42", "Mavrel 42", "DATA_MATRIX"},
      // The writer adds the check digit.
      {BarcodeFormat::UPCE, "0123456", "01234565", "UPC_E"},
      {BarcodeFormat::UPCA, "03600029145", "036000291452", "UPC_A"},
      {BarcodeFormat::EAN8, "9638507", "96385074", "EAN_8"},
      {BarcodeFormat::EAN13, "590123412345", "5901234123457", "EAN_13"},
      {BarcodeFormat::Code128, "MAVREL-128", "MAVREL-128", "CODE_128"},
      {BarcodeFormat::Code39, "MAVREL39", "MAVREL39", "CODE_39"},
      {BarcodeFormat::ITF, "12345678", "12345678", "ITF"},
  };
  return codes;
}

bool isMatrixCode(BarcodeFormat format) {
  return format == BarcodeFormat::QRCode || format == BarcodeFormat::DataMatrix;
}

// Waits for the worker to finish its frame, then delivers what it posted. The worker posts
// nothing for a frame without a code, so the wait cannot be for the main loop's events.
void settle(const BarcodeFrameDecoder& decoder) {
  while (!decoder.idle()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RunLoop::main().runUntilIdle();
}

// Decodes one frame on the worker and answers what reached the main loop.
std::optional<DecodedBarcode> throughWorker(const CameraFrame& frame) {
  BarcodeFrameDecoder decoder;
  std::optional<DecodedBarcode> found;
  decoder.onDecoded = [&found](const DecodedBarcode& code) { found = code; };
  EXPECT_TRUE(decoder.submit(frame));
  settle(decoder);
  return found;
}

TEST(BarcodeDecoding, each_format_is_read_with_its_name) {
  for (const auto& code : nineFormats()) {
    SCOPED_TRACE(code.name);
    const auto found = throughWorker(frameWithCode(code.format, code.text));
    EXPECT_EQ(found, (DecodedBarcode{code.expectedText, code.name}));
  }
}

TEST(BarcodeDecoding, codes_turned_are_read_where_the_format_allows) {
  struct Turn {
    double degrees;
    bool linearCodes;
  };
  // Linear codes are read along lines, so at quarter turns only; matrix codes at any angle.
  for (const auto& turn :
       {Turn{90, true}, Turn{180, true}, Turn{270, true}, Turn{30, false}, Turn{135, false}}) {
    for (const auto& code : nineFormats()) {
      if (!turn.linearCodes && !isMatrixCode(code.format)) {
        continue;
      }
      SCOPED_TRACE(std::to_string(turn.degrees) + " degrees " + code.name);
      EXPECT_EQ(decodeBarcodeFrame(frameWithCode(code.format, code.text, {2.5, turn.degrees})),
                (DecodedBarcode{code.expectedText, code.name}));
    }
  }
}

TEST(BarcodeDecoding, codes_are_read_down_to_their_smallest_modules) {
  // One pixel a module, bars 40 pixels tall; Data Matrix needs two.
  for (const auto& code : nineFormats()) {
    SCOPED_TRACE(code.name);
    const CodeLayout smallest{code.format == BarcodeFormat::DataMatrix ? 2.0 : 1.0, 0, 40};
    EXPECT_EQ(decodeBarcodeFrame(frameWithCode(code.format, code.text, smallest)),
              (DecodedBarcode{code.expectedText, code.name}));
  }
}

TEST(BarcodeDecoding, frames_without_one_of_the_nine_give_nothing) {
  EXPECT_FALSE(throughWorker(testing::plainFrame()));
  EXPECT_FALSE(decodeBarcodeFrame(testing::plainFrame(640, 480, 0)));
  // Codes the scanner does not read.
  EXPECT_FALSE(decodeBarcodeFrame(frameWithCode(BarcodeFormat::PDF417, "PDF417 text")));
  EXPECT_FALSE(decodeBarcodeFrame(frameWithCode(BarcodeFormat::Aztec, "Aztec text", {4})));
  // A code at the left edge of a wide frame, outside the centre square.
  const auto code = frameWithCode(BarcodeFormat::QRCode, "edge");
  auto wide = testing::plainFrame(1920, 480, 255);
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(*wide.rgba);
  for (int y = 0; y < 480; ++y) {
    std::copy_n(code.rgba->data() + y * 640 * 4, 640 * 4, pixels->data() + y * 1920 * 4);
  }
  wide.rgba = pixels;
  EXPECT_TRUE(decodeBarcodeFrame(code));
  EXPECT_FALSE(decodeBarcodeFrame(wide));
  // Frames that are no picture.
  EXPECT_FALSE(decodeBarcodeFrame(CameraFrame{}));
  EXPECT_FALSE(decodeBarcodeFrame(
      CameraFrame{640, 480, std::make_shared<std::vector<std::uint8_t>>(100, 0)}));
}

TEST(BarcodeDecoding, the_centre_square_is_nine_tenths_of_the_shorter_side) {
  // Pixel (78, 18) of a 480 x 360 frame is the first of the square.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(480 * 360 * 4, 0);
  auto* corner = pixels->data() + (18 * 480 + 78) * 4;
  corner[0] = 100;  // red
  corner[1] = 200;  // green
  corner[2] = 50;   // blue
  const auto square = luminanceSquareOf(CameraFrame{480, 360, pixels});
  EXPECT_EQ(square.side, 324);
  ASSERT_EQ(square.grey.size(), 324u * 324u);
  EXPECT_EQ(square.grey[0], 30 + 118 + 5);
  EXPECT_EQ(square.grey[1], 0);
}

TEST(BarcodeDecoding, format_names_outside_the_nine_are_question_marks) {
  EXPECT_EQ(formatStringFrom(static_cast<int>(BarcodeFormat::EAN13)), "EAN_13");
  EXPECT_EQ(formatStringFrom(static_cast<int>(BarcodeFormat::PDF417)), "???");
  EXPECT_EQ(formatStringFrom(0), "???");
}

TEST(BarcodeWorker, frames_arriving_while_one_is_decoded_are_dropped) {
  BarcodeFrameDecoder decoder;
  std::vector<DecodedBarcode> found;
  decoder.onDecoded = [&found](const DecodedBarcode& code) { found.push_back(code); };
  // A large frame keeps the worker busy past the next hand-over.
  ASSERT_TRUE(decoder.submit(frameWithCode(BarcodeFormat::QRCode, "first", {3}, 2560, 1920)));
  EXPECT_FALSE(decoder.submit(frameWithCode(BarcodeFormat::QRCode, "second")));
  settle(decoder);
  EXPECT_EQ(found, (std::vector{DecodedBarcode{"first", "QR_CODE"}}));
  EXPECT_TRUE(decoder.submit(frameWithCode(BarcodeFormat::QRCode, "third")));
  settle(decoder);
  EXPECT_EQ(found.size(), 2u);
}

TEST(BarcodeWorker, nothing_arrives_after_stop_or_the_decoders_end) {
  std::vector<DecodedBarcode> found;
  {
    BarcodeFrameDecoder decoder;
    decoder.onDecoded = [&found](const DecodedBarcode& code) { found.push_back(code); };
    ASSERT_TRUE(decoder.submit(frameWithCode(BarcodeFormat::QRCode, "stopped")));
    decoder.stop();
    settle(decoder);
    EXPECT_FALSE(decoder.submit(frameWithCode(BarcodeFormat::QRCode, "after stop")));
  }
  {
    BarcodeFrameDecoder decoder;
    decoder.onDecoded = [&found](const DecodedBarcode& code) { found.push_back(code); };
    ASSERT_TRUE(decoder.submit(frameWithCode(BarcodeFormat::QRCode, "ended")));
  }
  RunLoop::main().runUntilIdle();
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace mavrel
