/*
 * Obtains the default user agent from the web view, keeps it in memory and in the user defaults,
 * and passes a single lock among its callers in the order they asked. All state sits in one
 * function-local LockState without a mutex. A caller gets its token through the callback of
 * acquireLock, shows it to setUserAgent and gives it back with releaseLock, which calls the next
 * waiter.
 */
#include "core/MVLUserAgentUtil.h"

#include <deque>
#include <optional>

#include <fmt/format.h>

#include "base/FatalError.h"
#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "host/Platform.h"
#include "ports/WebView.h"

namespace mavrel {
namespace {

constexpr std::string_view kUserAgentKey = "Mavrel-User-Agent";
constexpr std::string_view kUserAgentVersionKey = "Mavrel-User-Agent-Version";

struct LockState {
  std::optional<std::string> cachedUserAgent;
  Observation localeObservation;
  // Grows with each grant until reset, so a released token does not match a later holder's.
  MVLUserAgentUtil::LockToken nextToken = 0;
  MVLUserAgentUtil::LockToken currentToken = 0;
  std::deque<std::function<void(MVLUserAgentUtil::LockToken)>> waiting;
};

LockState& state() {
  static LockState lockState;
  return lockState;
}

void checkToken(MVLUserAgentUtil::LockToken token) {
  if (token != state().currentToken) {
    throw FatalError(fmt::format("Got token {}, expected {}", token, state().currentToken));
  }
}

}  // namespace

std::string MVLUserAgentUtil::originalUserAgent() {
  auto& s = state();
  if (s.cachedUserAgent) {
    return *s.cachedUserAgent;
  }
  auto& center = NotificationCenter::shared();
  s.localeObservation =
      center.addObserver(kLocaleDidChangeNotification, nullptr,
                         [](const Notification&) { state().cachedUserAgent.reset(); });
  auto& platform = currentPlatform();
  // A change in any of the three parts makes the stored agent stale: after a switch from en_US to
  // de_DE the strings differ and a web view is created to ask again.
  const std::string version = fmt::format("{} {} {}", platform.deviceModel(),
                                          platform.systemVersion(), platform.localeIdentifier());
  auto& defaults = platform.userDefaults();
  auto userAgent = defaults.stringForKey(kUserAgentKey);
  if (!userAgent || defaults.stringForKey(kUserAgentVersionKey) != version) {
    userAgent = platform.createWebView()->defaultUserAgent();
    defaults.setString(kUserAgentKey, *userAgent);
    defaults.setString(kUserAgentVersionKey, version);
    defaults.synchronize();
  }
  s.cachedUserAgent = userAgent;
  return *userAgent;
}

void MVLUserAgentUtil::acquireLock(std::function<void(LockToken)> granted) {
  auto& s = state();
  if (s.currentToken == 0) {
    // Counting starts at 1, because 0 stands for a free lock.
    s.currentToken = ++s.nextToken;
    granted(s.currentToken);
    return;
  }
  s.waiting.push_back(std::move(granted));
}

void MVLUserAgentUtil::releaseLock(LockToken& token) {
  if (token == 0) {
    return;
  }
  checkToken(token);
  // Zeroed before the next holder runs, so a repeated release of the same variable returns at the
  // first check.
  token = 0;
  auto& s = state();
  if (s.waiting.empty()) {
    s.currentToken = 0;
    return;
  }
  // Taken out of the queue before it is called, since the callback may itself acquire or release
  // the lock.
  auto next = std::move(s.waiting.front());
  s.waiting.pop_front();
  s.currentToken = ++s.nextToken;
  logf("Gave lock {}", s.currentToken);
  next(s.currentToken);
}

void MVLUserAgentUtil::setUserAgent(std::string_view userAgent, LockToken token, WebView& webView) {
  checkToken(token);
  webView.setUserAgent(userAgent);
}

void MVLUserAgentUtil::reset() {
  auto& s = state();
  s.cachedUserAgent.reset();
  s.nextToken = 0;
  s.currentToken = 0;
  s.waiting.clear();
}

}  // namespace mavrel
