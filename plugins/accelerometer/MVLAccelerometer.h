/*
 * Declares a plugin with room for one callback, one reading and one motion port, so a new start
 * takes over from the previous listener.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/MVLPlugin.h"
#include "ports/DevicePorts.h"

namespace mavrel {

/// Streams every acceleration sample to the callback of the last "start" until "stop".
class MVLAccelerometer final : public MVLPlugin {
 public:
  explicit MVLAccelerometer(WebView* webView);
  std::string_view className() const override { return "MVLAccelerometer"; }
  void onReset() override;
  void dispose() override;

  bool isRunning() const { return _isRunning; }

 private:
  void start(const MVLInvokedUrlCommand& command);
  void stop(const MVLInvokedUrlCommand& command);
  void stopUpdates();
  void didAccelerate(const Acceleration& sample);
  void returnAccelInfo();

  double _x = 0;
  double _y = 0;
  double _z = 0;
  double _timestamp = 0;
  std::optional<std::string> _callbackId;
  bool _isRunning = false;
  // Begins as true so that stopping before any start sends no reading; start sets it to false.
  bool _haveReturnedResult = true;
  std::unique_ptr<AccelerationPort> _motionManager;
};

}  // namespace mavrel
