/*
 * Finds barcodes in camera frames without holding up the main thread. submit places a frame in a
 * single slot and wakes the worker, which crops it to a grey square, runs ZXing on it and posts a
 * result to the main loop. Worker and owner meet in one shared block: its mutex guards the slot
 * and the busy and ending flags, while the stopped flag and the callback pointer belong to the
 * main thread.
 */
#include "plugins/barcodescanner/BarcodeFrameDecoder.h"

#include <algorithm>
#include <utility>

#include <ZXing/ReadBarcode.h>

#include "base/RunLoop.h"

namespace mavrel {
namespace {

using ZXing::BarcodeFormat;

// Used both to choose what ZXing looks for and to name what it found, so a new entry takes effect
// in both places.
constexpr std::pair<BarcodeFormat, std::string_view> kFormats[] = {
    {BarcodeFormat::QRCode, "QR_CODE"},   {BarcodeFormat::DataMatrix, "DATA_MATRIX"},
    {BarcodeFormat::UPCE, "UPC_E"},       {BarcodeFormat::UPCA, "UPC_A"},
    {BarcodeFormat::EAN8, "EAN_8"},       {BarcodeFormat::EAN13, "EAN_13"},
    {BarcodeFormat::Code128, "CODE_128"}, {BarcodeFormat::Code39, "CODE_39"},
    {BarcodeFormat::ITF, "ITF"},
};

ZXing::DecodeHints scannerHints() {
  ZXing::BarcodeFormats formats;
  for (const auto& [format, name] : kFormats) {
    formats |= format;
  }
  ZXing::DecodeHints hints;
  // Live frames come again in a moment: a quick look at each beats a thorough one.
  hints.setFormats(formats).setTryHarder(false).setBinarizer(ZXing::Binarizer::LocalAverage);
  return hints;
}

}  // namespace

LuminanceSquare luminanceSquareOf(const CameraFrame& frame) {
  // Rejects a buffer shorter than four bytes per pixel, since the loop below reads without further
  // checks.
  if (frame.empty() ||
      frame.rgba->size() < static_cast<std::size_t>(frame.width) * frame.height * 4) {
    return {};
  }
  // A 640 by 480 frame gives side 432, left 104 and top 24. A shorter side of one pixel gives 0,
  // which decodeBarcodeFrame treats as nothing to read.
  const int side = 9 * std::min(frame.width, frame.height) / 10;
  const int left = (frame.width - side) / 2;
  const int top = (frame.height - side) / 2;
  LuminanceSquare square{side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side)};
  const std::uint8_t* pixels = frame.rgba->data();
  for (int y = 0; y < side; ++y) {
    const std::uint8_t* in =
        pixels + ((static_cast<std::size_t>(top + y) * frame.width) + left) * 4;
    std::uint8_t* out = square.grey.data() + static_cast<std::size_t>(y) * side;
    for (int x = 0; x < side; ++x, in += 4) {
      // The weights add up to 100, so white gives 255 and the result fits a byte.
      out[x] = static_cast<std::uint8_t>((30 * in[0] + 59 * in[1] + 11 * in[2]) / 100);
    }
  }
  return square;
}

std::optional<DecodedBarcode> decodeBarcodeFrame(const CameraFrame& frame) {
  static const ZXing::DecodeHints hints = scannerHints();
  const auto square = luminanceSquareOf(frame);
  if (square.side <= 0) {
    return std::nullopt;
  }
  const auto result = ZXing::ReadBarcode(
      ZXing::ImageView(square.grey.data(), square.side, square.side, ZXing::ImageFormat::Lum),
      hints);
  if (!result.isValid()) {
    return std::nullopt;
  }
  return DecodedBarcode{result.text(), formatStringFrom(static_cast<int>(result.format()))};
}

std::string formatStringFrom(int zxingFormat) {
  for (const auto& [format, name] : kFormats) {
    if (static_cast<int>(format) == zxingFormat) {
      return std::string(name);
    }
  }
  return "???";
}

struct BarcodeFrameDecoder::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<CameraFrame> next;
  bool busy = false;
  bool ending = false;
  // Main thread only.
  bool stopped = false;
  std::function<void(const DecodedBarcode&)>* onDecoded = nullptr;
};

BarcodeFrameDecoder::BarcodeFrameDecoder() : _shared(std::make_shared<Shared>()) {
  // Points at the member itself, so a callback assigned later is still found.
  _shared->onDecoded = &onDecoded;
  _worker = std::thread([this] { work(); });
}

BarcodeFrameDecoder::~BarcodeFrameDecoder() {
  {
    const std::lock_guard lock(_shared->mutex);
    _shared->ending = true;
  }
  _shared->wake.notify_one();
  // Joining before the pointer is cleared ensures that the worker posts nothing more afterwards.
  _worker.join();
  _shared->stopped = true;
  _shared->onDecoded = nullptr;
}

bool BarcodeFrameDecoder::submit(const CameraFrame& frame) {
  {
    const std::lock_guard lock(_shared->mutex);
    // busy covers both the waiting and the decoding of a frame, so the slot is free whenever this
    // check passes.
    if (_shared->busy || _shared->ending || _shared->stopped || frame.empty()) {
      return false;
    }
    _shared->busy = true;
    _shared->next = frame;
  }
  _shared->wake.notify_one();
  return true;
}

void BarcodeFrameDecoder::stop() {
  _shared->stopped = true;
}

bool BarcodeFrameDecoder::idle() const {
  const std::lock_guard lock(_shared->mutex);
  return !_shared->busy;
}

void BarcodeFrameDecoder::work() {
  const auto shared = _shared;
  for (;;) {
    CameraFrame frame;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->next || shared->ending; });
      // Checked before the slot, so a frame still waiting at shutdown is discarded.
      if (shared->ending) {
        return;
      }
      frame = std::move(*shared->next);
      shared->next.reset();
    }
    // Decoding runs without the lock, so submit and idle are not blocked meanwhile.
    auto code = decodeBarcodeFrame(frame);
    if (code) {
      // Posted before busy is cleared: once idle answers true, a found code is already queued.
      RunLoop::main().post([weak = std::weak_ptr(shared), code = std::move(*code)] {
        const auto alive = weak.lock();
        if (alive && !alive->stopped && alive->onDecoded && *alive->onDecoded) {
          (*alive->onDecoded)(code);
        }
      });
    }
    const std::lock_guard lock(shared->mutex);
    shared->busy = false;
  }
}

}  // namespace mavrel
