/*
 * Answers the page's requests from inside the process. serveRequest first refuses foreign readers
 * of private schemes, then answers preflights, then asks the interceptor and last the handler
 * registered for the scheme; CORS headers are added to whatever answer results. Interceptor and
 * handlers live in one registry shared by all threads. Lookups copy them out under its lock, so
 * the callbacks run with the lock released and may themselves register or look up handlers.
 */
#include "host/RequestServing.h"

#include <memory>
#include <mutex>

#include <glib.h>

#include "base/Log.h"
#include "host/PackageFiles.h"

namespace mavrel {
namespace {

constexpr const char* kAllowedHeaders = "rc, cmds, vc, content-type";

// The lock guards both members. The interceptor is shared, so a request that has already fetched
// it can finish with it while another thread installs a new one. The transparent comparator lets
// handlers be found by string_view without building a string.
struct Registry {
  std::mutex lock;
  std::shared_ptr<const RequestInterceptor> interceptor;
  std::map<std::string, URLSchemeHandler, std::less<>> handlers;
};

Registry& registry() {
  // Built on first use, which C++ makes thread-safe, so registration does not depend on the order
  // of static initialisation.
  static Registry shared;
  return shared;
}

std::shared_ptr<const RequestInterceptor> currentInterceptor() {
  auto& shared = registry();
  const std::lock_guard guard(shared.lock);
  return shared.interceptor;
}

// File pages have an opaque origin, which engines spell "null" or "file://".
bool isOriginOfPage(std::string_view origin, const Url& page) {
  const std::string pageOrigin = originOf(page);
  if (pageOrigin != "null") {
    return origin == pageOrigin;
  }
  // A data page has the origin "null" too, but it matches nothing here, since that spelling does
  // not tell one opaque page from another.
  return page.isFileURL() && (origin == "null" || origin == "file://");
}

// The page's own documents: its origin, or any file document of a file page (file documents
// share no origin an engine could name).
bool isDocumentOfPage(const Url& document, const Url& page) {
  if (page.isFileURL()) {
    return document.isFileURL();
  }
  const std::string origin = originOf(document);
  // Two opaque origins both read "null" without being the same origin, so equality alone is not
  // enough.
  return origin != "null" && origin == originOf(page);
}

// Who asks, as far as the backend tells: the document itself, else the Origin header a
// cross-origin request carries. Same-origin and no-cors requests carry none and pass.
std::optional<std::string> foreignRequester(const URLSchemeRequest& request) {
  // A known document decides alone and the Origin header is not consulted. If the page is unknown,
  // the document counts as foreign.
  if (request.documentURL) {
    if (request.pageURL && isDocumentOfPage(*request.documentURL, *request.pageURL)) {
      return std::nullopt;
    }
    return originOf(*request.documentURL);
  }
  const auto origin = request.header("origin");
  if (!origin || (request.pageURL && isOriginOfPage(*origin, *request.pageURL))) {
    return std::nullopt;
  }
  return *origin;
}

// Names the page's origin instead of a wildcard, and adds nothing when the origin or the page is
// missing or they do not match. "Vary" tells caches that the answer depends on who asked.
void addCorsHeaders(const URLSchemeRequest& request, URLSchemeResponse& response) {
  const auto origin = request.header("origin");
  if (!origin || !request.pageURL || !isOriginOfPage(*origin, *request.pageURL)) {
    return;
  }
  response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  response.headers.emplace_back("Access-Control-Allow-Headers", kAllowedHeaders);
  response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  response.headers.emplace_back("Vary", "Origin");
}

}  // namespace

std::optional<std::string> URLSchemeRequest::header(std::string_view name) const {
  const auto found = headers.find(name);
  if (found == headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

URLSchemeResponse URLSchemeResponse::text(int status, std::string_view body) {
  return URLSchemeResponse{status,
                           {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}},
                           Bytes(body.begin(), body.end()),
                           std::nullopt};
}

// Returns the first match, ignoring ASCII case. Comparing lengths first keeps a name from matching
// a longer field that merely begins with it, and bounds the comparison for views that have no
// terminator.
std::optional<std::string> URLSchemeResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field.size() == name.size() &&
        g_ascii_strncasecmp(field.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

void setRequestInterceptor(RequestInterceptor interceptor) {
  auto& shared = registry();
  const std::lock_guard guard(shared.lock);
  // An empty function is stored as a null pointer, which is what serveRequest tests before
  // calling.
  shared.interceptor =
      interceptor ? std::make_shared<const RequestInterceptor>(std::move(interceptor)) : nullptr;
}

void registerURLSchemeHandler(std::string scheme, URLSchemeHandler handler) {
  auto& shared = registry();
  const std::lock_guard guard(shared.lock);
  // A second handler for the same scheme replaces the first, and an empty one removes the entry.
  if (handler) {
    shared.handlers[std::move(scheme)] = std::move(handler);
  } else {
    shared.handlers.erase(scheme);
  }
}

URLSchemeHandler urlSchemeHandler(std::string_view scheme) {
  auto& shared = registry();
  const std::lock_guard guard(shared.lock);
  const auto found = shared.handlers.find(scheme);
  return found == shared.handlers.end() ? URLSchemeHandler() : found->second;
}

// The refusal has to come before everything else, or a preflight, the interceptor or a handler
// could answer a foreign request for private files.
std::optional<URLSchemeResponse> serveRequest(const URLSchemeRequest& request) {
  std::optional<URLSchemeResponse> response;
  const auto foreign =
      isPrivateScheme(request.url.scheme()) ? foreignRequester(request) : std::nullopt;
  if (foreign) {
    logf("mavrel: refused {} asked by {}: only the app's page reads its files",
         request.url.absoluteString(), *foreign);
    response = URLSchemeResponse::text(403, "Forbidden");
  } else if (request.method == "OPTIONS") {
    // Preflights end here with an empty body, so neither the interceptor nor a handler sees an
    // OPTIONS request.
    response = URLSchemeResponse::text(204, {});
  } else if (const auto interceptor = currentInterceptor()) {
    // Called outside the lock: the interceptor takes locks of its own.
    response = (*interceptor)(request);
  }
  // Reached with no answer when there is no interceptor or it passed the request on. The handler
  // gets only the URL, not the method or the headers.
  if (!response) {
    if (const auto handler = urlSchemeHandler(request.url.scheme())) {
      response = handler(request.url);
    }
  }
  if (response) {
    addCorsHeaders(request, *response);
  }
  return response;
}

bool isPrivateScheme(std::string_view scheme) {
  return scheme == "mvlfile" || scheme == kPackageScheme;
}

// The port is added only when the URL has one and it is not the scheme's default: http on
// localhost with port 80 gets no suffix, with port 8080 it gets ":8080". A URL without a host is
// opaque whatever its scheme.
std::string originOf(const Url& url) {
  const auto& scheme = url.scheme();
  if (url.host().empty() || scheme == "file" || scheme == "data" || scheme == "about" ||
      scheme == "blob") {
    return "null";
  }
  std::string origin = scheme + "://" + url.host();
  // Origins leave out the default port, as the page's "Origin" header does.
  const bool defaultPort =
      (scheme == "http" && url.port() == 80) || (scheme == "https" && url.port() == 443);
  if (url.port() && !defaultPort) {
    origin += ":" + std::to_string(*url.port());
  }
  return origin;
}

}  // namespace mavrel
