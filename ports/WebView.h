#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/BatchBytes.h"
#include "base/Url.h"

namespace mavrel {

class WebView;

/// The platform's navigation type, passed on unchanged.
enum class NavigationType : int {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5,
};

/// A navigation or load request. `serial` identifies the request object: a reload of the page
/// shown carries the serial of the page's own request.
struct URLRequest {
  Url url;
  /// The URL of the top-level document the request belongs to; equal to `url` for a top-level load.
  Url mainDocumentURL;
  int cachePolicy = 0;
  double timeoutInterval = 60.0;
  std::uint64_t serial = 0;
  /// False when a frame's own document started the navigation (its script or a link in it); true
  /// for navigations by the top-level document or the host.
  bool initiatedByMainFrame = true;
};

/// A failed load. `code` is -999 for a cancelled request.
struct WebError {
  static constexpr long kCancelled = -999;
  std::string domain;
  long code = 0;
  std::string description;
};

/// Receives the four callbacks of a web view, on the main thread; every one is optional.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  /// Asked before every navigation of the page and of each frame, and for hash changes.
  virtual bool shouldStartLoad(WebView&, const URLRequest&, NavigationType) { return true; }
  virtual void didStartLoad(WebView&) {}
  virtual void didFinishLoad(WebView&) {}
  virtual void didFailLoad(WebView&, const WebError&) {}
};

/// Which addresses the page's requests (documents of every frame, scripts, fetches, images ...)
/// may reach: regular expressions over the whole URL as the engine writes it (scheme and host in
/// lower case), matched case-sensitively, in the subset every engine's blocker reads (no
/// alternation, no counted repeats). A request passes when an `allowed` expression matches it
/// and no `refused` one does.
struct RequestFilter {
  std::vector<std::string> allowed;
  std::vector<std::string> refused;
  /// Schemes of the app's own files ("mvlfile" ...): a frame whose document's URL no
  /// `ownDocuments` expression matches loads nothing of them, by any kind of request (synchronous
  /// XHR included). The top document is the app's page and is not held to it.
  std::vector<std::string> privateSchemes;
  std::vector<std::string> ownDocuments;
};

/// Values of the named page settings.
using WebViewSetting = std::variant<bool, double, int>;

/// The page's web view. Every call is on the main thread.
class WebView {
 public:
  using Completion = std::function<void(std::string answer)>;

  virtual ~WebView() = default;

  /// Evaluates script in the page's global scope. The completion receives the text of the last
  /// value (a string as is, true as "true"; empty for undefined, errors or no page). A backend may
  /// call it before `evaluate` returns or on a later turn of the main loop.
  virtual void evaluate(std::string_view script, Completion completion = {}) = 0;

  virtual void loadRequest(const URLRequest& request) = 0;
  virtual void loadHTMLString(std::string_view html, const std::optional<Url>& baseURL) = 0;
  /// The request of the page shown, or none before the first load.
  virtual std::optional<URLRequest> request() const = 0;
  /// The page's own idea of its address ("location.href"), which follows hash changes.
  virtual std::string currentURL() const = 0;

  /// The delegate is not owned; null detaches it.
  virtual void setDelegate(WebViewDelegate* delegate) = 0;

  virtual bool canGoBack() const = 0;
  virtual bool canGoForward() const = 0;
  virtual void goBack() = 0;
  virtual void goForward() = 0;

  /// Sets a named page setting ("scalesPageToFit", "allowsInlineMediaPlayback", ...); a backend
  /// ignores names it does not offer.
  virtual void setSetting(std::string_view name, const WebViewSetting& value) = 0;
  virtual void setScrollBounces(bool bounces) = 0;
  virtual void setNormalDecelerationRate() = 0;
  virtual void setBackgroundColor(std::uint32_t rgba) = 0;

  /// The user agent a fresh web view sends.
  virtual std::string defaultUserAgent() = 0;
  /// The user agent of the next loads of this web view.
  virtual void setUserAgent(std::string_view userAgent) = 0;

  /// Holds every later request of the page to the filter; none lifts it. Loads asked for while the
  /// engine prepares the filter wait for it. A backend whose every request already passes request
  /// interception needs none.
  virtual void setRequestFilter(std::optional<RequestFilter> filter) { (void)filter; }

  /// Whether this web view can load URLs of the request's scheme at all.
  virtual bool canHandleRequest(const URLRequest& request) const = 0;

  /// Receives what the top-level document posts with
  /// `window.webkit.messageHandlers.mavrel.postMessage(text)`, on a later turn of the main loop;
  /// frames cannot reach it. An empty handler withdraws the messenger from later pages.
  virtual void setScriptMessageHandler(std::function<void(std::string message)> handler) = 0;
  /// As the message handler, for batches whose binary arguments came beside their text.
  virtual void setBatchWithBytesHandler(
      std::function<void(std::string batch, BatchBytes)> handler) {
    (void)handler;
  }
  /// Called when the page asks to close its window (`window.close()`).
  virtual void setCloseHandler(std::function<void()> handler) = 0;
};

}  // namespace mavrel
