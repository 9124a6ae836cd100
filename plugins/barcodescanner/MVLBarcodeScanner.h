#pragma once

#include <memory>
#include <string>

#include "core/MVLPlugin.h"

namespace mavrel {

class MVLbcsProcessor;

/// Scans a barcode or QR code with the camera, on a full-screen scanner screen over the page.
///
/// One scan at a time: a second scan while one runs fails at once, as the camera is busy. A new
/// page ends the scan of the old one and answers nothing. Interface files of alternate overlays
/// do not exist on this platform: a name given is logged and the scanner's own overlay is shown,
/// so the screen always has its Cancel button.
class MVLBarcodeScanner final : public MVLPlugin {
 public:
  explicit MVLBarcodeScanner(WebView* webView);
  ~MVLBarcodeScanner() override;
  std::string_view className() const override { return "MVLBarcodeScanner"; }
  void onReset() override;
  void dispose() override;

  /// Argument 0, optional: the name of an alternate overlay.
  void scan(const MVLInvokedUrlCommand& command);
  void encode(const MVLInvokedUrlCommand& command);

  /// {"text", "format", "cancelled": 0 or 1}, status OK.
  void returnSuccess(const std::string& text, const std::string& format, bool cancelled,
                     const std::string& callback) const;
  void returnError(const std::string& message, const std::string& callback) const;

  /// The scan in progress, for tests.
  const MVLbcsProcessor* processor() const { return _processor.get(); }

 private:
  void endProcessor();

  std::unique_ptr<MVLbcsProcessor> _processor;
  std::shared_ptr<MVLBarcodeScanner*> _alive;
};

}  // namespace mavrel
