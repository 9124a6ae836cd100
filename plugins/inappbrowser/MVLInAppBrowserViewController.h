#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/MVLScreenOrientationDelegate.h"
#include "core/MVLUserAgentUtil.h"
#include "core/MVLWebViewDelegate.h"
#include "plugins/inappbrowser/MVLInAppBrowserOptions.h"
#include "ports/Screens.h"
#include "ports/WebView.h"

namespace mavrel {

class MVLInAppBrowser;

/// The in-app browser's screen: its own web view behind a load tracker, the screen's chrome
/// (toolbar, address label, spinner) from the platform, page loads under the user-agent lock, and
/// the web view's events passed on to the plugin.
class MVLInAppBrowserViewController final : public WebViewDelegate {
 public:
  MVLInAppBrowserViewController(std::string userAgent, std::string prevUserAgent,
                                MVLInAppBrowserOptions browserOptions,
                                std::unique_ptr<WebView> webView,
                                std::unique_ptr<BrowserScreen> screen);
  ~MVLInAppBrowserViewController() override;
  MVLInAppBrowserViewController(const MVLInAppBrowserViewController&) = delete;
  MVLInAppBrowserViewController& operator=(const MVLInAppBrowserViewController&) = delete;

  void showLocationBar(bool show);
  void showToolBar(bool show, std::string_view position);
  void setCloseButtonTitle(std::string title);
  void navigateTo(const Url& url);
  void goBack();
  void goForward();
  /// Releases the lock and tells the plugin (`browserExit`); the plugin lets the screen go.
  void close();

  WebView& webView() const { return *_webView; }
  BrowserScreen& screen() const { return *_screen; }
  const MVLInAppBrowserOptions& browserOptions() const { return _browserOptions; }

  bool shouldStartLoad(WebView& webView, const URLRequest& request,
                       NavigationType navigationType) override;
  void didStartLoad(WebView& webView) override;
  void didFinishLoad(WebView& webView) override;
  void didFailLoad(WebView& webView, const WebError& error) override;

  /// The URL of the last top-level navigation.
  std::optional<Url> currentURL;
  MVLInAppBrowser* navigationDelegate = nullptr;
  MVLScreenOrientationDelegate* orientationDelegate = nullptr;

 private:
  void updateHistoryButtons();

  const std::string _userAgent;
  const std::string _prevUserAgent;
  MVLUserAgentUtil::LockToken _userAgentLockToken = 0;
  const MVLInAppBrowserOptions _browserOptions;
  std::unique_ptr<WebView> _webView;
  std::unique_ptr<BrowserScreen> _screen;
  MVLWebViewDelegate _webViewDelegate;
  bool _closed = false;
  // Lets the lock's grant, which may come after the screen went, see that it went.
  std::shared_ptr<MVLInAppBrowserViewController*> _lifetime;
};

}  // namespace mavrel
