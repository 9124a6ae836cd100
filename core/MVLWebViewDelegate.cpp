/*
 * Passes a web view's load callbacks on to a wrapped delegate, reduced by a small state machine to
 * those that concern the page as a whole. shouldStartLoad arms the machine, didStartLoad moves it
 * on and counts further starts, and didFinishLoad or didFailLoad counts down or ends the load. The
 * callbacks share _state and _loadCount, and both are updated before a load event is forwarded, so
 * a delegate that calls back in finds the new state.
 */
#include "core/MVLWebViewDelegate.h"

#include <fmt/format.h>

#include "base/Log.h"

namespace mavrel {

bool MVLWebViewDelegate::requestIsEqualToRequestAfterStrippingFragments(const URLRequest& a,
                                                                        const URLRequest& b) {
  return a.url.withoutFragment() == b.url.withoutFragment();
}

bool MVLWebViewDelegate::shouldLoadRequest(const WebView& webView, const URLRequest& request) {
  const auto& scheme = request.url.scheme();
  if (scheme == "mailto" || scheme == "tel" || scheme == "sms") {
    return true;
  }
  return webView.canHandleRequest(request);
}

// A serial of 0 is left out of the reload test, so such a request is judged by its URL alone.
bool MVLWebViewDelegate::isTopLevelNavigation(const WebView& webView,
                                              const URLRequest& request) const {
  // A reload by developer tools reuses the request object of the page shown.
  const auto current = webView.request();
  return (current && current->serial != 0 && current->serial == request.serial) ||
         request.url == request.mainDocumentURL;
}

bool MVLWebViewDelegate::shouldStartLoad(WebView& webView, const URLRequest& request,
                                         NavigationType navigationType) {
  // The real delegate decides first; its refusal returns before any state changes, so a load
  // already under way is still tracked.
  if (_delegate && !_delegate->shouldStartLoad(webView, request, navigationType)) {
    return false;
  }
  if (!isTopLevelNavigation(webView, request)) {
    return shouldLoadRequest(webView, request);
  }
  const auto current = webView.request();
  // Going from "page#a" to "page#b" passes both tests and leaves the machine unarmed, because a
  // fragment change brings no load start or finish. The same full URL again is a reload and goes
  // on to the switch.
  if (current && requestIsEqualToRequestAfterStrippingFragments(request, *current) &&
      webView.currentURL() != request.url.absoluteString()) {
    return true;  // A hash change.
  }
  switch (_state) {
    case State::WaitingForLoadFinish:
      if (_loadCount != 1) {
        logf("MVLWebViewDelegate: Detected redirect when loadCount={}", _loadCount);
      }
      break;
    case State::Idle:
    case State::Cancelled:
      _loadCount = 0;
      _state = State::WaitingForLoadStart;
      break;
    // A second navigation came before the first one started: the first is reported as failed, and
    // the machine stays armed for the new one.
    case State::WaitingForLoadStart: {
      const auto description = fmt::format("MVLWebViewDelegate: Navigation started when state={}",
                                           static_cast<long>(_state));
      log(description);
      _loadCount = 0;
      _state = State::WaitingForLoadStart;
      if (_delegate) {
        _delegate->didFailLoad(webView, WebError{"MVLWebViewDelegate", 1, description});
      }
      break;
    }
  }
  return true;
}

void MVLWebViewDelegate::didStartLoad(WebView& webView) {
  switch (_state) {
    case State::Idle:
      break;
    case State::WaitingForLoadStart:
      if (_loadCount != 0) {
        logf("MVLWebViewDelegate: Unexpected loadCount in didStart. count={}", _loadCount);
      }
      _state = State::WaitingForLoadFinish;
      _loadCount = 1;
      if (_delegate) {
        _delegate->didStartLoad(webView);
      }
      break;
    case State::WaitingForLoadFinish:
      ++_loadCount;
      break;
    case State::Cancelled:
      _state = State::WaitingForLoadFinish;
      // The count goes on from what the cancellation left: a single load went from 1 to 0 there
      // and is back at 1 here.
      ++_loadCount;
      if (_delegate) {
        _delegate->didStartLoad(webView);
      }
      break;
    default:
      logf("MVLWebViewDelegate: Unexpected didStart with state={} loadCount={}",
           static_cast<long>(_state), _loadCount);
  }
}

void MVLWebViewDelegate::didFinishLoad(WebView& webView) {
  switch (_state) {
    case State::WaitingForLoadStart:
      log("MVLWebViewDelegate: Unexpected didFinish while waiting for load start.");
      break;
    case State::WaitingForLoadFinish:
      // Only the last open load ends the page: after three starts, two finishes lower the count
      // from 3 to 1 and the third is forwarded.
      if (_loadCount == 1) {
        _state = State::Idle;
        _loadCount = 0;
        if (_delegate) {
          _delegate->didFinishLoad(webView);
        }
      } else {
        --_loadCount;
      }
      break;
    case State::Idle:
    case State::Cancelled:
      break;
  }
}

void MVLWebViewDelegate::didFailLoad(WebView& webView, const WebError& error) {
  const bool cancelled = error.code == WebError::kCancelled;
  switch (_state) {
    case State::WaitingForLoadStart:
      _state = cancelled ? State::Cancelled : State::Idle;
      if (_delegate) {
        _delegate->didFailLoad(webView, error);
      }
      break;
    case State::WaitingForLoadFinish:
      if (cancelled) {
        // Cancelled, unlike Idle, lets a later didStartLoad resume tracking without a new
        // shouldStartLoad.
        _state = State::Cancelled;
        --_loadCount;
        if (_delegate) {
          _delegate->didFailLoad(webView, error);
        }
      } else if (_loadCount == 1) {
        _state = State::Idle;
        _loadCount = -1;
        if (_delegate) {
          _delegate->didFailLoad(webView, error);
        }
      } else {
        _loadCount = -1;
      }
      break;
    case State::Idle:
    case State::Cancelled:
      break;
  }
}

}  // namespace mavrel
