/*
 * Drives a top-level page through its loads, history and delegate calls. Each load, whether from
 * the host, the page or the history, goes through navigate(), which asks the delegate at once and
 * parks the accepted load in `_pendingLoad`. A posted startPendingLoad() then fetches the
 * document, records the history and replaces `_mainFrame`. Posted work reaches the view through
 * the weak `_self` token and is dropped once the view is gone.
 */
#include "backends/jsc/JscWebView.h"

#include <fmt/format.h>

#include "backends/jsc/JscFrame.h"
#include "backends/jsc/JscResources.h"
#include "base/RunLoop.h"
#include "host/Platform.h"

namespace mavrel {

JscWebView::JscWebView(Reach reach)
    : _reach(reach),
      _defaultUserAgent(fmt::format(
          "Mozilla/5.0 (X11; Linux {}) AppleWebKit/605.1.15 (KHTML, like Gecko) Mavrel-Headless",
          machineModel())),
      _self(std::make_shared<JscWebView*>(this)) {}

JscWebView::~JscWebView() {
  if (_mainFrame) {
    _mainFrame->detach();
  }
}

// The completion runs before this returns, and without a page it receives an empty string.
void JscWebView::evaluate(std::string_view script, Completion completion) {
  std::string answer = _mainFrame ? _mainFrame->evaluate(script) : std::string();
  if (completion) {
    completion(std::move(answer));
  }
}

void JscWebView::loadRequest(const URLRequest& request) {
  PendingLoad load;
  load.request = request;
  load.request.mainDocumentURL = request.url;
  load.request.initiatedByMainFrame = true;
  // Serial 0 means not yet numbered; a serial the caller has set is kept.
  if (load.request.serial == 0) {
    load.request.serial = nextSerial();
  }
  navigate(std::move(load), NavigationType::Other);
}

void JscWebView::loadHTMLString(std::string_view html, const std::optional<Url>& baseURL) {
  PendingLoad load;
  load.request.url = baseURL.value_or(*Url::parse("about:blank"));
  load.request.mainDocumentURL = load.request.url;
  load.request.serial = nextSerial();
  // The text travels with the load into the history, so going back or reloading shows it again
  // instead of fetching the base URL.
  load.html = std::string(html);
  navigate(std::move(load), NavigationType::Other);
}

std::optional<URLRequest> JscWebView::request() const {
  return _request;
}

std::string JscWebView::currentURL() const {
  return _mainFrame ? _mainFrame->url().absoluteString() : std::string();
}

bool JscWebView::canGoBack() const {
  return !_history.empty() && _historyIndex > 0;
}

bool JscWebView::canGoForward() const {
  // Written with an addition because `size() - 1` would wrap around for an empty history.
  return _historyIndex + 1 < _history.size();
}

void JscWebView::goBack() {
  if (canGoBack()) {
    goTo(_historyIndex - 1);
  }
}

void JscWebView::goForward() {
  if (canGoForward()) {
    goTo(_historyIndex + 1);
  }
}

// The index must be a valid entry. `_historyIndex` itself moves only in recordHistory(), so a jump
// that is refused or cannot be fetched leaves the position as it was.
void JscWebView::goTo(std::size_t historyIndex) {
  PendingLoad load = _history[historyIndex];
  load.step = HistoryStep::Jump;
  load.historyIndex = historyIndex;
  navigate(std::move(load), NavigationType::BackForward);
}

void JscWebView::setSetting(std::string_view name, const WebViewSetting& value) {
  _settings.insert_or_assign(std::string(name), value);
}

std::optional<WebViewSetting> JscWebView::settingValue(std::string_view name) const {
  const auto found = _settings.find(name);
  if (found == _settings.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::string JscWebView::defaultUserAgent() {
  return _defaultUserAgent;
}

const std::string& JscWebView::userAgentForLoads() const {
  return _userAgent.empty() ? _defaultUserAgent : _userAgent;
}

bool JscWebView::canHandleRequest(const URLRequest& request) const {
  const std::string& scheme = request.url.scheme();
  return scheme == "file" || scheme == "data" || scheme == "about" || scheme == "http" ||
         scheme == "https";
}

void JscWebView::setScriptMessageHandler(std::function<void(std::string message)> handler) {
  _onScriptMessage = std::move(handler);
}

void JscWebView::setCloseHandler(std::function<void()> handler) {
  _onClose = std::move(handler);
}

void JscWebView::postToSelf(std::function<void(JscWebView&)> work) {
  RunLoop::main().post([weak = std::weak_ptr(_self), work = std::move(work)] {
    if (const auto self = weak.lock()) {
      work(**self);
    }
  });
}

void JscWebView::navigate(PendingLoad load, NavigationType type) {
  // A refusal returns before anything changes, so an earlier pending load still goes ahead.
  if (!askDelegate(load.request, type)) {
    return;
  }
  if (_pendingLoad) {
    tellFailure(cancelledError(_pendingLoad->request.url));
  }
  _pendingLoad = std::move(load);
  // The number ties the posted turn to this load. If load 2 replaces load 1 before its turn, the
  // first turn finds 1 against 2 and does nothing.
  postToSelf(
      [generation = ++_loadGeneration](JscWebView& view) { view.startPendingLoad(generation); });
}

void JscWebView::startPendingLoad(std::uint64_t generation) {
  if (generation != _loadGeneration || !_pendingLoad) {
    return;
  }
  PendingLoad load = std::move(*_pendingLoad);
  // Emptied before any delegate call, so a load started from a callback is not taken for one that
  // displaces this load.
  _pendingLoad.reset();
  const Url url = load.request.url;
  // An unknown scheme fails without a start being told, while an http URL passes here, is told as
  // started and then fails in the fetch.
  if (!canHandleRequest(load.request)) {
    tellFailure(unsupportedURLError(url));
    return;
  }
  // The unfinished page is stopped before its cancellation is told, so it does not report a finish
  // as well.
  if (_mainFrame && !_mainFrame->isComplete()) {
    _mainFrame->stopLoading();
    tellFailure(cancelledError(_mainFrame->url()));
  }
  tellStart();
  Resource document = load.html ? Resource{*load.html, std::nullopt} : fetchResource(url);
  // On failure the old page, request and history all stay in place.
  if (document.error) {
    tellFailure(*document.error);
    return;
  }
  // History and request are updated before load() runs the page's scripts, so code called from
  // them already sees the new entry.
  recordHistory(load);
  _request = load.request;
  if (_mainFrame) {
    _mainFrame->detach();
  }
  _mainFrame = std::make_shared<JscFrame>(*this, nullptr, 0, url);
  // This second reference keeps the frame alive until load() returns, even if `_mainFrame` changes
  // meanwhile.
  const auto page = _mainFrame;
  page->load(document.text);
}

void JscWebView::recordHistory(const PendingLoad& load) {
  switch (load.step) {
    case HistoryStep::Jump:
      _historyIndex = load.historyIndex;
      return;
    case HistoryStep::Replace:
    case HistoryStep::Keep:
      // With no entry to overwrite, Replace and Keep fall through to adding the first one.
      if (!_history.empty()) {
        _history[_historyIndex] = load;
        return;
      }
      break;
    case HistoryStep::Push:
      break;
  }
  if (!_history.empty()) {
    // A new entry discards the forward ones: with A, B, C and the index at A, adding D leaves A, D
    // and index 1.
    _history.resize(_historyIndex + 1);
  }
  _history.push_back(load);
  _historyIndex = _history.size() - 1;
}

void JscWebView::navigateFromPage(const Url& url, NavigationType type, HistoryStep step) {
  postToSelf([url, type, step](JscWebView& view) {
    PendingLoad load;
    if (type == NavigationType::Reload && !view._history.empty()) {
      // A reload repeats the current entry, inline HTML and serial included, and ignores `url`.
      load = view._history[view._historyIndex];
    } else {
      load.request.url = url;
      load.request.mainDocumentURL = url;
      load.request.serial = view.nextSerial();
    }
    // Set last because a copied entry still carries the step it was recorded with.
    load.step = step;
    view.navigate(std::move(load), type);
  });
}

bool JscWebView::askDelegate(const URLRequest& request, NavigationType type) {
  // Without a delegate every load is allowed.
  return !_delegate || _delegate->shouldStartLoad(*this, request, type);
}

void JscWebView::tellStart() {
  if (_delegate) {
    _delegate->didStartLoad(*this);
  }
}

void JscWebView::tellFinish() {
  if (_delegate) {
    _delegate->didFinishLoad(*this);
  }
}

void JscWebView::tellFailure(const WebError& error) {
  if (_delegate) {
    _delegate->didFailLoad(*this, error);
  }
}

Url JscWebView::topURL() const {
  if (_mainFrame) {
    return _mainFrame->url();
  }
  return _request ? _request->url : *Url::parse("about:blank");
}

void JscWebView::deliverMessage(std::weak_ptr<JscFrame> sender, std::string message) {
  postToSelf([sender = std::move(sender), message = std::move(message)](JscWebView& view) mutable {
    // Messages of a page that has been replaced meanwhile have nobody left to answer.
    if (sender.lock() != view._mainFrame || !view._onScriptMessage) {
      return;
    }
    // Called through a copy, because the handler may set another handler or destroy the view,
    // which would otherwise destroy the function while it runs. requestClose() does the same.
    const auto handler = view._onScriptMessage;
    handler(std::move(message));
  });
}

void JscWebView::requestClose() {
  postToSelf([](JscWebView& view) {
    if (view._onClose) {
      const auto handler = view._onClose;
      handler();
    }
  });
}

}  // namespace mavrel
