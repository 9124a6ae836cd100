/*
 * Joins a web view with the screen around it: the screen's buttons drive the view, and the view's
 * load events update the address, spinner and history buttons before they go on to
 * navigationDelegate. Loading needs the user agent lock, which navigateTo acquires once and keeps
 * until close or destruction. Work that finishes later holds a weak pointer to _lifetime, so it
 * can tell whether the controller still exists. After close no further load is started or
 * admitted.
 */
#include "plugins/inappbrowser/MVLInAppBrowserViewController.h"

#include <fmt/format.h>

#include "base/Log.h"
#include "plugins/inappbrowser/MVLInAppBrowser.h"

namespace mavrel {

MVLInAppBrowserViewController::MVLInAppBrowserViewController(std::string userAgent,
                                                             std::string prevUserAgent,
                                                             MVLInAppBrowserOptions browserOptions,
                                                             std::unique_ptr<WebView> webView,
                                                             std::unique_ptr<BrowserScreen> screen)
    : _userAgent(std::move(userAgent)),
      _prevUserAgent(std::move(prevUserAgent)),
      _browserOptions(std::move(browserOptions)),
      _webView(std::move(webView)),
      _screen(std::move(screen)),
      _webViewDelegate(this),
      _lifetime(std::make_shared<MVLInAppBrowserViewController*>(this)) {
  // The view and the screen's handlers refer back to this object by plain pointer, which is why
  // the destructor detaches the view and then destroys the screen.
  _webView->setDelegate(&_webViewDelegate);
  _webView->setSetting("scalesPageToFit", false);
  _screen->onClose = [this] { close(); };
  _screen->onBack = [this] { goBack(); };
  _screen->onForward = [this] { goForward(); };
  _screen->setToolbar(true, _browserOptions.toolbarposition == "top");
  _screen->setLocationBarVisible(true);
  _screen->setAddress("Loading...");
}

MVLInAppBrowserViewController::~MVLInAppBrowserViewController() {
  // Detached first, so that the view cannot report events to a controller that is going away.
  _webView->setDelegate(nullptr);
  MVLUserAgentUtil::releaseLock(_userAgentLockToken);
  // The screen holds the web view: it goes first.
  _screen.reset();
}

void MVLInAppBrowserViewController::showLocationBar(bool show) {
  _screen->setLocationBarVisible(show);
}

// Only the exact text "top" puts the toolbar at the top; other text leaves it at the bottom.
void MVLInAppBrowserViewController::showToolBar(bool show, std::string_view position) {
  _screen->setToolbar(show, position == "top");
}

void MVLInAppBrowserViewController::setCloseButtonTitle(std::string title) {
  _screen->setCloseButtonTitle(std::move(title));
}

// The first call waits for the lock and loads from the callback; later calls load directly, since
// the lock is still held. A token of 0 means that no lock is held.
void MVLInAppBrowserViewController::navigateTo(const Url& url) {
  if (_closed) {
    return;
  }
  const URLRequest request{url, url};
  if (_userAgentLockToken != 0) {
    _webView->loadRequest(request);
    return;
  }
  MVLUserAgentUtil::acquireLock(
      [weak = std::weak_ptr(_lifetime), request](MVLUserAgentUtil::LockToken token) {
        const auto alive = weak.lock();
        // The browser may be gone or closed by the time the lock is granted. The token is then
        // given back at once, or others waiting for it would be held up.
        if (!alive || (*alive)->_closed) {
          MVLUserAgentUtil::releaseLock(token);
          return;
        }
        auto& self = **alive;
        self._userAgentLockToken = token;
        // Set before the load, so that the request goes out under the browser's user agent.
        MVLUserAgentUtil::setUserAgent(self._userAgent, token, *self._webView);
        self._webView->loadRequest(request);
      });
}

void MVLInAppBrowserViewController::goBack() {
  _webView->goBack();
}

void MVLInAppBrowserViewController::goForward() {
  _webView->goForward();
}

void MVLInAppBrowserViewController::close() {
  if (_closed) {
    return;
  }
  // Set before the delegate is called, so a second close arriving meanwhile returns at once.
  _closed = true;
  MVLUserAgentUtil::releaseLock(_userAgentLockToken);
  currentURL.reset();
  if (navigationDelegate) {
    // The plugin's browserExit takes this object out of its member and destroys it on a later
    // turn, so it is still alive when the call returns.
    navigationDelegate->browserExit();
  }
}

void MVLInAppBrowserViewController::updateHistoryButtons() {
  _screen->setHistoryButtons(_webView->canGoBack(), _webView->canGoForward());
}

bool MVLInAppBrowserViewController::shouldStartLoad(WebView& webView, const URLRequest& request,
                                                    NavigationType navigationType) {
  // Only main document loads change currentURL; frames do not. It is recorded before the delegate
  // is asked, and the later load events read it.
  if (request.url == request.mainDocumentURL) {
    currentURL = request.url;
  }
  return !_closed && navigationDelegate &&
         navigationDelegate->shouldStartLoad(webView, request, navigationType);
}

void MVLInAppBrowserViewController::didStartLoad(WebView& webView) {
  _screen->setAddress("Loading...");
  updateHistoryButtons();
  _screen->setSpinning(true);
  if (navigationDelegate) {
    navigationDelegate->didStartLoad(webView);
  }
}

void MVLInAppBrowserViewController::didFinishLoad(WebView& webView) {
  _screen->setAddress(currentURL ? currentURL->absoluteString() : "");
  updateHistoryButtons();
  _screen->setSpinning(false);
  // The answer arrives as text, possibly after the controller is gone. If the page has no body,
  // the previous user agent is put back on the view.
  _webView->evaluate("document.body==null", [weak = std::weak_ptr(_lifetime)](
                                                const std::string& answer) {
    const auto alive = weak.lock();
    // A lock already given back has no token to set the user agent under.
    if (alive && answer == "true" && (*alive)->_userAgentLockToken != 0) {
      auto& self = **alive;
      MVLUserAgentUtil::setUserAgent(self._prevUserAgent, self._userAgentLockToken, *self._webView);
    }
  });
  if (navigationDelegate) {
    navigationDelegate->didFinishLoad(webView);
  }
}

// currentURL is left as it is, because the delegate reads it to name the page that failed.
void MVLInAppBrowserViewController::didFailLoad(WebView& webView, const WebError& error) {
  logf("webView:didFailLoadWithError - {}: {}", error.code, error.description);
  updateHistoryButtons();
  _screen->setSpinning(false);
  _screen->setAddress("Load Error");
  if (navigationDelegate) {
    navigationDelegate->didFailLoad(webView, error);
  }
}

}  // namespace mavrel
