#pragma once

#include "core/MVLPlugin.h"

namespace mavrel {

/// An example plugin that answers what it is given: for demos, tests and benchmarks.
class MVLEcho final : public MVLPlugin {
 public:
  explicit MVLEcho(WebView* webView);
  std::string_view className() const override { return "MVLEcho"; }

  /// Answers the first argument as it came (a byte buffer as an ArrayBuffer).
  void echo(const MVLInvokedUrlCommand& command);
  /// The same, from a background thread.
  void echoAsync(const MVLInvokedUrlCommand& command);
  /// Answers all arguments as one multipart message.
  void echoMultiPart(const MVLInvokedUrlCommand& command);
  /// Answers the first argument as an error.
  void fail(const MVLInvokedUrlCommand& command);
  /// Answers the numbers 1..N (first argument, at most 1000) with the callback kept for all but the
  /// last.
  void count(const MVLInvokedUrlCommand& command);
};

}  // namespace mavrel
