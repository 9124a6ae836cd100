/*
 * Answers heading requests from a sensor port that reports through two callbacks. _headingData
 * exists only while the compass is in use and holds the status, the last reading, the callbacks
 * waiting for a first reading and the one watch. A request starts the port, the first reading
 * moves the status from starting to running and releases the waiting callbacks, and a failure
 * moves it to error. Stopping ends the watch with a last answer and clears the data, while a page
 * reset clears it without answering.
 */
#include "plugins/compass/MVLCompass.h"

#include <cmath>

#include "base/Log.h"

namespace mavrel {
namespace {

constexpr double kReadingFilter = 0.2;

MVLPluginResult compassError(MVLCompassError code) {
  return MVLPluginResult::resultWithStatusMessageAsInt(MVLCommandStatus::Error,
                                                       static_cast<std::int32_t>(code));
}

Json headingDictionary(const Heading& heading) {
  return {{"timestamp",
           std::chrono::duration<double, std::milli>(heading.timestamp.time_since_epoch()).count()},
          {"magneticHeading", heading.magneticHeading},
          // The true heading needs location updates of the plugin's own, which it never runs.
          {"trueHeading", nullptr},
          {"headingAccuracy", heading.headingAccuracy}};
}

}  // namespace

MVLCompass::MVLCompass(WebView* webView) : MVLPlugin(webView) {
  addAction("getHeading", &MVLCompass::getHeading);
  addAction("watchHeadingFilter", &MVLCompass::watchHeadingFilter);
  addAction("stopHeading", &MVLCompass::stopHeading);
}

void MVLCompass::pluginInitialize() {
  _locationManager = headingPort();
  // The callbacks may hold a bare `this`, since the plugin owns the port and the port cannot
  // outlive it.
  _locationManager->onHeading = [this](const Heading& heading) { didUpdateHeading(heading); };
  _locationManager->onFailure = [this](const std::string& description) {
    didFailWithError(description);
  };
  _locationStarted = false;
  _headingData.reset();
}

void MVLCompass::onReset() {
  if (_locationManager) {
    _locationManager->stop();
  }
  // Waiting callbacks belong to the page that is going, so they are dropped unanswered.
  _headingData.reset();
}

void MVLCompass::dispose() {
  onReset();
  _locationManager.reset();
  MVLPlugin::dispose();
}

bool MVLCompass::hasHeadingSupport() const {
  return _locationManager && _locationManager->available();
}

// Needs a port and an engaged _headingData; both callers check for support and create the data
// first.
void MVLCompass::startHeadingWithFilter(double filter) {
  _locationManager->setFilter(filter);
  _locationManager->start(filter);
  _headingData->headingStatus = MVLHeadingStatus::HeadingStarting;
}

// On bad input the error has already been sent, so a caller that gets none just returns. Zero is
// accepted.
std::optional<double> MVLCompass::filterArgument(const MVLInvokedUrlCommand& command) {
  const Json* options = command.argumentPointer(0, ArgumentType::Dictionary);
  const auto filter = options ? options->find("filter") : Json::const_iterator();
  if (options && filter != options->end() && filter->is_number() && filter->get<double>() >= 0 &&
      std::isfinite(filter->get<double>())) {
    return filter->get<double>();
  }
  sendPluginResult(
      MVLPluginResult::resultWithStatusMessageAsString(
          MVLCommandStatus::Error, "The filter must be a number of degrees, not negative."),
      command.callbackIdText());
  return std::nullopt;
}

void MVLCompass::getHeading(const MVLInvokedUrlCommand& command) {
  const Json* options = command.argumentPointer(0, ArgumentType::Dictionary);
  // A filter in the options makes the request a watch.
  if (options && options->contains("filter")) {
    watchHeadingFilter(command);
    return;
  }
  if (!hasHeadingSupport()) {
    sendPluginResult(compassError(MVLCompassError::CompassNotSupported), command.callbackIdText());
    return;
  }
  if (!_headingData) {
    _headingData.emplace();
  }
  const auto status = _headingData->headingStatus;
  // After a failure the error is given at once, until a new reading or a fresh start changes the
  // status.
  if (status == MVLHeadingStatus::HeadingRunning || status == MVLHeadingStatus::HeadingError) {
    // Answered now, so not kept: a page polling the running compass would grow the list forever.
    returnHeadingInfo(command.callbackIdText(), false);
    return;
  }
  _headingData->headingCallbacks.push_back(command.callbackIdText());
  startHeadingWithFilter(kReadingFilter);
}

void MVLCompass::watchHeadingFilter(const MVLInvokedUrlCommand& command) {
  const auto filter = filterArgument(command);
  if (!filter) {
    return;
  }
  if (!hasHeadingSupport()) {
    sendPluginResult(compassError(MVLCompassError::CompassNotSupported), command.callbackIdText());
    return;
  }
  if (!_headingData) {
    _headingData.emplace();
  }
  // There is one watch at a time: the earlier callback gets its last answer before the new one
  // takes its place.
  if (_headingData->headingFilter) {
    endWatch(*_headingData->headingFilter);
  }
  // A running sensor is not started again; it just takes the new filter below.
  if (_headingData->headingStatus != MVLHeadingStatus::HeadingRunning) {
    startHeadingWithFilter(*filter);
  }
  _headingData->headingFilter = command.callbackIdText();
  _locationManager->setFilter(*filter);
}

void MVLCompass::returnHeadingInfo(const std::string& callbackId, bool keepCallback) {
  if (!_headingData) {
    return;
  }
  // didUpdateHeading measures idle time from here, on the steady clock so that changes of the
  // system time do not matter.
  _headingData->headingTimestamp = std::chrono::steady_clock::now();
  if (_headingData->headingStatus == MVLHeadingStatus::HeadingError) {
    sendPluginResult(compassError(MVLCompassError::CompassInternalError), callbackId);
    return;
  }
  if (_headingData->headingStatus == MVLHeadingStatus::HeadingRunning &&
      _headingData->headingInfo) {
    auto result = MVLPluginResult::resultWithStatusMessageAsDictionary(
        MVLCommandStatus::OK, headingDictionary(*_headingData->headingInfo));
    result.setKeepCallbackAsBool(keepCallback);
    sendPluginResult(result, callbackId);
  }
}

void MVLCompass::stopHeading(const MVLInvokedUrlCommand&) {
  stop();
}

void MVLCompass::endWatch(const std::string& callbackId) {
  if (_headingData->headingStatus == MVLHeadingStatus::HeadingRunning &&
      _headingData->headingInfo) {
    returnHeadingInfo(callbackId, false);
    return;
  }
  // No reading to end it with: an empty answer still lets the page drop the callback.
  sendPluginResult(MVLPluginResult(), callbackId);
}

void MVLCompass::stop() {
  if (!_headingData || _headingData->headingStatus == MVLHeadingStatus::HeadingStopped) {
    return;
  }
  if (_headingData->headingFilter) {
    // Must come before the data is cleared, since endWatch reads the status and the last reading
    // from it.
    endWatch(*_headingData->headingFilter);
    _headingData->headingFilter.reset();
  }
  _locationManager->stop();
  log("heading STOPPED");
  _headingData.reset();
}

void MVLCompass::didUpdateHeading(const Heading& heading) {
  if (!_headingData) {
    return;
  }
  auto& data = *_headingData;
  data.headingInfo = heading;
  // Worked out before any answer goes out, because returnHeadingInfo renews the timestamp. With no
  // watch, a reading 11 seconds after the last answer stops the sensor, one after 9 seconds does
  // not.
  const bool idledOut =
      !data.headingFilter && data.headingTimestamp &&
      std::chrono::abs(std::chrono::steady_clock::now() - *data.headingTimestamp) > data.timeout;
  if (data.headingStatus == MVLHeadingStatus::HeadingStarting) {
    // returnHeadingInfo sends a reading only in the running status, so the status changes first.
    data.headingStatus = MVLHeadingStatus::HeadingRunning;
    // The list is emptied before sending, so the loop walks a list of its own that later requests
    // cannot change.
    const auto pending = std::exchange(data.headingCallbacks, {});
    for (const auto& callbackId : pending) {
      returnHeadingInfo(callbackId, false);
    }
  }
  if (data.headingFilter) {
    returnHeadingInfo(*data.headingFilter, true);
  } else if (idledOut) {
    stop();
    // stop has cleared _headingData, so `data` must not be touched after it.
    return;
  }
  // Also brings the compass back from the error status.
  data.headingStatus = MVLHeadingStatus::HeadingRunning;
}

void MVLCompass::didFailWithError(const std::string& description) {
  logf("locationManager::didFailWithError {}", description);
  if (_headingData) {
    auto& data = *_headingData;
    if (data.headingStatus == MVLHeadingStatus::HeadingStarting) {
      const auto pending = std::exchange(data.headingCallbacks, {});
      for (const auto& callbackId : pending) {
        sendPluginResult(compassError(MVLCompassError::CompassInternalError), callbackId);
      }
    }
    if (data.headingFilter) {
      sendPluginResult(compassError(MVLCompassError::CompassInternalError), *data.headingFilter);
    }
    // Later getHeading calls see this status and get the error without waiting.
    data.headingStatus = MVLHeadingStatus::HeadingError;
  }
  _locationStarted = false;
}

}  // namespace mavrel
