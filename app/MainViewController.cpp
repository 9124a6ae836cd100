/*
 * Sets the background first, then leaves the event to the base class.
 */
#include "app/MainViewController.h"

namespace mavrel {

void MainViewController::didFinishLoad(WebView& webView) {
  webView.setBackgroundColor(0x000000ff);
  MVLViewController::didFinishLoad(webView);
}

}  // namespace mavrel
