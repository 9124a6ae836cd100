#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Url.h"

namespace mavrel {

/// A request as a backend's URL loading hook sees it. Header names are lower-cased.
struct InterceptedRequest {
  Url url;
  std::string method = "GET";
  std::map<std::string, std::string, std::less<>> headers;

  std::optional<std::string> header(std::string_view name) const;
};

/// What a taken request is answered with.
struct InterceptionAnswer {
  int statusCode = 200;
  std::string body;
  std::string mimeType = "text/plain";
};

/// Decides on a request: an answer when it takes the request, none when the request loads as usual.
using RequestInterceptor =
    std::function<std::optional<InterceptionAnswer>(const InterceptedRequest& request)>;

/// Installs the process's interceptor; backends consult it for every request they can see, on any
/// thread. An empty one removes it.
void setRequestInterceptor(RequestInterceptor interceptor);
/// The installed interceptor's decision; none without one.
std::optional<InterceptionAnswer> interceptRequest(const InterceptedRequest& request);

}  // namespace mavrel
