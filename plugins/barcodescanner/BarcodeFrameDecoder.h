#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ports/Camera.h"

namespace mavrel {

/// A code read from a camera frame: its text and the name of its format ("QR_CODE", "EAN_13" ...).
struct DecodedBarcode {
  std::string text;
  std::string format;
  bool operator==(const DecodedBarcode&) const = default;
};

/// The 8-bit grey square the decoder reads: the centre of the frame, 90 % of its shorter side.
struct LuminanceSquare {
  int side = 0;
  std::vector<std::uint8_t> grey;
};
LuminanceSquare luminanceSquareOf(const CameraFrame& frame);

/// Decodes one frame: the first code of the nine scanner formats in its centre square, or none.
std::optional<DecodedBarcode> decodeBarcodeFrame(const CameraFrame& frame);

/// The name the page receives for a decoder format ("???" for one outside the nine).
std::string formatStringFrom(int zxingFormat);

/// Decodes camera frames on a worker thread of its own, one at a time: a frame handed over while
/// another is being decoded is dropped, so decoding never falls behind the camera. Codes reach
/// `onDecoded` on the main loop; none after `stop` or the decoder's end.
class BarcodeFrameDecoder {
 public:
  BarcodeFrameDecoder();
  /// Waits for the frame being decoded, if any.
  ~BarcodeFrameDecoder();
  BarcodeFrameDecoder(const BarcodeFrameDecoder&) = delete;
  BarcodeFrameDecoder& operator=(const BarcodeFrameDecoder&) = delete;

  /// Hands a frame to the worker; false when it is dropped because the worker is busy or stopped.
  bool submit(const CameraFrame& frame);
  /// No code reaches `onDecoded` from now on, also from a frame being decoded.
  void stop();
  /// Whether no frame is being decoded; a code found in the last one is already on its way.
  bool idle() const;

  /// Main thread.
  std::function<void(const DecodedBarcode&)> onDecoded;

 private:
  struct Shared;
  void work();

  std::shared_ptr<Shared> _shared;
  std::thread _worker;
};

}  // namespace mavrel
