#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/MVLPlugin.h"
#include "ports/DevicePorts.h"

namespace mavrel {

/// The battery level and whether the machine is plugged in, when the page starts listening and at
/// every change while it listens ("start", "stop").
class MVLBattery final : public MVLPlugin {
 public:
  explicit MVLBattery(WebView* webView);
  std::string_view className() const override { return "MVLBattery"; }
  void onReset() override;
  void dispose() override;

  static Json batteryDictionary(const BatteryStatus& status);

 private:
  void start(const MVLInvokedUrlCommand& command);
  void stop(const MVLInvokedUrlCommand& command);
  void stopMonitoring();
  void updateBatteryStatus();
  BatteryPort& port();

  std::optional<std::string> _callbackId;
  // What the listener heard last, while monitoring.
  std::optional<Json> _lastSent;
  bool _monitoring = false;
  std::unique_ptr<BatteryPort> _battery;
};

}  // namespace mavrel
