#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Json.h"

#include "ports/WebView.h"

namespace mavrel {

/// The name under which a script given bytes finds them, as an ArrayBuffer.
inline constexpr std::string_view kScriptBytesName = "__mavrelLaneBytes";

/// A web view that can hand the page a script's bytes as they are, with no text in between (the
/// fast lane). Apart from `WebView`, so plugins built against it see no change.
class BinaryEvaluation {
 public:
  virtual ~BinaryEvaluation() = default;

  /// Evaluates `script`, which reads `bytes` as `kScriptBytesName`, in order with `evaluate`'s
  /// scripts; false, with nothing done, when the page cannot take bytes that way now. Should the
  /// page's side not take them after all, the script `asText` makes runs in its place.
  [[nodiscard]] virtual bool evaluateWithBytes(std::string_view script,
                                               std::shared_ptr<const Bytes> bytes,
                                               std::function<std::string()> asText,
                                               WebView::Completion completion) = 0;
};

}  // namespace mavrel
