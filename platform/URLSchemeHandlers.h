#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Json.h"
#include "platform/Url.h"

namespace mavrel {

/// The answer to one request of a custom URL scheme.
struct URLSchemeResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  /// The body, when `file` is none.
  Bytes body;
  /// A regular file whose whole content is the body, streamed by the backend.
  std::optional<std::filesystem::path> file;

  /// The value of a header field (names compare without regard to case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

/// Serves every request of one scheme. Called on whatever thread the backend loads URLs on.
using URLSchemeHandler = std::function<URLSchemeResponse(const Url&)>;

/// Installs the handler of a scheme (lower-case), replacing an earlier one; an empty handler
/// removes it. Backends consult the table for the schemes they register with their web views.
void registerURLSchemeHandler(std::string scheme, URLSchemeHandler handler);
/// The handler of a scheme, or an empty function. Safe to call from any thread.
URLSchemeHandler urlSchemeHandler(std::string_view scheme);

}  // namespace mavrel
