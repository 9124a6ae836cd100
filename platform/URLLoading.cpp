/*
 * Holds the process's one request interceptor, which any thread may replace or consult. The lock
 * covers only the shared pointer, not the interceptor's run.
 */
#include "platform/URLLoading.h"

#include <memory>
#include <mutex>

namespace mavrel {
namespace {

struct Hook {
  std::mutex lock;
  std::shared_ptr<const RequestInterceptor> interceptor;
};

Hook& hook() {
  static Hook instance;
  return instance;
}

}  // namespace

std::optional<std::string> InterceptedRequest::header(std::string_view name) const {
  // The comparison is exact, so `name` must be lower-case like the keys: "Range" does not find
  // "range".
  const auto found = headers.find(name);
  if (found == headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

void setRequestInterceptor(RequestInterceptor interceptor) {
  auto& h = hook();
  const std::lock_guard guard(h.lock);
  h.interceptor =
      interceptor ? std::make_shared<const RequestInterceptor>(std::move(interceptor)) : nullptr;
}

std::optional<InterceptionAnswer> interceptRequest(const InterceptedRequest& request) {
  std::shared_ptr<const RequestInterceptor> interceptor;
  {
    auto& h = hook();
    const std::lock_guard guard(h.lock);
    // This reference keeps the interceptor alive through the call, even if another thread replaces
    // it meanwhile.
    interceptor = h.interceptor;
  }
  // Called outside the lock: the interceptor may take locks of its own.
  return interceptor ? (*interceptor)(request) : std::nullopt;
}

}  // namespace mavrel
