#include "plugins/device/MVLDevice.h"

#include <fmt/format.h>

#include "core/InstanceIdentifier.h"
#include "ports/DevicePorts.h"

namespace mavrel {
namespace {

constexpr int kMajor = 3;
constexpr int kMinor = 9;
constexpr int kPatch = 1;

}  // namespace

MVLDevice::MVLDevice(WebView* webView) : MVLPlugin(webView) {
  addAction("getDeviceInfo", &MVLDevice::getDeviceInfo);
}

std::string MVLDevice::uniqueAppInstanceIdentifier() {
  return mavrel::uniqueAppInstanceIdentifier();
}

Json MVLDevice::deviceProperties() {
  const DeviceFacts facts = deviceFacts();
  return {{"manufacturer", facts.manufacturer},
          {"model", facts.model},
          {"platform", facts.platform},
          {"version", facts.version},
          {"uuid", uniqueAppInstanceIdentifier()},
          {"mavrel", fmt::format("{}.{}.{}", kMajor, kMinor, kPatch)}};
}

void MVLDevice::getDeviceInfo(const MVLInvokedUrlCommand& command) {
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  // The facts are read from files, and a first identifier is written to the user's defaults.
  delegate->runInBackground([delegate, callbackId = command.callbackIdText()] {
    delegate->sendPluginResult(MVLPluginResult::resultWithStatusMessageAsDictionary(
                                   MVLCommandStatus::OK, deviceProperties()),
                               callbackId);
  });
}

}  // namespace mavrel
