#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plugins/barcodescanner/BarcodeFrameDecoder.h"
#include "ports/Camera.h"
#include "ports/Screens.h"

namespace mavrel {

class MVLBarcodeScanner;

/// One scan: the camera, the scanner screen over the page and the decoder, until the first code,
/// a cancel or a failure. Each ends the scan and answers the scan command exactly once; `abandon`
/// ends it answering nothing. Frames are decoded only while the screen is up, on the decoder's
/// worker. Main thread only.
class MVLbcsProcessor {
 public:
  MVLbcsProcessor(MVLBarcodeScanner& plugin, std::string callback, Screens& screens);
  ~MVLbcsProcessor();
  MVLbcsProcessor(const MVLbcsProcessor&) = delete;
  MVLbcsProcessor& operator=(const MVLbcsProcessor&) = delete;

  /// Starts the camera and shows the screen, or fails the scan.
  void scanBarcode();
  /// Goes on with the camera looking the other way; the scan fails when there is none.
  void flipCamera();
  void barcodeScanSucceeded(const DecodedBarcode& code);
  void barcodeScanFailed(const std::string& message);
  void barcodeScanCancelled();
  /// Ends the scan without an answer: the page that asked is gone.
  void abandon();

  bool ended() const { return _ended; }
  bool capturing() const { return _capturing; }
  /// Runs once, on the turn the scan ends.
  std::function<void()> onEnded;

 private:
  /// The set-up failure's message, or none once frames are on their way.
  std::optional<std::string> setUpCaptureSession();
  void startCapturing();
  void frameArrived(const CameraFrame& frame);
  void cameraFailed(CameraFailure failure, const std::string& description);
  void barcodeScanDone();

  MVLBarcodeScanner& _plugin;
  std::string _callback;
  Screens& _screens;
  std::unique_ptr<CameraPort> _captureSession;
  std::unique_ptr<ScannerScreen> _viewController;
  BarcodeFrameDecoder _decoder;
  CameraFrame _lastFrame;
  bool _capturing = false;
  bool _isFrontCamera = false;
  bool _ended = false;
  std::shared_ptr<MVLbcsProcessor*> _alive;
};

}  // namespace mavrel
