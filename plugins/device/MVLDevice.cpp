/*
 * Answers one action with a dictionary of machine facts, the installation's identifier and the
 * framework version, gathered in the background and sent through the delegate.
 */
#include "plugins/device/MVLDevice.h"

#include "base/Version.h"
#include "core/InstanceIdentifier.h"
#include "ports/DevicePorts.h"

namespace mavrel {

MVLDevice::MVLDevice(WebView* webView) : MVLPlugin(webView) {
  addAction("getDeviceInfo", &MVLDevice::getDeviceInfo);
}

std::string MVLDevice::uniqueAppInstanceIdentifier() {
  // The qualifier is needed: the bare name would find this method and call itself without end.
  return mavrel::uniqueAppInstanceIdentifier();
}

Json MVLDevice::deviceProperties() {
  const DeviceFacts facts = deviceFacts();
  return {{"manufacturer", facts.manufacturer},
          {"model", facts.model},
          {"platform", facts.platform},
          {"version", facts.version},
          {"uuid", uniqueAppInstanceIdentifier()},
          {"mavrel", std::string(kMavrelVersion)}};
}

void MVLDevice::getDeviceInfo(const MVLInvokedUrlCommand& command) {
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  // The facts are read from files, and a first identifier is written to the user's defaults.
  delegate->runInBackground([delegate, callbackId = command.callbackIdText()] {
    // Uses only the captured delegate, the callback id and static methods, so the plugin itself
    // need not outlive the background work.
    delegate->sendPluginResult(MVLPluginResult::resultWithStatusMessageAsDictionary(
                                   MVLCommandStatus::OK, deviceProperties()),
                               callbackId);
  });
}

}  // namespace mavrel
