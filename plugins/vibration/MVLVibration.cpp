/*
 * Turns the page's request into one vibration on the host's screens, with its length taken from
 * the optional first argument.
 */
#include "plugins/vibration/MVLVibration.h"

#include <algorithm>
#include <cmath>

#include "ports/Screens.h"

namespace mavrel {

MVLVibration::MVLVibration(WebView* webView) : MVLPlugin(webView) {
  addAction("vibrate", &MVLVibration::vibrate);
}

void MVLVibration::vibrate(const MVLInvokedUrlCommand& command) {
  const Json asked = command.argumentAtIndex(0);
  auto length = kDefaultLength;
  // Missing, non-numeric or below 1 keeps 400 ms; 9000 becomes 5000, limited before the cast so a
  // huge double still fits.
  if (asked.is_number() && std::isfinite(asked.get<double>()) && asked.get<double>() >= 1) {
    length = std::chrono::milliseconds(
        static_cast<long>(std::min(asked.get<double>(), static_cast<double>(kLongest.count()))));
  }
  if (const auto delegate = commandDelegate()) {
    delegate->screens().vibrate(length);
  }
}

}  // namespace mavrel
