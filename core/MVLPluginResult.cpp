/*
 * Builds a plugin's answer to a command and turns it into text for the page. The factory functions
 * wrap a value as JSON beside a status; the string functions then write status, message and
 * keepCallback as one JSON object and put it into a callback script. A message that cannot be
 * written is logged and gives no text. One process-wide flag turns on logging of what is produced.
 */
#include "core/MVLPluginResult.h"

#include <array>
#include <atomic>

#include "base/Log.h"
#include "core/JsonHelpers.h"

namespace mavrel {
namespace {

// Shared by all results of the process; atomic, so it can be switched while other threads build
// results.
std::atomic<bool> verbose{false};

// Indexed by the numeric value of MVLCommandStatus, so order and length must follow the enum:
// IOError is 6 and picks the seventh text, "IO error".
constexpr std::array<std::string_view, 10> kStatusMessages = {
    "No result",     "OK",       "Class not found", "Illegal access", "Instantiation error",
    "Malformed url", "IO error", "Invalid action",  "JSON error",     "Error",
};

}  // namespace

std::string_view statusMessage(MVLCommandStatus status) {
  // A negative value becomes a huge index here, so the single bound check covers both ends and
  // answers an empty text.
  const auto index = static_cast<std::size_t>(status);
  return index < kStatusMessages.size() ? kStatusMessages[index] : std::string_view();
}

MVLPluginResult MVLPluginResult::resultWithStatus(MVLCommandStatus status) {
  return MVLPluginResult(status, std::nullopt);
}

MVLPluginResult MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus status,
                                                                 std::string_view message) {
  return MVLPluginResult(status, Json(std::string(message)));
}

// The shape of the list is not checked: this and the dictionary variant store whatever JSON they
// are given.
MVLPluginResult MVLPluginResult::resultWithStatusMessageAsArray(MVLCommandStatus status,
                                                                Json list) {
  return MVLPluginResult(status, std::move(list));
}

MVLPluginResult MVLPluginResult::resultWithStatusMessageAsInt(MVLCommandStatus status,
                                                              std::int32_t message) {
  return MVLPluginResult(status, Json(message));
}

MVLPluginResult MVLPluginResult::resultWithStatusMessageAsDouble(MVLCommandStatus status,
                                                                 double message) {
  return MVLPluginResult(status, Json(message));
}

MVLPluginResult MVLPluginResult::resultWithStatusMessageAsBool(MVLCommandStatus status,
                                                               bool message) {
  return MVLPluginResult(status, Json(message));
}

MVLPluginResult MVLPluginResult::resultWithStatusMessageAsDictionary(MVLCommandStatus status,
                                                                     Json map) {
  return MVLPluginResult(status, std::move(map));
}

MVLPluginResult MVLPluginResult::resultWithStatusMessageAsArrayBuffer(
    MVLCommandStatus status, std::span<const std::uint8_t> bytes) {
  // Kept as bytes: a web view that can hand them to the page as they are has them as they are.
  return MVLPluginResult(status, Json::binary(Bytes(bytes.begin(), bytes.end())));
}

MVLPluginResult MVLPluginResult::resultWithStatusMessageAsMultipart(MVLCommandStatus status,
                                                                    const Json& list) {
  Json messages = Json::array();
  for (const auto& element : list) {
    // JSON text has no form for raw bytes, so binary elements are converted and the others copied,
    // in list order. Only the top level is looked at, not buffers nested inside an element.
    messages.push_back(element.is_binary() ? arrayBufferValue(element.get_binary()) : element);
  }
  return MVLPluginResult(status, Json{{"MVLType", "MultiPart"}, {"messages", std::move(messages)}});
}

MVLPluginResult MVLPluginResult::resultWithStatusMessageToErrorObject(MVLCommandStatus status,
                                                                      std::int32_t code) {
  return MVLPluginResult(status, Json{{"code", code}});
}

std::string MVLPluginResult::argumentsAsJSON() const {
  // Written directly rather than by cutting a one-element list: the same text, without failing on
  // a string that is not valid UTF-8.
  return _message ? compactJSONText(*_message) : "null";
}

std::optional<std::string> MVLPluginResult::toJSONString() const {
  // A missing message is written as null, so the key is present in every case. OK with the integer
  // 5 gives status 1, message 5 and, unless it was set, keepCallback false.
  const Json map = {{"status", static_cast<std::int32_t>(_status)},
                    {"message", _message.value_or(nullptr)},
                    {"keepCallback", _keepCallback}};
  auto text = mvl_JSONString(map);
  if (!text) {
    log("toJSONString error: the message cannot be written as JSON");
    return std::nullopt;
  }
  if (isVerbose()) {
    logf("PluginResult:toJSONString - {}", *text);
  }
  return text;
}

// The caller picks between this and toErrorCallbackString; the status is not consulted. For the id
// cb7 the script is mavrel.callbackSuccess('cb7',{...}); with the JSON object as the second
// argument.
std::string MVLPluginResult::toSuccessCallbackString(std::string_view callbackId) const {
  auto script =
      fmt::format("mavrel.callbackSuccess('{}',{});", callbackId, toJSONString().value_or(""));
  if (isVerbose()) {
    logf("PluginResult toSuccessCallbackString: {}", script);
  }
  return script;
}

std::string MVLPluginResult::toErrorCallbackString(std::string_view callbackId) const {
  auto script =
      fmt::format("mavrel.callbackError('{}',{});", callbackId, toJSONString().value_or(""));
  if (isVerbose()) {
    logf("PluginResult toErrorCallbackString: {}", script);
  }
  return script;
}

void MVLPluginResult::setVerbose(bool on) {
  verbose = on;
}

bool MVLPluginResult::isVerbose() {
  return verbose;
}

}  // namespace mavrel
