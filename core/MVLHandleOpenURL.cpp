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
  if (!url) {
    return;
  }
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
  // The URL's text is percent-encoded, so it never holds a quote or a backslash; escape what is
  // left anyway so that no URL can end the string literal.
  std::string text;
  for (const char c : url.absoluteString()) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r') {
      text += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      text += c;
    }
  }
  writeJavascript(fmt::format(
      "document.addEventListener('deviceready',function(){{if (typeof handleOpenURL === "
      "'function') {{ handleOpenURL(\"{}\");}}}});",
      text));
}

}  // namespace mavrel
