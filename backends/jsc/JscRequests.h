#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/Json.h"
#include "base/Url.h"

namespace mavrel {

/// How a page's request treats other origins, as a browser does: fetch and XHR read answers of
/// other origins only with their consent (CORS); images are shown without reading them.
enum class RequestMode { Cors, NoCors };

/// One request of a document's fetch, XHR or image.
struct PageRequest {
  std::string method = "GET";
  Url url;
  Json headers = Json::object();
  RequestMode mode = RequestMode::Cors;
  /// The requesting document, the top-level page and the user agent the view sends.
  Url documentURL;
  Url pageURL;
  std::string userAgent;
};

/// The page's answer: {"url", "status", "headers": [[name, value]...], "body": base64} or
/// {"error": text} for a network error, as the page environment reads it. Served from the
/// process's request registry, like the windowed backend's schemes; "data:" URLs are read here,
/// and nothing else answers: there is no network.
Json answerPageRequest(const PageRequest& request);

/// The pixel size of a PNG, GIF or JPEG picture; none for other bytes.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pictureSize(std::string_view bytes);

}  // namespace mavrel
