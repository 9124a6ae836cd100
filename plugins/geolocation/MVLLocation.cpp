/*
 * Answers the page's position requests from one platform position source. getLocation queues a
 * callback for a single fix and addWatch registers one that stays; both turn the source on through
 * startLocation, which first asks for authorization if the user has not decided and is called
 * again by didChangeAuthorizationStatus. The source's handlers then pass fixes and failures to
 * those waiting. Callbacks, watches and the last fix live in _locationData, while _locationStarted
 * and _highAccuracyEnabled describe the one source they share.
 */
#include "plugins/geolocation/MVLLocation.h"

#include <utility>

#include "base/Log.h"

namespace mavrel {
namespace {

constexpr std::string_view kDisabled = "Location services are disabled.";
constexpr std::string_view kNoUsageDescription =
    "Info.plist has no NSLocationWhenInUseUsageDescription, so the user cannot be asked for the "
    "position.";

double milliseconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
}

Json errorDictionary(MVLLocationError code, std::string_view message) {
  return {{"code", static_cast<unsigned>(code)}, {"message", message}};
}

MVLPluginResult errorResult(MVLLocationError code, std::string_view message) {
  return MVLPluginResult::resultWithStatusMessageAsDictionary(MVLCommandStatus::Error,
                                                              errorDictionary(code, message));
}

}  // namespace

MVLLocation::MVLLocation(WebView* webView) : MVLPlugin(webView) {
  addAction("getLocation", &MVLLocation::getLocation);
  addAction("addWatch", &MVLLocation::addWatch);
  addAction("clearWatch", &MVLLocation::clearWatch);
  addAction("stopLocation", &MVLLocation::stopLocation);
}

void MVLLocation::pluginInitialize() {
  _locationManager = positionPort();
  // The handlers hold a bare this pointer, so none may run once this object is gone. They are set
  // before anything here can start the source.
  _locationManager->onPosition = [this](const Position& position) {
    didUpdateToLocation(position);
  };
  _locationManager->onFailure = [this](LocationFailure failure, const std::string& description) {
    didFailWithError(failure, description);
  };
  _locationManager->onAuthorization = [this](LocationAuthorization status) {
    didChangeAuthorizationStatus(status);
  };
  _locationStarted = false;
  _highAccuracyEnabled = false;
  _locationData.reset();
}

void MVLLocation::onReset() {
  _stopLocation();
  _askingAuthorization = false;
  _locationData.reset();
}

void MVLLocation::dispose() {
  // Stopping needs the manager, so it comes before the reset, after which
  // isLocationServicesEnabled answers false.
  _stopLocation();
  _locationManager.reset();
  MVLPlugin::dispose();
}

Json MVLLocation::positionDictionary(const Position& position) {
  return {{"timestamp", milliseconds(position.timestamp)},
          {"velocity", position.speed},
          {"altitudeAccuracy", position.altitudeAccuracy},
          {"accuracy", position.accuracy},
          {"heading", position.heading},
          {"altitude", position.altitude},
          {"latitude", position.latitude},
          {"longitude", position.longitude}};
}

bool MVLLocation::isLocationServicesEnabled() const {
  return _locationManager && _locationManager->enabled();
}

// Undetermined counts as authorized, so that startLocation goes on to ask the user instead of
// refusing. The manager is not checked for null here, so isLocationServicesEnabled must have
// returned true first.
bool MVLLocation::isAuthorized() const {
  const auto status = _locationManager->authorization();
  return status == LocationAuthorization::Undetermined || status == LocationAuthorization::Granted;
}

// Created on first use. Methods that only answer or clear callbacks read _locationData directly
// and take its absence as nobody waiting.
MVLLocationData& MVLLocation::locationData() {
  if (!_locationData) {
    _locationData.emplace();
  }
  return *_locationData;
}

// Null counts as false. For another value that is not a boolean, such as the text "true", the
// error is sent here, so a caller that gets nullopt returns without answering again.
std::optional<bool> MVLLocation::highAccuracyArgument(const MVLInvokedUrlCommand& command,
                                                      std::size_t index) {
  const Json value = command.argumentAtIndex(index);
  if (value.is_null()) {
    return false;
  }
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  sendPluginResult(
      errorResult(MVLLocationError::PositionUnavailable, "enableHighAccuracy must be a boolean."),
      command.callbackIdText());
  return std::nullopt;
}

// A refusal goes through returnLocationError to the callbacks registered so far, so a caller has
// to register its own before this call.
void MVLLocation::startLocation(bool enableHighAccuracy) {
  if (!isLocationServicesEnabled()) {
    returnLocationError(MVLLocationError::PermissionDenied, "Location services are not enabled.");
    return;
  }
  const auto status = _locationManager->authorization();
  if (!isAuthorized()) {
    returnLocationError(MVLLocationError::PermissionDenied,
                        status == LocationAuthorization::Restricted
                            ? "Application's use of location services is restricted."
                            : "");
    return;
  }
  if (status == LocationAuthorization::Undetermined) {
    // Kept for didChangeAuthorizationStatus, which calls this method again with the value once the
    // user has answered.
    _highAccuracyEnabled = enableHighAccuracy;
    const auto delegate = commandDelegate();
    const auto declares = [&delegate](std::string_view key) {
      return delegate && delegate->infoDictionaryValue(key).is_string();
    };
    if (declares("NSLocationAlwaysUsageDescription") ||
        declares("NSLocationWhenInUseUsageDescription")) {
      // Set before asking, so that didFailWithError, which otherwise passes failures on only while
      // the source runs, also reports one that arrives during the call.
      _askingAuthorization = true;
      _locationManager->requestAuthorization();
    } else {
      log("[Warning] No NSLocationAlwaysUsageDescription or NSLocationWhenInUseUsageDescription "
          "key is defined in the Info.plist file.");
      // The user is never asked, so without this answer the page would wait forever.
      returnLocationError(MVLLocationError::PermissionDenied, std::string(kNoUsageDescription));
    }
    return;
  }
  // The stop lets a source running at the other accuracy start afresh; the new accuracy then
  // applies to existing watches too.
  _locationManager->stop();
  _locationManager->start(enableHighAccuracy ? LocationAccuracy::High : LocationAccuracy::Normal);
  _locationStarted = true;
  _highAccuracyEnabled = enableHighAccuracy;
}

void MVLLocation::_stopLocation() {
  if (_locationStarted && isLocationServicesEnabled()) {
    _locationManager->stop();
    _locationStarted = false;
    _highAccuracyEnabled = false;
  }
}

void MVLLocation::getLocation(const MVLInvokedUrlCommand& command) {
  const auto highAccuracy = highAccuracyArgument(command, 0);
  if (!highAccuracy) {
    return;
  }
  if (!isLocationServicesEnabled()) {
    sendPluginResult(errorResult(MVLLocationError::PermissionDenied, kDisabled),
                     command.callbackIdText());
    return;
  }
  // Every request waits for the next fix, and requests made together share it: a fix kept from
  // before may be any age, and none may have come yet.
  auto& data = locationData();
  // Queued before the source is started, because startLocation may refuse at once and its error
  // reaches only callbacks already in the list.
  data.locationCallbacks.push_back(command.callbackIdText());
  if (!(_locationStarted && _highAccuracyEnabled == *highAccuracy)) {
    startLocation(*highAccuracy);
  } else if (data.locationInfo && data.locationCallbacks.size() == 1) {
    // Running updates report only movement; a restart brings the source's current fix.
    _locationManager->start(*highAccuracy ? LocationAccuracy::High : LocationAccuracy::Normal);
  }
}

void MVLLocation::addWatch(const MVLInvokedUrlCommand& command) {
  const Json watchId = command.argumentAtIndex(0);
  if (!watchId.is_string()) {
    sendPluginResult(
        errorResult(MVLLocationError::PositionUnavailable, "The watch id must be text."),
        command.callbackIdText());
    return;
  }
  const auto highAccuracy = highAccuracyArgument(command, 1);
  if (!highAccuracy) {
    return;
  }
  // The entry is made only after both arguments have passed, so a refused call leaves no watch
  // behind. The callback id is empty for a new watch and filled for one being replaced.
  auto& callbackId = locationData().watchCallbacks[watchId.get<std::string>()];
  if (!callbackId.empty() && callbackId != command.callbackIdText()) {
    // The watch it replaces gets its end, so the page can drop that callback.
    sendPluginResult(MVLPluginResult(), callbackId);
  }
  callbackId = command.callbackIdText();
  if (!isLocationServicesEnabled()) {
    auto result = errorResult(MVLLocationError::PermissionDenied, kDisabled);
    // The watch stays registered although services are off, so the page must keep its callback for
    // later results.
    result.setKeepCallbackAsBool(true);
    sendPluginResult(result, command.callbackIdText());
    return;
  }
  if (!(_locationStarted && _highAccuracyEnabled == *highAccuracy)) {
    startLocation(*highAccuracy);
  }
}

void MVLLocation::clearWatch(const MVLInvokedUrlCommand& command) {
  const Json watchId = command.argumentAtIndex(0);
  if (!watchId.is_string() || !_locationData) {
    return;
  }
  const auto watch = _locationData->watchCallbacks.find(watchId.get<std::string>());
  if (watch == _locationData->watchCallbacks.end()) {
    return;
  }
  // Without keep-callback the page lets go of the watch's callback.
  sendPluginResult(MVLPluginResult(), watch->second);
  // Erased after the send, which still reads the callback id from this entry.
  _locationData->watchCallbacks.erase(watch);
  if (_locationData->watchCallbacks.empty()) {
    _stopLocation();
  }
}

void MVLLocation::stopLocation(const MVLInvokedUrlCommand&) {
  _stopLocation();
}

// The position comes from _locationData, so a fix has to be stored before this call. keepCallback
// is false for a single request, which ends with this answer, and true for a watch.
void MVLLocation::returnLocationInfo(const std::string& callbackId, bool keepCallback) {
  if (!_locationData) {
    return;
  }
  if (!_locationData->locationInfo) {
    sendPluginResult(MVLPluginResult::resultWithStatusMessageToErrorObject(
                         MVLCommandStatus::Error,
                         static_cast<std::int32_t>(MVLLocationError::PositionUnavailable)),
                     callbackId);
    return;
  }
  auto result = MVLPluginResult::resultWithStatusMessageAsDictionary(
      MVLCommandStatus::OK, positionDictionary(*_locationData->locationInfo));
  result.setKeepCallbackAsBool(keepCallback);
  sendPluginResult(result, callbackId);
}

void MVLLocation::returnLocationError(MVLLocationError code, const std::string& message) {
  if (!_locationData) {
    return;
  }
  // Emptied before sending, so each single request is answered once and one added meanwhile stays
  // in the list.
  const auto pending = std::exchange(_locationData->locationCallbacks, {});
  for (const auto& callbackId : pending) {
    sendPluginResult(errorResult(code, message), callbackId);
  }
  // The watches stay registered, so the page must keep their callbacks too.
  auto kept = errorResult(code, message);
  kept.setKeepCallbackAsBool(true);
  const auto watches = _locationData->watchCallbacks;
  for (const auto& [watchId, callbackId] : watches) {
    sendPluginResult(kept, callbackId);
  }
}

// One fix serves all: with two single requests waiting and no watch, both get this position and
// the source is stopped; with a watch registered it keeps running. Watches are sent from a copy,
// so a change to the map does not disturb the loop.
void MVLLocation::didUpdateToLocation(const Position& position) {
  auto& data = locationData();
  data.locationInfo = position;
  const auto pending = std::exchange(data.locationCallbacks, {});
  for (const auto& callbackId : pending) {
    returnLocationInfo(callbackId, false);
  }
  if (data.watchCallbacks.empty()) {
    _stopLocation();
    return;
  }
  const auto watches = data.watchCallbacks;
  for (const auto& [watchId, callbackId] : watches) {
    returnLocationInfo(callbackId, true);
  }
}

void MVLLocation::didFailWithError(LocationFailure failure, const std::string& description) {
  logf("locationManager::didFailWithError {}", description);
  // A failed question of authorization leaves the requests that wait for it unanswered else.
  const bool asking = std::exchange(_askingAuthorization, false);
  if (_locationData && (_locationStarted || asking)) {
    returnLocationError(failure == LocationFailure::Denied ? MVLLocationError::PermissionDenied
                                                           : MVLLocationError::PositionUnavailable,
                        description);
  }
  // UnknownForNow leaves the source running, so a later fix can still reach the watches. After
  // other failures, clearing _locationStarted makes the next request start it again.
  if (failure != LocationFailure::UnknownForNow) {
    _locationManager->stop();
    _locationStarted = false;
  }
}

// The status passed in is not used: startLocation asks the manager for it and starts the source or
// sends the refusal to those waiting.
void MVLLocation::didChangeAuthorizationStatus(LocationAuthorization) {
  _askingAuthorization = false;
  if (!_locationStarted) {
    startLocation(_highAccuracyEnabled);
  }
}

}  // namespace mavrel
