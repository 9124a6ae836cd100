#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/MVLPlugin.h"
#include "ports/DevicePorts.h"

namespace mavrel {

enum class MVLHeadingStatus {
  HeadingStopped = 0,
  HeadingStarting = 1,
  HeadingRunning = 2,
  HeadingError = 3
};
enum class MVLCompassError { CompassInternalError = 0, CompassNotSupported = 20 };

struct MVLHeadingData {
  MVLHeadingStatus headingStatus = MVLHeadingStatus::HeadingStopped;
  std::optional<Heading> headingInfo;
  std::vector<std::string> headingCallbacks;
  std::optional<std::string> headingFilter;
  std::optional<std::chrono::steady_clock::time_point> headingTimestamp;
  std::chrono::seconds timeout{10};
};

/// The compass heading: one reading ("getHeading") or one watch with a filter angle
/// ("watchHeadingFilter"), stopped by "stopHeading". After a reading the sensor stays on until a
/// reading comes more than ten seconds after the last answer.
class MVLCompass final : public MVLPlugin {
 public:
  explicit MVLCompass(WebView* webView);
  std::string_view className() const override { return "MVLCompass"; }
  void pluginInitialize() override;
  void onReset() override;
  void dispose() override;

  /// One-time readings still waiting for the sensor's first reading.
  std::size_t waitingReadings() const {
    return _headingData ? _headingData->headingCallbacks.size() : 0;
  }

 private:
  void getHeading(const MVLInvokedUrlCommand& command);
  void watchHeadingFilter(const MVLInvokedUrlCommand& command);
  void stopHeading(const MVLInvokedUrlCommand& command);

  bool hasHeadingSupport() const;
  void startHeadingWithFilter(double filter);
  void returnHeadingInfo(const std::string& callbackId, bool keepCallback);
  void stop();
  /// The watch's last answer: a last reading, or nothing but its end.
  void endWatch(const std::string& callbackId);
  void didUpdateHeading(const Heading& heading);
  void didFailWithError(const std::string& description);
  /// The options' filter in degrees; none (answered) when it is not a number of at least 0.
  std::optional<double> filterArgument(const MVLInvokedUrlCommand& command);

  std::unique_ptr<HeadingPort> _locationManager;
  std::optional<MVLHeadingData> _headingData;
  bool _locationStarted = false;
};

}  // namespace mavrel
