#include "plugins/device/MVLDevice.h"

#include <fmt/format.h>

#include "core/InstanceIdentifier.h"
#include "platform/DevicePorts.h"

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
  sendPluginResult(MVLPluginResult::resultWithStatusMessageAsDictionary(MVLCommandStatus::OK,
                                                                        deviceProperties()),
                   command.callbackIdText());
}

}  // namespace mavrel
