#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Url.h"
#include "ports/WebView.h"

namespace mavrel {

/// The error codes of failed loads, the numbers the platform's URL loading system uses.
namespace LoadError {
inline constexpr long kUnsupportedURL = -1002;
inline constexpr long kFileDoesNotExist = -1100;
inline constexpr long kFileIsDirectory = -1101;
inline constexpr long kNoPermissionsToReadFile = -1102;
inline constexpr long kDataLengthExceedsMaximum = -1103;
}  // namespace LoadError

/// The text of a document or script, or why it could not be had.
struct [[nodiscard]] Resource {
  std::string text;
  std::optional<WebError> error;
};

/// Reads what a URL names without a network: files, "data:" URLs and "about:blank". Anything
/// else fails with kUnsupportedURL.
Resource fetchResource(const Url& url);
WebError unsupportedURLError(const Url& url);
WebError cancelledError(const Url& url);

/// An element of a page's markup that scripts can see: a script (with its inline text), a frame,
/// the body, or any element with an id.
struct MarkupElement {
  std::string tag;  // lower-cased
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // the inline text of a script
  int line = 1;      // where a script's text starts

  const std::string* attribute(std::string_view name) const;
};

/// The elements of interest in document order. Tolerant: broken markup yields what it can.
std::vector<MarkupElement> scanMarkup(std::string_view html);

}  // namespace mavrel
