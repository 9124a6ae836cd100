#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/MVLPlugin.h"
#include "ports/DevicePorts.h"

namespace mavrel {

enum class MVLLocationError { PermissionDenied = 1, PositionUnavailable = 2 };

struct MVLLocationData {
  unsigned locationStatus = 0;
  std::optional<Position> locationInfo;
  std::vector<std::string> locationCallbacks;
  /// Watch id (the page's) to callback id.
  std::map<std::string, std::string> watchCallbacks;
};

/// The machine's position: one reading ("getLocation") and watches ("addWatch", "clearWatch"),
/// once the user has allowed it.
class MVLLocation final : public MVLPlugin {
 public:
  explicit MVLLocation(WebView* webView);
  std::string_view className() const override { return "MVLLocation"; }
  void pluginInitialize() override;
  /// Updates stop and the page's callbacks are forgotten: they belong to the page that goes.
  void onReset() override;
  void dispose() override;

  /// The position result's message.
  static Json positionDictionary(const Position& position);

 private:
  void getLocation(const MVLInvokedUrlCommand& command);
  void addWatch(const MVLInvokedUrlCommand& command);
  void clearWatch(const MVLInvokedUrlCommand& command);
  void stopLocation(const MVLInvokedUrlCommand& command);

  void startLocation(bool enableHighAccuracy);
  void _stopLocation();
  bool isAuthorized() const;
  bool isLocationServicesEnabled() const;
  void returnLocationInfo(const std::string& callbackId, bool keepCallback);
  void returnLocationError(MVLLocationError code, const std::string& message);

  void didUpdateToLocation(const Position& position);
  void didFailWithError(LocationFailure failure, const std::string& description);
  void didChangeAuthorizationStatus(LocationAuthorization status);

  /// The accuracy asked for, or none (answered) when the argument is not a boolean.
  std::optional<bool> highAccuracyArgument(const MVLInvokedUrlCommand& command, std::size_t index);
  MVLLocationData& locationData();

  std::unique_ptr<PositionPort> _locationManager;
  std::optional<MVLLocationData> _locationData;
  bool _locationStarted = false;
  bool _highAccuracyEnabled = false;
  bool _askingAuthorization = false;
};

}  // namespace mavrel
