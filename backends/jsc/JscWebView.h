#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/jsc/Forward.h"
#include "ports/WebView.h"

namespace mavrel {

/// A web view without a display: each document runs in a JavaScriptCore context of its own with
/// a small page environment (window, document, location, timers, console, events, frames).
///
/// What it offers, and where it differs from a browser:
/// - Documents come from "file:" URLs (with query and fragment), "data:" URLs, "about:blank" and
///   loadHTMLString. There is no network: `canHandleRequest` answers true for "http" and "https"
///   as a browser would, so their loads (pages and frames) start and then fail with -1002; other
///   schemes cannot be handled and fail with -1002 without a start. A missing file fails with
///   -1100.
/// - A page's markup is not rendered. Its scripts run in document order; frames, the body's
///   "onload" and elements with an id become elements that scripts can find. Other elements are
///   created on demand by `getElementById`, one per id.
/// - Every frame has its own context, location and timers; `parent` and `top` are the frame's
///   own window, so a frame cannot reach the top page, and only the top page gets
///   `window.webkit.messageHandlers.mavrel`.
/// - A top-level load announces one start and one finish, and its "load" event and finish wait
///   for the frames its scripts started while it loaded; each frame announces its own start and
///   finish in between. A new top-level navigation cancels a pending one with -999.
/// - Hash changes are decided at once, while the page's script runs; other navigations of
///   script, and frame navigations, are decided on a later turn of the main loop, in order.
/// - `fetch`, `XMLHttpRequest` and images are answered on a later turn by the process's request
///   registry (`serveRequest`), as in the window: request interception, the "mvlfile" handler,
///   their CORS rules. "data:" URLs are read; anything else fails as a network error. Images
///   have the size of a PNG, GIF or JPEG body and are never drawn.
/// - A document may hold one copy of itself but not a copy within that copy, and a page at most
///   1000 frames, as in WebKit.
/// - `evaluate` calls its completion before it returns. History holds top-level loads only.
class JscWebView final : public WebView {
 public:
  /// Whose pages the view shows: the host's, or pages of the open web (the in-app browser's),
  /// whose requests never reach the host's request registry.
  enum class Reach { Host, OpenWeb };

  explicit JscWebView(Reach reach = Reach::Host);
  ~JscWebView() override;

  void evaluate(std::string_view script, Completion completion = {}) override;
  void loadRequest(const URLRequest& request) override;
  void loadHTMLString(std::string_view html, const std::optional<Url>& baseURL) override;
  std::optional<URLRequest> request() const override;
  std::string currentURL() const override;
  void setDelegate(WebViewDelegate* delegate) override { _delegate = delegate; }

  bool canGoBack() const override;
  bool canGoForward() const override;
  void goBack() override;
  void goForward() override;

  void setSetting(std::string_view name, const WebViewSetting& value) override;
  void setScrollBounces(bool bounces) override { _scrollBounces = bounces; }
  void setNormalDecelerationRate() override { _normalDecelerationRate = true; }
  void setBackgroundColor(std::uint32_t rgba) override { _backgroundColor = rgba; }

  std::string defaultUserAgent() override;
  void setUserAgent(std::string_view userAgent) override { _userAgent = userAgent; }
  bool canHandleRequest(const URLRequest& request) const override;

  void setScriptMessageHandler(std::function<void(std::string message)> handler) override;
  void setCloseHandler(std::function<void()> handler) override;

  /// What the host set, for tests.
  std::optional<WebViewSetting> settingValue(std::string_view name) const;
  bool scrollBounces() const { return _scrollBounces; }
  bool normalDecelerationRate() const { return _normalDecelerationRate; }
  std::uint32_t backgroundColor() const { return _backgroundColor; }
  /// Whether a top-level load was allowed and has not yet started.
  bool isLoadPending() const { return _pendingLoad.has_value(); }

 private:
  friend class JscFrame;

  enum class HistoryStep { Push, Replace, Keep, Jump };
  struct PendingLoad {
    URLRequest request;
    std::optional<std::string> html;
    HistoryStep step = HistoryStep::Push;
    std::size_t historyIndex = 0;
  };

  void navigate(PendingLoad load, NavigationType type);
  void startPendingLoad(std::uint64_t generation);
  void goTo(std::size_t historyIndex);
  void recordHistory(const PendingLoad& load);
  void postToSelf(std::function<void(JscWebView&)> work);

  // Calls of the frames.
  std::uint64_t nextSerial() { return ++_lastSerial; }
  bool askDelegate(const URLRequest& request, NavigationType type);
  void tellStart();
  void tellFinish();
  void tellFailure(const WebError& error);
  Url topURL() const;
  void navigateFromPage(const Url& url, NavigationType type, HistoryStep step);
  void deliverMessage(std::weak_ptr<JscFrame> sender, std::string message);
  void requestClose();
  const std::string& userAgentForLoads() const;
  bool offersMessenger() const { return static_cast<bool>(_onScriptMessage); }
  bool reachesHost() const { return _reach == Reach::Host; }

  const Reach _reach;
  WebViewDelegate* _delegate = nullptr;
  std::shared_ptr<JscFrame> _mainFrame;
  std::optional<URLRequest> _request;
  std::optional<PendingLoad> _pendingLoad;
  std::uint64_t _loadGeneration = 0;
  std::uint64_t _lastSerial = 0;
  std::vector<PendingLoad> _history;
  std::size_t _historyIndex = 0;

  const std::string _defaultUserAgent;
  std::string _userAgent;
  std::map<std::string, WebViewSetting, std::less<>> _settings;
  bool _scrollBounces = true;
  bool _normalDecelerationRate = false;
  std::uint32_t _backgroundColor = 0xffffffff;
  std::function<void(std::string)> _onScriptMessage;
  std::function<void()> _onClose;
  // Shared only so that work posted to the main loop can hold a weak link and skip itself once
  // the view is gone.
  std::shared_ptr<JscWebView*> _self;
};

}  // namespace mavrel
