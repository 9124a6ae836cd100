#pragma once

#include <optional>
#include <string>

#include "base/Json.h"

namespace mavrel {

/// The kinds an argument can be asked for.
enum class ArgumentType { String, Number, Array, Dictionary, ArrayBuffer, Boolean };

/// One call of the page into a plugin: callback id, service, action and arguments, with binary
/// arguments already decoded into byte buffers.
class MVLInvokedUrlCommand {
 public:
  /// A command from one batch entry, [callbackId or null, service, action, [arguments]]; none,
  /// logged, for an entry of another shape.
  static std::optional<MVLInvokedUrlCommand> commandFromJson(Json entry);

  MVLInvokedUrlCommand(Json arguments, std::optional<std::string> callbackId, std::string className,
                       std::string methodName);

  const std::optional<std::string>& callbackId() const { return _callbackId; }
  /// The callback id, or empty when the page sent none.
  const std::string& callbackIdText() const;
  const std::string& className() const { return _className; }
  const std::string& methodName() const { return _methodName; }
  const Json& arguments() const { return _arguments; }

  /// The argument at the index, unless it is missing, JSON null or (with a type) of another kind:
  /// then the default.
  Json argumentAtIndex(std::size_t index, Json defaultValue = nullptr,
                       std::optional<ArgumentType> type = std::nullopt) const;
  /// The same without copying; null when the default would apply.
  const Json* argumentPointer(std::size_t index,
                              std::optional<ArgumentType> type = std::nullopt) const;

 private:
  /// Replaces top-level {"MVLType": "ArrayBuffer", "data": base64} maps by their bytes. False for
  /// a binary-value map whose members are not strings.
  bool massageArguments();

  std::optional<std::string> _callbackId;
  std::string _className;
  std::string _methodName;
  Json _arguments;
};

}  // namespace mavrel
