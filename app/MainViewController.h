#pragma once

#include "core/MVLViewController.h"

namespace mavrel {

/// The application's host controller.
class MainViewController final : public MVLViewController {
 public:
  using MVLViewController::MVLViewController;

  /// Paints the web view black behind the page before the base's handling.
  void didFinishLoad(WebView& webView) override;
};

}  // namespace mavrel
