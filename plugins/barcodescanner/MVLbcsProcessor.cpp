/*
 * Carries one barcode scan from camera set-up to a single answer. Frames go from the camera to the
 * scanner screen as a preview and, once that screen reports it is shown, on to the decoder. A
 * decoded code, a cancel and a failure each pass through `barcodeScanDone`, which releases camera
 * and screen before the plugin sends the answer. The `_ended` flag is the shared gate: whichever
 * outcome sets it first wins, and later events return at once.
 */
#include "plugins/barcodescanner/MVLbcsProcessor.h"

#include <utility>

#include <fmt/format.h>

#include "base/RunLoop.h"
#include "plugins/barcodescanner/MVLBarcodeScanner.h"

namespace mavrel {
namespace {

constexpr std::string_view kNoDevice = "unable to obtain video capture device";
constexpr std::string_view kNoDeviceInput = "unable to obtain video capture device input";

}  // namespace

MVLbcsProcessor::MVLbcsProcessor(MVLBarcodeScanner& plugin, std::string callback, Screens& screens)
    : _plugin(plugin),
      _callback(std::move(callback)),
      _screens(screens),
      _alive(std::make_shared<MVLbcsProcessor*>(this)) {
  _decoder.onDecoded = [this](const DecodedBarcode& code) { barcodeScanSucceeded(code); };
}

MVLbcsProcessor::~MVLbcsProcessor() {
  _alive.reset();
  if (_captureSession) {
    _captureSession->onFrame = nullptr;
    _captureSession->onFailure = nullptr;
    _captureSession->stop();
  }
}

void MVLbcsProcessor::scanBarcode() {
  if (_ended) {
    return;
  }
  // No message does not mean that the camera runs: it may also mean that the user is still being
  // asked for access.
  if (const auto failure = setUpCaptureSession()) {
    barcodeScanFailed(*failure);
  }
}

std::optional<std::string> MVLbcsProcessor::setUpCaptureSession() {
  if (!_captureSession) {
    _captureSession = cameraPort();
  }
  CameraPort& camera = *_captureSession;
  const auto facing = _isFrontCamera ? CameraFacing::Front : CameraFacing::Rear;
  if (!camera.hasCamera(facing)) {
    // A missing rear camera and a missing front camera give different messages.
    return std::string(_isFrontCamera ? kNoDeviceInput : kNoDevice);
  }
  switch (camera.authorization()) {
    case MediaAuthorization::Granted:
      break;
    case MediaAuthorization::Undetermined:
      // The answer can come after this object is gone, so the callback holds only a weak pointer.
      // A grant runs `scanBarcode` again from the top, which then passes this switch and starts
      // the camera.
      camera.requestAuthorization([alive = std::weak_ptr(_alive)](MediaAuthorization answer) {
        const auto self = alive.lock();
        if (!self || (*self)->_ended) {
          return;
        }
        if (answer == MediaAuthorization::Granted) {
          (*self)->scanBarcode();
        } else {
          (*self)->barcodeScanFailed(std::string(kNoDeviceInput));
        }
      });
      return std::nullopt;
    case MediaAuthorization::Denied:
    case MediaAuthorization::Restricted:
      return std::string(kNoDeviceInput);
  }
  // The handlers are in place before `start`, so neither the first frame nor an early failure is
  // missed.
  camera.onFrame = [this](const CameraFrame& frame) { frameArrived(frame); };
  camera.onFailure = [this](CameraFailure failure, const std::string& description) {
    cameraFailed(failure, description);
  };
  camera.start(facing);
  if (!_viewController) {
    _viewController = _screens.showScanner();
    _viewController->onShown = [this] { startCapturing(); };
    _viewController->onCancel = [this] { barcodeScanCancelled(); };
    _viewController->onFlipCamera = [this] { flipCamera(); };
  }
  return std::nullopt;
}

void MVLbcsProcessor::startCapturing() {
  _capturing = true;
  // The camera may have shown a frame before the screen was up: read it now, not a frame later.
  if (!_lastFrame.empty()) {
    (void)_decoder.submit(std::exchange(_lastFrame, {}));
  }
}

void MVLbcsProcessor::frameArrived(const CameraFrame& frame) {
  if (_ended) {
    return;
  }
  if (_viewController) {
    _viewController->showFrame(frame);
  }
  if (_capturing) {
    (void)_decoder.submit(frame);
  } else {
    // Only the newest frame is kept while the screen is not up; `startCapturing` hands it to the
    // decoder.
    _lastFrame = frame;
  }
}

void MVLbcsProcessor::cameraFailed(CameraFailure failure, const std::string& description) {
  switch (failure) {
    case CameraFailure::NoCamera:
      barcodeScanFailed(std::string(kNoDevice));
      return;
    case CameraFailure::Denied:
      barcodeScanFailed(std::string(kNoDeviceInput));
      return;
    case CameraFailure::Lost:
      break;
  }
  barcodeScanFailed(fmt::format("video capture device lost: {}", description));
}

void MVLbcsProcessor::flipCamera() {
  if (_ended || !_captureSession) {
    return;
  }
  _isFrontCamera = !_isFrontCamera;
  const auto facing = _isFrontCamera ? CameraFacing::Front : CameraFacing::Rear;
  if (!_captureSession->hasCamera(facing)) {
    barcodeScanFailed(std::string(kNoDeviceInput));
    return;
  }
  // The handlers and the screen stay as they are, so frames of the other camera take the same
  // path.
  _captureSession->start(facing);
}

void MVLbcsProcessor::barcodeScanDone() {
  // Set before anything is torn down, so that a callback arriving during the steps below finds the
  // scan over.
  _ended = true;
  _capturing = false;
  _lastFrame = {};
  _decoder.stop();
  if (_captureSession) {
    _captureSession->onFrame = nullptr;
    _captureSession->onFailure = nullptr;
    _captureSession->stop();
  }
  _viewController.reset();
  // The callers still read `_plugin` and `_callback` after this returns, so `onEnded` must not
  // destroy the processor on the spot.
  if (onEnded) {
    onEnded();
  }
}

void MVLbcsProcessor::barcodeScanSucceeded(const DecodedBarcode& code) {
  if (_ended) {
    return;
  }
  barcodeScanDone();
  _plugin.returnSuccess(code.text, code.format, false, _callback);
}

void MVLbcsProcessor::barcodeScanFailed(const std::string& message) {
  if (_ended) {
    return;
  }
  barcodeScanDone();
  _plugin.returnError(message, _callback);
}

void MVLbcsProcessor::barcodeScanCancelled() {
  if (_ended) {
    return;
  }
  barcodeScanDone();
  _plugin.returnSuccess("", "", true, _callback);
}

void MVLbcsProcessor::abandon() {
  if (!_ended) {
    barcodeScanDone();
  }
}

}  // namespace mavrel
