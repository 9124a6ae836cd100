/*
 * Imitates a browser view in process: it asks the delegate, fetches a document, keeps a history
 * and runs the page in a frame. Loads from the host, the history and the page all meet in
 * navigate, which stores a single pending load and posts its start to the main loop.
 * startPendingLoad then fetches the document, records history and replaces the main frame. Posted
 * work holds only a weak link to the view, so it does nothing once the view is destroyed.
 */
#include "platform/headless/HeadlessWebView.h"

#include <fmt/format.h>

#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/headless/HeadlessFrame.h"
#include "platform/headless/HeadlessResources.h"

namespace mavrel {

// _self is a token for the view's lifetime: posted tasks keep a weak pointer to it, which expires
// with the view.
HeadlessWebView::HeadlessWebView(Reach reach)
    : _reach(reach),
      _defaultUserAgent(fmt::format(
          "Mozilla/5.0 (X11; Linux {}) AppleWebKit/605.1.15 (KHTML, like Gecko) Mavrel-Headless",
          machineModel())),
      _self(std::make_shared<HeadlessWebView*>(this)) {}

HeadlessWebView::~HeadlessWebView() {
  // The frame is shared and was given a reference to this view, so it is detached before the view
  // goes away.
  if (_mainFrame) {
    _mainFrame->detach();
  }
}

void HeadlessWebView::evaluate(std::string_view script, Completion completion) {
  // The completion runs before evaluate returns, and gets an empty string when no page is loaded.
  std::string answer = _mainFrame ? _mainFrame->evaluate(script) : std::string();
  if (completion) {
    completion(std::move(answer));
  }
}

void HeadlessWebView::loadRequest(const URLRequest& request) {
  PendingLoad load;
  load.request = request;
  load.request.mainDocumentURL = request.url;
  load.request.initiatedByMainFrame = true;
  // A serial set by the caller is kept; zero means none has been assigned.
  if (load.request.serial == 0) {
    load.request.serial = nextSerial();
  }
  navigate(std::move(load), NavigationType::Other);
}

void HeadlessWebView::loadHTMLString(std::string_view html, const std::optional<Url>& baseURL) {
  PendingLoad load;
  load.request.url = baseURL.value_or(*Url::parse("about:blank"));
  load.request.mainDocumentURL = load.request.url;
  load.request.serial = nextSerial();
  load.html = std::string(html);
  navigate(std::move(load), NavigationType::Other);
}

std::optional<URLRequest> HeadlessWebView::request() const {
  return _request;
}

std::string HeadlessWebView::currentURL() const {
  return _mainFrame ? _mainFrame->url().absoluteString() : std::string();
}

bool HeadlessWebView::canGoBack() const {
  return !_history.empty() && _historyIndex > 0;
}

bool HeadlessWebView::canGoForward() const {
  // Adding one on the left avoids unsigned underflow: with an empty history, 0 + 1 < 0 is false.
  // With three entries, index 1 can go forward and index 2 cannot.
  return _historyIndex + 1 < _history.size();
}

void HeadlessWebView::goBack() {
  if (canGoBack()) {
    goTo(_historyIndex - 1);
  }
}

void HeadlessWebView::goForward() {
  if (canGoForward()) {
    goTo(_historyIndex + 1);
  }
}

void HeadlessWebView::goTo(std::size_t historyIndex) {
  // Works on a copy, and _historyIndex stays as it is until the document has been obtained. A
  // refused or failed jump therefore leaves the position unchanged.
  PendingLoad load = _history[historyIndex];
  load.step = HistoryStep::Jump;
  load.historyIndex = historyIndex;
  navigate(std::move(load), NavigationType::BackForward);
}

void HeadlessWebView::setSetting(std::string_view name, const WebViewSetting& value) {
  _settings.insert_or_assign(std::string(name), value);
}

std::optional<WebViewSetting> HeadlessWebView::settingValue(std::string_view name) const {
  const auto found = _settings.find(name);
  if (found == _settings.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::string HeadlessWebView::defaultUserAgent() {
  return _defaultUserAgent;
}

const std::string& HeadlessWebView::userAgentForLoads() const {
  return _userAgent.empty() ? _defaultUserAgent : _userAgent;
}

bool HeadlessWebView::canHandleRequest(const URLRequest& request) const {
  const std::string& scheme = request.url.scheme();
  return scheme == "file" || scheme == "data" || scheme == "about" || scheme == "http" ||
         scheme == "https";
}

void HeadlessWebView::setScriptMessageHandler(std::function<void(std::string message)> handler) {
  _onScriptMessage = std::move(handler);
}

void HeadlessWebView::setCloseHandler(std::function<void()> handler) {
  _onClose = std::move(handler);
}

void HeadlessWebView::postToSelf(std::function<void(HeadlessWebView&)> work) {
  RunLoop::main().post([weak = std::weak_ptr(_self), work = std::move(work)] {
    if (const auto self = weak.lock()) {
      work(**self);
    }
  });
}

void HeadlessWebView::navigate(PendingLoad load, NavigationType type) {
  // The delegate is asked before anything changes, so a refusal leaves an earlier pending load in
  // place.
  if (!askDelegate(load.request, type)) {
    return;
  }
  if (_pendingLoad) {
    tellFailure(cancelledError(_pendingLoad->request.url));
  }
  _pendingLoad = std::move(load);
  // The generation ties the task to this load. If two loads are requested before the loop turns,
  // with generations 4 and 5, the first task sees 4 against 5 and returns, and the second starts
  // the newer load.
  postToSelf([generation = ++_loadGeneration](HeadlessWebView& view) {
    view.startPendingLoad(generation);
  });
}

void HeadlessWebView::startPendingLoad(std::uint64_t generation) {
  if (generation != _loadGeneration || !_pendingLoad) {
    return;
  }
  // The slot is emptied before any delegate call below, so a load requested from such a call finds
  // no pending load to cancel.
  PendingLoad load = std::move(*_pendingLoad);
  _pendingLoad.reset();
  const Url url = load.request.url;
  if (!canHandleRequest(load.request)) {
    tellFailure(unsupportedURLError(url));
    return;
  }
  // A page still loading is stopped and reported as cancelled before the new load is announced.
  // The order keeps the delegate's failure and start calls paired with the right load.
  if (_mainFrame && !_mainFrame->isComplete()) {
    _mainFrame->stopLoading();
    tellFailure(cancelledError(_mainFrame->url()));
  }
  tellStart();
  // A given HTML string is used as it is, and its base URL is not fetched.
  Resource document = load.html ? Resource{*load.html, std::nullopt} : fetchResource(url);
  // Failing here leaves the old frame, request and history entry in place.
  if (document.error) {
    tellFailure(*document.error);
    return;
  }
  recordHistory(load);
  _request = load.request;
  if (_mainFrame) {
    _mainFrame->detach();
  }
  _mainFrame = std::make_shared<HeadlessFrame>(*this, nullptr, 0, url);
  // This second reference keeps the frame alive during load, even if _mainFrame is replaced
  // meanwhile.
  const auto page = _mainFrame;
  page->load(document.text);
}

// Jump only moves the index. Replace and Keep overwrite the current entry, or add one when the
// history is empty; Push adds one.
void HeadlessWebView::recordHistory(const PendingLoad& load) {
  switch (load.step) {
    case HistoryStep::Jump:
      _historyIndex = load.historyIndex;
      return;
    case HistoryStep::Replace:
    case HistoryStep::Keep:
      if (!_history.empty()) {
        _history[_historyIndex] = load;
        return;
      }
      break;
    case HistoryStep::Push:
      break;
  }
  if (!_history.empty()) {
    // A new entry discards everything ahead of the current one. With four entries and index 1, the
    // list is cut to two, then grows to three, and the index becomes 2.
    _history.resize(_historyIndex + 1);
  }
  _history.push_back(load);
  _historyIndex = _history.size() - 1;
}

void HeadlessWebView::navigateFromPage(const Url& url, NavigationType type, HistoryStep step) {
  postToSelf([url, type, step](HeadlessWebView& view) {
    PendingLoad load;
    // A reload reuses the stored entry rather than the URL, so a page loaded from an HTML string
    // gets its text back.
    if (type == NavigationType::Reload && !view._history.empty()) {
      load = view._history[view._historyIndex];
    } else {
      load.request.url = url;
      load.request.mainDocumentURL = url;
      load.request.serial = view.nextSerial();
    }
    load.step = step;
    view.navigate(std::move(load), type);
  });
}

bool HeadlessWebView::askDelegate(const URLRequest& request, NavigationType type) {
  return !_delegate || _delegate->shouldStartLoad(*this, request, type);
}

void HeadlessWebView::tellStart() {
  if (_delegate) {
    _delegate->didStartLoad(*this);
  }
}

void HeadlessWebView::tellFinish() {
  if (_delegate) {
    _delegate->didFinishLoad(*this);
  }
}

void HeadlessWebView::tellFailure(const WebError& error) {
  if (_delegate) {
    _delegate->didFailLoad(*this, error);
  }
}

// Falls back from the live frame to the last accepted request, then to about:blank.
Url HeadlessWebView::topURL() const {
  if (_mainFrame) {
    return _mainFrame->url();
  }
  return _request ? _request->url : *Url::parse("about:blank");
}

void HeadlessWebView::deliverMessage(std::weak_ptr<HeadlessFrame> sender, std::string message) {
  postToSelf(
      [sender = std::move(sender), message = std::move(message)](HeadlessWebView& view) mutable {
        // Messages of a page that has been replaced meanwhile have nobody left to answer.
        if (sender.lock() != view._mainFrame || !view._onScriptMessage) {
          return;
        }
        // The handler is copied before the call because it may install another one while it runs.
        const auto handler = view._onScriptMessage;
        handler(std::move(message));
      });
}

// Posted so that the page's script can finish before the close handler runs, which may destroy the
// view.
void HeadlessWebView::requestClose() {
  postToSelf([](HeadlessWebView& view) {
    if (view._onClose) {
      const auto handler = view._onClose;
      handler();
    }
  });
}

}  // namespace mavrel
