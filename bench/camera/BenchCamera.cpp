// Camera benchmarks, each part a function printing `name value unit` lines.
//
// (a) Scanner decoding: 640 x 480 frames showing each of the nine formats, and one without a
//     code, handed to the scanner's decoder as a camera faster than decoding would (offered again
//     and again, dropped while the worker is busy), against bare zxing-cpp ReadBarcode loops on the
//     same frames in the same run: on the whole frame, and on the same centre square the scanner
//     reads. Frames decoded per second, and the scanner's rate as a fraction of each bare loop's.
//     The scanner reads only the centre square; against that loop the difference is the hand-over
//     to the worker thread.
//
// (b) takePicture: a page in the jsc host asks for a picture of a 4000 x 3000 scripted frame
//     fitted into 1024 x 1024 as a JPEG file URL; the time from the call to the page's answer,
//     beside the `mavrel image fit` work (decode, fit, encode, write) on the same picture file in
//     the same run, and their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ZXing/ReadBarcode.h>

#include "backends/jsc/JscPlatform.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/MVLPluginRegistry.h"
#include "core/MVLViewController.h"
#include "images/PictureCodec.h"
#include "images/PictureScaling.h"
#include "plugins/barcodescanner/BarcodeFrameDecoder.h"
#include "plugins/camera/MVLCamera.h"
#include "scripted/Devices.h"
#include "tests/support/BarcodePictures.h"

namespace {

using namespace mavrel;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report(const std::string& name, double value, const char* unit) {
  if (value < 0) {
    std::fprintf(stderr, "%s: could not run, left out\n", name.c_str());
    return;
  }
  std::printf("%s %.2f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

// Something like a photo: smooth light, edges and fine noise, so the coder has real work.
Bytes makePhotoJpeg(int width, int height) {
  auto picture = Picture::create({width, height}, Picture::Fill::Uninitialized);
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525 + 1013904223;
      const int noise = int(seed >> 28) - 8;
      const double wave = std::sin(x * 0.01) * std::cos(y * 0.013);
      auto channel = [&](double base) {
        return std::uint32_t(std::clamp(int(base + 60 * wave) + noise, 0, 255));
      };
      picture->pixels()[std::size_t(y) * width + x] = 0xff000000u | channel(90 + x * 0.03) << 16 |
                                                      channel(120 + y * 0.02) << 8 |
                                                      channel(160 - x * 0.02);
    }
  }
  return *encodeJpeg(*picture, 92);
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The `mavrel image fit` work on a picture file, in this process.
double imageFitMs(const std::filesystem::path& source, const std::filesystem::path& out) {
  const auto start = Clock::now();
  const auto data = readFile(source);
  const auto scaled = scalePictureData(Bytes(data.begin(), data.end()),
                                       {ScaleMode::Fit, {1024, 1024}, PictureFormat::Jpeg, 50});
  if (!scaled) {
    return -1;
  }
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(scaled->data.data()),
             std::streamsize(scaled->data.size()));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void benchTakePicture(const std::filesystem::path& dir) {
  const auto source = dir / "photo.jpg";
  const Bytes jpeg = makePhotoJpeg(4000, 3000);
  writeFile(source, std::string(jpeg.begin(), jpeg.end()));
  std::string answers;
  for (int i = 0; i < kRuns + 1; ++i) {
    answers += std::string(i ? "," : "") + R"({"screen": "camera", "take": true})";
  }
  writeFile(dir / "devices.json",
            R"({"camera": {"frames": ["photo.jpg"]}, "answers": [)" + answers + "]}");

  const auto app = dir / "app";
  writeFile(app / "Info.plist", R"(<?xml version="1.0"?><plist version="1.0"><dict/></plist>)");
  writeFile(app / "config.xml", R"(<widget><feature name="Camera">
    <param name="ios-package" value="MVLCamera"/></feature></widget>)");
  for (const char* module : {"mavrel.js", "mavrel-camera.js"}) {
    writeFile(app / "www" / module,
              readFile(std::filesystem::path(MAVREL_SOURCE_DIR) / "js" / module));
  }
  writeFile(app / "www/index.html", R"(<html><head><script src="mavrel.js"></script>
<script src="mavrel-camera.js"></script></head><body><script>
var answers = [];
var ready = false;
document.addEventListener('deviceready', function () { ready = true; });
function take() {
  mavrel.require('mavrel/camera').getPicture(function (url) { answers.push(url); },
    function (message) { answers.push('failed ' + message); },
    {quality: 50, targetWidth: 1024, targetHeight: 1024});
}
</script></body></html>)");

  installPlatform(std::make_unique<JscPlatform>(AppDirectories::under(dir / "home")));
  currentPlatform().devices().use(DevicesFile::load(dir / "devices.json"));
  MVLPluginRegistry::shared().registerClass<MVLCamera>("MVLCamera");
  auto controller = std::make_unique<MVLViewController>(Package(app));
  controller->viewDidLoad();
  const auto eval = [&](std::string_view script) {
    std::string answer;
    controller->webView()->evaluate(script, [&](std::string text) { answer = std::move(text); });
    return answer;
  };
  const auto wait = [&](std::string_view condition) {
    return RunLoop::main().runUntil([&] { return eval(condition) == "true"; },
                                    std::chrono::seconds(60));
  };
  if (!wait("String(ready)")) {
    report("camera.takePicture.first", -1, "ms");
    return;
  }
  std::vector<double> taken;
  for (int i = 0; i < kRuns + 1; ++i) {
    const auto start = Clock::now();
    eval("take()");
    if (!wait("String(answers.length === " + std::to_string(i + 1) + ")")) {
      break;
    }
    taken.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const auto last = eval("answers[answers.length - 1]");
  if (taken.size() != kRuns + 1 || last.find("file://") == std::string::npos) {
    std::fprintf(stderr, "takePicture answered %s\n", last.c_str());
    report("camera.takePicture.first", -1, "ms");
    return;
  }
  controller.reset();
  RunLoop::main().runUntilIdle();
  installPlatform(nullptr);

  // The first picture also decodes the frame; later ones find it decoded, as a running camera
  // hands its frames over.
  const double first = taken.front();
  const double later = median(std::vector(taken.begin() + 1, taken.end()));
  std::vector<double> fits;
  for (int i = 0; i < kRuns; ++i) {
    fits.push_back(imageFitMs(source, dir / "fit.jpg"));
  }
  const double fit = median(fits);
  report("camera.takePicture.first", first, "ms");
  report("camera.takePicture", later, "ms");
  report("image.fit1024", fit, "ms");
  report("camera.takePicture_vs_image_fit", later / fit, "x");
  report("camera.takePicture.first_vs_image_fit", first / fit, "x");
}

using ZXing::BarcodeFormat;

constexpr int kRounds = 7;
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

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One round through the scanner's decoder, on exactly the frames the bare loops read: each frame is
// offered once the previous one is decoded, so none is dropped and every frame kind counts as
// often as in the bare loops (a frame without a code costs several times one with a code).
// Answers the round's seconds.
double scannerRound(BarcodeFrameDecoder& decoder, const std::vector<CameraFrame>& frames) {
  const auto start = Clock::now();
  for (int i = 0; i < kFramesPerRound; ++i) {
    while (!decoder.submit(frames[i % frames.size()])) {
      std::this_thread::yield();
    }
    while (!decoder.idle()) {
      std::this_thread::yield();
    }
  }
  return seconds(start);
}

double bareRound(const std::vector<CameraFrame>& frames, bool centreSquare) {
  static const auto hints = nineFormats();
  int found = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kFramesPerRound; ++i) {
    const auto& frame = frames[i % frames.size()];
    if (centreSquare) {
      // The scanner's own conversion, so only the hand-over differs.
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
  const double taken = seconds(start);
  if (found == 0) {
    std::fprintf(stderr, "bare loop read no code at all\n");
  }
  return taken;
}

// The three loops take turns round by round, so a slow spell of the machine falls on all of them;
// each ratio is the median of the rounds' own ratios.
void benchScannerDecoding() {
  const auto frames = scannerFrames();
  BarcodeFrameDecoder decoder;
  std::vector<double> scanner, bare, square, versusBare, versusSquare, handOver;
  for (int round = 0; round < kRounds; ++round) {
    scanner.push_back(scannerRound(decoder, frames));
    bare.push_back(bareRound(frames, false));
    square.push_back(bareRound(frames, true));
    versusBare.push_back(bare.back() / scanner.back());
    versusSquare.push_back(square.back() / scanner.back());
    handOver.push_back((scanner.back() - square.back()) * 1000 / kFramesPerRound);
  }
  const auto rate = [](const std::vector<double>& rounds) {
    return kFramesPerRound / median(rounds);
  };
  report("camera.scanner.decode640x480", rate(scanner), "frames/s");
  report("camera.zxing_bare.decode640x480", rate(bare), "frames/s");
  report("camera.zxing_bare_centre_square.decode640x480", rate(square), "frames/s");
  // From submit to result beyond the bare read of the same square: the worker's hand-over.
  std::printf("camera.scanner.hand_over %.3f ms/frame\n", median(handOver));
  report("camera.scanner_vs_bare", median(versusBare), "x");
  report("camera.scanner_vs_bare_centre_square", median(versusSquare), "x");
  std::fflush(stdout);
}

}  // namespace
int main() {
  benchScannerDecoding();
  const auto dir =
      std::filesystem::temp_directory_path() / ("mavrel-bench-camera-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setLogSink([](std::string_view) {});
  benchTakePicture(dir);
  if (!std::getenv("MAVREL_BENCH_KEEP")) {
    std::filesystem::remove_all(dir);
  }
  return 0;
}
