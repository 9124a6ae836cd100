// Camera benchmarks, each printing `name value unit` lines.
//
// (a) Scanner decoding: 640 x 480 frames showing each of the nine formats, and one without a
//     code, handed to the scanner's decoder as a camera faster than decoding would (offered again
//     and again, dropped while the worker is busy), against bare zxing-cpp ReadBarcode loops on the
//     same frames in the same run: on the whole frame, and on the same centre square the scanner
//     reads. Frames decoded per second, and the scanner's rate as a fraction of each bare loop's.
//     The scanner reads only the centre square; against that loop the difference is the hand-over
//     to the worker thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <ZXing/ReadBarcode.h>

#include "plugins/barcodescanner/BarcodeFrameDecoder.h"
#include "tests/support/BarcodePictures.h"

namespace {

using namespace mavrel;
using Clock = std::chrono::steady_clock;
using ZXing::BarcodeFormat;

constexpr int kRounds = 5;
constexpr int kFramesPerRound = 200;

std::vector<CameraFrame> scannerFrames() {
  const std::pair<BarcodeFormat, const char*> codes[] = {
      {BarcodeFormat::QRCode, "https://mavrel.org/scan?q=1"},
      {BarcodeFormat::DataMatrix, "Mavrel 42"},
      {BarcodeFormat::UPCE, "0123456"},
      {BarcodeFormat::UPCA, "03600029145"},
      {BarcodeFormat::EAN8, "9638507"},
      {BarcodeFormat::EAN13, "590123412345"},
      {BarcodeFormat::Code128, "MAVREL-128"},
      {BarcodeFormat::Code39, "MAVREL39"},
      {BarcodeFormat::ITF, "12345678"},
  };
  std::vector<CameraFrame> frames;
  for (const auto& [format, text] : codes) {
    frames.push_back(testing::frameWithCode(format, text, {2.5, 0}));
  }
  frames.push_back(testing::plainFrame());
  return frames;
}

ZXing::DecodeHints nineFormats() {
  ZXing::DecodeHints hints;
  hints.setFormats(BarcodeFormat::QRCode | BarcodeFormat::DataMatrix | BarcodeFormat::UPCE |
                   BarcodeFormat::UPCA | BarcodeFormat::EAN8 | BarcodeFormat::EAN13 |
                   BarcodeFormat::Code128 | BarcodeFormat::Code39 | BarcodeFormat::ITF);
  hints.setTryHarder(false);
  return hints;
}

template <typename Round>
double medianRate(Round round) {
  std::vector<double> rates;
  for (int i = 0; i < kRounds; ++i) {
    rates.push_back(round());
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

double perSecond(int frames, Clock::time_point start) {
  return frames / std::chrono::duration<double>(Clock::now() - start).count();
}

// Frames decoded per second through the scanner's decoder, offered a frame without pause.
double scannerRound(const std::vector<CameraFrame>& frames) {
  BarcodeFrameDecoder decoder;
  int accepted = 0;
  std::size_t next = 0;
  const auto start = Clock::now();
  while (accepted < kFramesPerRound) {
    if (decoder.submit(frames[next % frames.size()])) {
      ++accepted;
    }
    ++next;
    std::this_thread::yield();
  }
  while (!decoder.idle()) {
    std::this_thread::yield();
  }
  return perSecond(accepted, start);
}

double bareRound(const std::vector<CameraFrame>& frames, bool centreSquare) {
  static const auto hints = nineFormats();
  int found = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kFramesPerRound; ++i) {
    const auto& frame = frames[i % frames.size()];
    if (centreSquare) {
      // The scanner's own conversion, so only the reading of the square differs.
      const auto square = luminanceSquareOf(frame);
      found += ZXing::ReadBarcode(ZXing::ImageView(square.grey.data(), square.side, square.side,
                                                   ZXing::ImageFormat::Lum),
                                  hints)
                   .isValid();
    } else {
      found += ZXing::ReadBarcode(ZXing::ImageView(frame.rgba->data(), frame.width, frame.height,
                                                   ZXing::ImageFormat::RGBX),
                                  hints)
                   .isValid();
    }
  }
  const double rate = perSecond(kFramesPerRound, start);
  if (found == 0) {
    std::fprintf(stderr, "bare loop read no code at all\n");
  }
  return rate;
}

void benchScannerDecoding() {
  const auto frames = scannerFrames();
  const double scanner = medianRate([&] { return scannerRound(frames); });
  const double bare = medianRate([&] { return bareRound(frames, false); });
  const double bareSquare = medianRate([&] { return bareRound(frames, true); });
  std::printf("camera.scanner.decode640x480 %.1f frames/s\n", scanner);
  std::printf("camera.zxing_bare.decode640x480 %.1f frames/s\n", bare);
  std::printf("camera.zxing_bare_centre_square.decode640x480 %.1f frames/s\n", bareSquare);
  std::printf("camera.scanner_vs_bare %.2f x\n", scanner / bare);
  std::printf("camera.scanner_vs_bare_centre_square %.2f x\n", scanner / bareSquare);
  std::fflush(stdout);
}

}  // namespace

int main() {
  benchScannerDecoding();
  return 0;
}
