/*
 * Keeps the page informed of its connection type through one lasting callback. The last type is
 * stored, answered on request, and sent again only when a reachability change yields a different
 * word. Notifications and the return from the background both end in updateReachability, which
 * makes that comparison. pluginInitialize has to run first, since pausing and resuming use the
 * reachability object it creates.
 */
#include "plugins/network-information/MVLConnection.h"

namespace mavrel {

MVLConnection::MVLConnection(WebView* webView) : MVLPlugin(webView) {
  addAction("getConnectionInfo", &MVLConnection::getConnectionInfo);
}

void MVLConnection::pluginInitialize() {
  _connectionType = "none";
  _internetReach = MVLReachability::reachabilityForInternetConnection();
  // Read before the notifier starts, so that a request made before any change gets the present
  // type.
  _connectionType = w3cConnectionTypeFor(*_internetReach);
  _internetReach->startNotifier();
  auto& center = NotificationCenter::shared();
  _changeObservation = center.addObserver(
      kReachabilityChangedNotification, nullptr,
      [this](const Notification& notification) { updateConnectionType(notification); });
  _pauseObservation = center.addObserver(kAppDidEnterBackgroundNotification, nullptr,
                                         [this](const Notification&) { onPause(); });
  _resumeObservation = center.addObserver(kAppWillEnterForegroundNotification, nullptr,
                                          [this](const Notification&) { onResume(); });
}

void MVLConnection::onReset() {
  _callbackId.reset();
}

void MVLConnection::dispose() {
  // The observations go before the reachability object, which onPause and onResume use without a
  // check.
  _changeObservation = {};
  _pauseObservation = {};
  _resumeObservation = {};
  _internetReach.reset();
  _callbackId.reset();
  MVLPlugin::dispose();
}

std::string MVLConnection::w3cConnectionTypeFor(const MVLReachability& reachability) {
  switch (reachability.currentReachabilityStatus()) {
    case NetworkStatus::ReachableViaWiFi:
      // This status only means "reachable and not cellular", so the medium picks the word; one
      // that is neither Ethernet nor unknown counts as "wifi".
      switch (reachability.medium()) {
        case NetworkMedium::Ethernet:
          return "ethernet";
        case NetworkMedium::Unknown:
          return "unknown";
        default:
          return "wifi";
      }
    case NetworkStatus::ReachableViaWWAN:
      // A cellular link that must still be connected is no connection yet for the page.
      return reachability.connectionRequired() ? "none" : "cellular";
    case NetworkStatus::NotReachable:
      return "none";
  }
  return "unknown";
}

void MVLConnection::getConnectionInfo(const MVLInvokedUrlCommand& command) {
  // A later request replaces the callback, so changes go to the latest one alone.
  _callbackId = command.callbackIdText();
  auto result =
      MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::OK, _connectionType);
  result.setKeepCallbackAsBool(true);
  sendPluginResult(result, *_callbackId);
}

void MVLConnection::updateConnectionType(const Notification& notification) {
  // The pointer form of any_cast gives null for an object of another type instead of throwing.
  const auto* reachability = std::any_cast<MVLReachability*>(&notification.object);
  if (reachability && *reachability) {
    updateReachability(**reachability);
  }
}

void MVLConnection::updateReachability(const MVLReachability& reachability) {
  auto type = w3cConnectionTypeFor(reachability);
  if (type == _connectionType) {
    return;
  }
  _connectionType = std::move(type);
  // Nobody asked yet: the page reads the type when it does.
  if (!_callbackId) {
    return;
  }
  auto result =
      MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::OK, _connectionType);
  result.setKeepCallbackAsBool(true);
  sendPluginResult(result, *_callbackId);
}

void MVLConnection::onPause() {
  _internetReach->stopNotifier();
}

void MVLConnection::onResume() {
  _internetReach->startNotifier();
  // The notifier was stopped in the background, so a change made meanwhile is found here.
  updateReachability(*_internetReach);
}

}  // namespace mavrel
