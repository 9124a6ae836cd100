/*
 * Passes motion samples from the device port to the page through one kept callback. start creates
 * the port on first use and marks the stream as running; each sample is converted, stored and
 * sent. Stopping, a page reset and disposal share one path, which answers a still waiting page,
 * stops the port and ends the stream.
 */
#include "plugins/accelerometer/MVLAccelerometer.h"

#include <chrono>

namespace mavrel {
namespace {

// g to metres per second squared, with the axes turned to the page's sense.
constexpr double kGravity = -9.81;

}  // namespace

MVLAccelerometer::MVLAccelerometer(WebView* webView) : MVLPlugin(webView) {
  addAction("start", &MVLAccelerometer::start);
  addAction("stop", &MVLAccelerometer::stop);
}

void MVLAccelerometer::onReset() {
  stopUpdates();
}

void MVLAccelerometer::dispose() {
  stopUpdates();
  // Comes after stopUpdates, which still needs the port.
  _motionManager.reset();
  MVLPlugin::dispose();
}

void MVLAccelerometer::start(const MVLInvokedUrlCommand& command) {
  // Cleared so that a stop arriving before the first sample still sends a reading.
  _haveReturnedResult = false;
  _callbackId = command.callbackIdText();
  if (!_motionManager) {
    _motionManager = accelerationPort();
    // Capturing this relies on the plugin owning the port.
    _motionManager->onSample = [this](const Acceleration& sample) { didAccelerate(sample); };
  }
  if (!_motionManager->available()) {
    // Without an answer the page's one-time reading would wait forever.
    sendPluginResult(MVLPluginResult::resultWithStatusMessageAsString(
                         MVLCommandStatus::Error, "The accelerometer is not available."),
                     command.callbackIdText());
    return;
  }
  _motionManager->start();
  _isRunning = true;
}

void MVLAccelerometer::stop(const MVLInvokedUrlCommand&) {
  stopUpdates();
}

void MVLAccelerometer::stopUpdates() {
  if (_motionManager && _motionManager->available()) {
    // Sends the stored values when no sample has come since start: zeros at first, otherwise the
    // last reading of an earlier run.
    if (!_haveReturnedResult) {
      returnAccelInfo();
    }
    _motionManager->stop();
  }
  // Without keep-callback the page lets go of the stream's callback.
  if (_isRunning && _callbackId) {
    sendPluginResult(MVLPluginResult(), *_callbackId);
  }
  _isRunning = false;
}

void MVLAccelerometer::didAccelerate(const Acceleration& sample) {
  // For example, 1 g on an axis becomes -9.81 and -0.5 g becomes 4.905.
  _x = sample.x * kGravity;
  _y = sample.y * kGravity;
  _z = sample.z * kGravity;
  _timestamp =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  returnAccelInfo();
}

void MVLAccelerometer::returnAccelInfo() {
  auto result = MVLPluginResult::resultWithStatusMessageAsDictionary(
      MVLCommandStatus::OK, {{"x", _x}, {"y", _y}, {"z", _z}, {"timestamp", _timestamp}});
  result.setKeepCallbackAsBool(true);
  sendPluginResult(result, _callbackId.value_or(""));
  _haveReturnedResult = true;
}

}  // namespace mavrel
