#pragma once

#include "ports/WebView.h"

namespace mavrel {

/// Sits between a web view and its real delegate and turns the stream of frame, redirect and hash
/// change callbacks into exactly one start and one finish (or failure) per top-level page load.
class MVLWebViewDelegate final : public WebViewDelegate {
 public:
  enum class State : long {
    Idle = 0,
    WaitingForLoadStart = 1,
    WaitingForLoadFinish = 2,
    Cancelled = 5,
  };

  /// The delegate is not owned.
  explicit MVLWebViewDelegate(WebViewDelegate* delegate) : _delegate(delegate) {}

  void setDelegate(WebViewDelegate* delegate) { _delegate = delegate; }
  State state() const { return _state; }
  long loadCount() const { return _loadCount; }

  bool shouldStartLoad(WebView& webView, const URLRequest& request,
                       NavigationType navigationType) override;
  void didStartLoad(WebView& webView) override;
  void didFinishLoad(WebView& webView) override;
  void didFailLoad(WebView& webView, const WebError& error) override;

  static bool requestIsEqualToRequestAfterStrippingFragments(const URLRequest& a,
                                                             const URLRequest& b);
  /// Yes for "mailto", "tel" and "sms"; otherwise whether the web view can load the request.
  static bool shouldLoadRequest(const WebView& webView, const URLRequest& request);

 private:
  bool isTopLevelNavigation(const WebView& webView, const URLRequest& request) const;

  WebViewDelegate* _delegate;
  long _loadCount = -1;
  State _state = State::Idle;
};

}  // namespace mavrel
