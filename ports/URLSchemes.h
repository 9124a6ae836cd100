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

/// The scheme of the package's own origin: pages of the package load from
/// "mvlapp://<identifier>/<path in www/>" where a backend serves it, so they may read their own
/// files (fetch, XHR) without reaching any other file of the disk.
inline constexpr std::string_view kPackageScheme = "mvlapp";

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

/// Serves every request of one scheme.
using URLSchemeHandler = std::function<URLSchemeResponse(const Url&)>;

/// Installs the handler of a scheme (lower-case), replacing an earlier one; an empty handler
/// removes it.
void registerURLSchemeHandler(std::string scheme, URLSchemeHandler handler);
/// The handler of a scheme, or an empty function.
URLSchemeHandler urlSchemeHandler(std::string_view scheme);

}  // namespace mavrel
