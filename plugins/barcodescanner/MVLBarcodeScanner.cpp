/*
 * Runs one barcode scan at a time for the page and sends back its result. scan creates a processor
 * and starts it on a later main-thread turn; the processor signals its end through onEnded, and
 * its removal is posted as well. Posted tasks hold a weak link to the plugin and check again that
 * a processor exists.
 */
#include "plugins/barcodescanner/MVLBarcodeScanner.h"

#include "base/Log.h"
#include "plugins/barcodescanner/MVLbcsProcessor.h"

namespace mavrel {

MVLBarcodeScanner::MVLBarcodeScanner(WebView* webView)
    : MVLPlugin(webView), _alive(std::make_shared<MVLBarcodeScanner*>(this)) {
  addAction("scan", &MVLBarcodeScanner::scan);
  addAction("encode", &MVLBarcodeScanner::encode);
}

MVLBarcodeScanner::~MVLBarcodeScanner() = default;

void MVLBarcodeScanner::scan(const MVLInvokedUrlCommand& command) {
  const std::string callback = command.callbackIdText();
  // A finished processor may still be waiting for its posted removal; dropping it here lets a new
  // scan begin at once.
  if (_processor && _processor->ended()) {
    _processor.reset();
  }
  if (_processor) {
    returnError("a scan is already in progress", callback);
    return;
  }
  if (const Json overlay = command.argumentAtIndex(0); overlay.is_string()) {
    logf("mavrel: the scanner overlay \"{}\" is not available here; the scanner shows its own.",
         oneLine(overlay.get<std::string>(), 200));
  }
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  _processor = std::make_unique<MVLbcsProcessor>(*this, callback, delegate->screens());
  // Set before the scan starts, so even an immediate end is noticed.
  _processor->onEnded = [this] { endProcessor(); };
  runOnMainThread([alive = std::weak_ptr(_alive)] {
    if (const auto self = alive.lock(); self && (*self)->_processor) {
      (*self)->_processor->scanBarcode();
    }
  });
}

void MVLBarcodeScanner::encode(const MVLInvokedUrlCommand& command) {
  returnError("encode function not supported", command.callbackIdText());
}

void MVLBarcodeScanner::returnSuccess(const std::string& text, const std::string& format,
                                      bool cancelled, const std::string& callback) const {
  // The page receives cancelled as the number 1 or 0, not as a boolean.
  sendPluginResult(MVLPluginResult::resultWithStatusMessageAsDictionary(
                       MVLCommandStatus::OK,
                       Json{{"text", text}, {"format", format}, {"cancelled", cancelled ? 1 : 0}}),
                   callback);
}

void MVLBarcodeScanner::returnError(const std::string& message, const std::string& callback) const {
  sendPluginResult(
      MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::Error, message), callback);
}

void MVLBarcodeScanner::endProcessor() {
  // The scan ends inside its own callbacks: let it go on a later turn.
  runOnMainThread([alive = std::weak_ptr(_alive)] {
    // The ended check matters because scan may have put a new processor in place before this task
    // runs; that one must stay.
    if (const auto self = alive.lock();
        self && (*self)->_processor && (*self)->_processor->ended()) {
      (*self)->_processor.reset();
    }
  });
}

void MVLBarcodeScanner::onReset() {
  // The processor is told to give up but is not destroyed here; scan can discard it once it
  // reports having ended.
  if (_processor) {
    _processor->abandon();
  }
}

void MVLBarcodeScanner::dispose() {
  _processor.reset();
  MVLPlugin::dispose();
}

}  // namespace mavrel
