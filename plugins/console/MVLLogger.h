#pragma once

#include "core/MVLPlugin.h"

namespace mavrel {

/// Writes the page's console messages to the host log.
class MVLLogger final : public MVLPlugin {
 public:
  explicit MVLLogger(WebView* webView);
  std::string_view className() const override { return "MVLLogger"; }

  /// Arguments: level name, message.
  void logLevel(const MVLInvokedUrlCommand& command);
};

}  // namespace mavrel
