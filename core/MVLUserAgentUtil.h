#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mavrel {

class WebView;

/// The web view's default user agent, kept across launches, and a lock with numbered tokens that
/// lets one web view at a time own the user agent from setting it until its page load ends.
/// Main thread only.
class MVLUserAgentUtil {
 public:
  using LockToken = std::int64_t;

  static std::string originalUserAgent();
  /// Grants the lock at once when it is free, else when the holders before have released it.
  static void acquireLock(std::function<void(LockToken)> granted);
  /// Releases the lock held under `token` (0 holds nothing) and sets `token` to 0.
  static void releaseLock(LockToken& token);
  /// Sets the user agent of the web view's next loads; the token must be the holder's.
  static void setUserAgent(std::string_view userAgent, LockToken token, WebView& webView);

  /// Forgets the cached user agent and frees the lock with its waiters (a fresh run, for tests).
  static void reset();
};

}  // namespace mavrel
