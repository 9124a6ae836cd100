/*
 * Brings together two notifications that may come in either order: the URL the application was
 * opened with and the page's load. Whichever comes second triggers the delivery, with `_url`
 * holding at most one URL in between. Delivery is a script that waits for the page's `deviceready`
 * event.
 */
#include "core/MVLHandleOpenURL.h"

#include <fmt/format.h>

#include "core/Notifications.h"

namespace mavrel {

void MVLHandleOpenURL::pluginInitialize() {
  auto& center = NotificationCenter::shared();
  _openObservation = center.addObserver(
      kPluginHandleOpenURLNotification, nullptr,
      [this](const Notification& notification) { applicationLaunchedWithUrl(notification); });
  _loadObservation = center.addObserver(
      kPageDidLoadNotification, nullptr,
      [this](const Notification& notification) { applicationPageDidLoad(notification); });
}

void MVLHandleOpenURL::applicationLaunchedWithUrl(const Notification& notification) {
  const auto* url = std::any_cast<Url>(&notification.object);
  // URLs opened from outside come without a sender; the host's own (a page's navigation that
  // nothing could open) are not another application's.
  if (!url || notification.sender) {
    return;
  }
  // A second URL that arrives before the page has loaded replaces the first.
  _url = *url;
  if (_pageLoaded) {
    processOpenUrl(*_url, true);
    _url.reset();
  }
}

void MVLHandleOpenURL::applicationPageDidLoad(const Notification&) {
  _pageLoaded = true;
  if (_url) {
    const Url waiting = *_url;
    // Cleared before delivery, so a later page load does not deliver it again.
    _url.reset();
    processOpenUrl(waiting, true);
  }
}

void MVLHandleOpenURL::processOpenUrl(const Url& url, bool pageLoaded) {
  if (pageLoaded) {
    deliver(url);
    return;
  }
  WebView* view = webView();
  if (!view) {
    return;
  }
  view->evaluate("document.readyState", [this, url](const std::string& readyState) {
    if (readyState == "loaded" || readyState == "complete") {
      deliver(url);
    } else {
      _url = url;
    }
  });
}

void MVLHandleOpenURL::deliver(const Url& url) {
  // Doubled braces are fmt's escape for single ones; the typeof test spares pages that define no
  // handler an error.
  writeJavascript(fmt::format(
      "document.addEventListener('deviceready',function(){{if (typeof handleOpenURL === "
      "'function') {{ handleOpenURL(\"{}\");}}}});",
      scriptSafeText(url)));
}

}  // namespace mavrel
