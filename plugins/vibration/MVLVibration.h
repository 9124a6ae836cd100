#pragma once

#include <chrono>

#include "core/MVLPlugin.h"

namespace mavrel {

/// Vibrates the device once through the host's screens; a machine without a vibration motor
/// reports it as a "[device] " line.
class MVLVibration final : public MVLPlugin {
 public:
  /// The length of a vibration when the page names none, and the longest one.
  static constexpr std::chrono::milliseconds kDefaultLength{400};
  static constexpr std::chrono::milliseconds kLongest{5000};

  explicit MVLVibration(WebView* webView);
  std::string_view className() const override { return "MVLVibration"; }

  /// Arguments: milliseconds, optional.
  void vibrate(const MVLInvokedUrlCommand& command);
};

}  // namespace mavrel
