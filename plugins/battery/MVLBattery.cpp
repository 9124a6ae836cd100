#include "plugins/battery/MVLBattery.h"

#include <cmath>

namespace mavrel {

MVLBattery::MVLBattery(WebView* webView) : MVLPlugin(webView) {
  addAction("start", &MVLBattery::start);
  addAction("stop", &MVLBattery::stop);
}

// The page that listened is going: nothing is sent to it.
void MVLBattery::onReset() {
  _callbackId.reset();
  stopMonitoring();
}

void MVLBattery::dispose() {
  stopMonitoring();
  _battery.reset();
  MVLPlugin::dispose();
}

BatteryPort& MVLBattery::port() {
  if (!_battery) {
    _battery = batteryPort();
    _battery->onChange = [this] { updateBatteryStatus(); };
  }
  return *_battery;
}

Json MVLBattery::batteryDictionary(const BatteryStatus& status) {
  const bool plugged = status.state == BatteryState::Charging || status.state == BatteryState::Full;
  Json level = nullptr;
  if (status.state != BatteryState::Unknown && status.level >= 0) {
    // The level is a float of the platform: keep what a float holds, not a double's noise.
    level = std::round(status.level * 100.0 * 1e6) / 1e6;
  }
  return {{"isPlugged", plugged}, {"level", level}};
}

void MVLBattery::start(const MVLInvokedUrlCommand& command) {
  _callbackId = command.callbackIdText();
  if (_monitoring) {
    return;
  }
  _monitoring = true;
  port().start();
  // A battery on steady power may not change for hours: the listener hears where it stands now.
  updateBatteryStatus();
}

void MVLBattery::stop(const MVLInvokedUrlCommand&) {
  stopMonitoring();
}

void MVLBattery::stopMonitoring() {
  if (_callbackId) {
    sendPluginResult(MVLPluginResult::resultWithStatusMessageAsDictionary(
                         MVLCommandStatus::OK, batteryDictionary(port().current())),
                     *_callbackId);
    _callbackId.reset();
  }
  _lastSent.reset();
  _monitoring = false;
  if (_battery) {
    _battery->stop();
  }
}

void MVLBattery::updateBatteryStatus() {
  if (!_callbackId) {
    return;
  }
  // Ports also report what the page cannot see (and the reading sent at start again): only a
  // change of level or power is news.
  auto status = batteryDictionary(port().current());
  if (status == _lastSent) {
    return;
  }
  _lastSent = status;
  auto result =
      MVLPluginResult::resultWithStatusMessageAsDictionary(MVLCommandStatus::OK, std::move(status));
  result.setKeepCallbackAsBool(true);
  sendPluginResult(result, *_callbackId);
}

}  // namespace mavrel
