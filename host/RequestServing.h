#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Url.h"
#include "ports/URLSchemes.h"

namespace mavrel {

/// Decides on a request: an answer when it takes the request, none when the request goes on.
using RequestInterceptor =
    std::function<std::optional<URLSchemeResponse>(const URLSchemeRequest& request)>;
/// Installs the process's interceptor, asked first about every request; an empty one removes it.
void setRequestInterceptor(RequestInterceptor interceptor);
/// The one answer both backends give a request of the page: a preflight's, the interceptor's, or
/// the scheme handler's; none when nothing serves it. Answers carry CORS headers only for the
/// page's own origin, so frames of other origins cannot read them; requests of the app's files
/// ("mvlfile", the package's scheme) that another origin makes are refused with 403 whatever
/// their mode, since engines skip the CORS check of some (synchronous XHR). Callable from any
/// thread.
std::optional<URLSchemeResponse> serveRequest(const URLSchemeRequest& request);

/// The origin ("scheme://host[:port]") of a URL; "null" for opaque origins (file, data ...).
std::string originOf(const Url& url);

/// Whether a URL of `scheme` names the app's own files, which only the app's page may read.
bool isPrivateScheme(std::string_view scheme);

}  // namespace mavrel
