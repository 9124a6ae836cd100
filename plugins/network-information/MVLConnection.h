#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/MVLPlugin.h"
#include "plugins/network-information/MVLReachability.h"

namespace mavrel {

/// The kind of network connection ("wifi", "ethernet", "cellular", "none", "unknown"), on
/// request and after every change.
class MVLConnection final : public MVLPlugin {
 public:
  explicit MVLConnection(WebView* webView);
  std::string_view className() const override { return "MVLConnection"; }
  void pluginInitialize() override;
  /// The page that listened is going: its callback is forgotten.
  void onReset() override;
  void dispose() override;

  static std::string w3cConnectionTypeFor(const MVLReachability& reachability);

 private:
  void getConnectionInfo(const MVLInvokedUrlCommand& command);
  void updateConnectionType(const Notification& notification);
  void updateReachability(const MVLReachability& reachability);
  void onPause();
  void onResume();

  std::string _connectionType = "none";
  std::unique_ptr<MVLReachability> _internetReach;
  std::optional<std::string> _callbackId;
  Observation _changeObservation;
  Observation _pauseObservation;
  Observation _resumeObservation;
};

}  // namespace mavrel
