#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Url.h"
#include "host/RequestServing.h"

namespace mavrel {

class MVLViewController;

/// Request interception: serves the request-header signal of the exec bridge ("/!qix_exec") and
/// refuses with 401 the page's requests to URLs outside the whitelist. Installed as the process's
/// request interceptor at the first registration; backends consult it on any thread, and command
/// work moves to the main thread.
class MVLURLProtocol {
 public:
  /// Called by the host when its view loads; the first call takes its whitelist.
  static void registerViewController(MVLViewController& controller);
  static void unregisterViewController(const MVLViewController& controller);
  static void registerURLProtocol() {}

  /// Whether this handler takes the request.
  static bool canInitWithRequest(const URLSchemeRequest& request);
  /// The answer to a taken request.
  static URLSchemeResponse startLoading(const URLSchemeRequest& request);
  /// Both steps at once: the answer, or none when the request is not taken.
  static std::optional<URLSchemeResponse> answerFor(const URLSchemeRequest& request);

  /// The identity number a request names in its "vc" header or at the end of its user agent.
  static std::optional<std::int64_t> controllerNumberOf(const URLSchemeRequest& request);
  /// The origin ("scheme://host[:port]") of a URL; "null" for opaque origins (file, data ...).
  static std::string originOf(const Url& url);

  /// Forgets every registration and the whitelist (tests).
  static void reset();
};

}  // namespace mavrel
