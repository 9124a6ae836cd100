#pragma once

#include "core/MVLPlugin.h"

namespace mavrel {

/// Fixed facts of the machine: maker, model, platform, system version, the installation's
/// identifier and the framework version ("getDeviceInfo").
class MVLDevice final : public MVLPlugin {
 public:
  explicit MVLDevice(WebView* webView);
  std::string_view className() const override { return "MVLDevice"; }

  static Json deviceProperties();
  static std::string uniqueAppInstanceIdentifier();

 private:
  void getDeviceInfo(const MVLInvokedUrlCommand& command);
};

}  // namespace mavrel
