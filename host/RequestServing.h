#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Json.h"
#include "base/Url.h"

namespace mavrel {

/// A request of the page as a backend sees it. Header names are lower-cased.
struct URLSchemeRequest {
  Url url;
  std::string method = "GET";
  std::map<std::string, std::string, std::less<>> headers;
  /// The top-level page of the web view that asks, when the backend knows it.
  std::optional<Url> pageURL;
  /// The document (of the page or of a frame) that asks, when the backend knows it.
  std::optional<Url> documentURL;

  std::optional<std::string> header(std::string_view name) const;
};

/// The answer to one request.
struct URLSchemeResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  /// The body, when `file` is none.
  Bytes body;
  /// A regular file whose whole content is the body, streamed by the backend.
  std::optional<std::filesystem::path> file;

  /// A short answer of the host's own: a text body, never cached.
  static URLSchemeResponse text(int status, std::string_view body);
  /// The value of a header field (names compare without regard to case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

/// Decides on a request: an answer when it takes the request, none when the request goes on.
using RequestInterceptor =
    std::function<std::optional<URLSchemeResponse>(const URLSchemeRequest& request)>;
/// Serves every request of one scheme.
using URLSchemeHandler = std::function<URLSchemeResponse(const Url&)>;

/// Installs the process's interceptor, asked first about every request; an empty one removes it.
void setRequestInterceptor(RequestInterceptor interceptor);
/// Installs the handler of a scheme (lower-case), replacing an earlier one; an empty handler
/// removes it.
void registerURLSchemeHandler(std::string scheme, URLSchemeHandler handler);
/// The handler of a scheme, or an empty function.
URLSchemeHandler urlSchemeHandler(std::string_view scheme);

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
