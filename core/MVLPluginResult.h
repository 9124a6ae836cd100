#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Json.h"

namespace mavrel {

/// The status of a result; the page receives the number.
enum class MVLCommandStatus : std::int32_t {
  NoResult = 0,
  OK = 1,
  ClassNotFound = 2,
  IllegalAccess = 3,
  InstantiationError = 4,
  MalformedUrl = 5,
  IOError = 6,
  InvalidAction = 7,
  JSONError = 8,
  Error = 9,
};

/// The text of a status ("No result", "OK", ...).
std::string_view statusMessage(MVLCommandStatus status);

/// A plugin's answer to a command: status, optional message and the keep-callback flag.
class MVLPluginResult {
 public:
  /// `NoResult` without a message.
  MVLPluginResult() = default;
  MVLPluginResult(MVLCommandStatus status, std::optional<Json> message)
      : _status(status), _message(std::move(message)) {}

  static MVLPluginResult resultWithStatus(MVLCommandStatus status);
  static MVLPluginResult resultWithStatusMessageAsString(MVLCommandStatus status,
                                                         std::string_view message);
  static MVLPluginResult resultWithStatusMessageAsArray(MVLCommandStatus status, Json list);
  static MVLPluginResult resultWithStatusMessageAsInt(MVLCommandStatus status,
                                                      std::int32_t message);
  static MVLPluginResult resultWithStatusMessageAsDouble(MVLCommandStatus status, double message);
  static MVLPluginResult resultWithStatusMessageAsBool(MVLCommandStatus status, bool message);
  static MVLPluginResult resultWithStatusMessageAsDictionary(MVLCommandStatus status, Json map);
  static MVLPluginResult resultWithStatusMessageAsArrayBuffer(MVLCommandStatus status,
                                                              std::span<const std::uint8_t> bytes);
  /// {"MVLType": "MultiPart", "messages": the list with byte buffers as "ArrayBuffer" maps}.
  static MVLPluginResult resultWithStatusMessageAsMultipart(MVLCommandStatus status,
                                                            const Json& list);
  /// {"code": code}, whatever the status.
  static MVLPluginResult resultWithStatusMessageToErrorObject(MVLCommandStatus status,
                                                              std::int32_t code);

  MVLCommandStatus status() const { return _status; }
  const std::optional<Json>& message() const { return _message; }
  bool keepCallback() const { return _keepCallback; }
  void setKeepCallbackAsBool(bool keep) { _keepCallback = keep; }
  /// A free slot for the sending plugin; never sent to the page.
  std::any associatedObject;

  /// The message alone as compact JSON text ("null" without a message).
  std::string argumentsAsJSON() const;
  /// Pretty-printed {"status", "message", "keepCallback"}; none on failure, logged.
  std::optional<std::string> toJSONString() const;
  std::string toSuccessCallbackString(std::string_view callbackId) const;
  std::string toErrorCallbackString(std::string_view callbackId) const;

  static void setVerbose(bool verbose);
  static bool isVerbose();

 private:
  MVLCommandStatus _status = MVLCommandStatus::NoResult;
  std::optional<Json> _message;
  bool _keepCallback = false;
};

}  // namespace mavrel
