/*
 * Turns one JSON batch entry into a command and gives plugins checked access to its arguments.
 * `commandFromJson` tests the entry's shape first, then moves its parts into the command and
 * decodes binary arguments, so a command it returns needs no further decoding. Lookups by index or
 * kind end in a null pointer or the caller's default rather than an exception.
 */
#include "core/MVLInvokedUrlCommand.h"

#include "base/Log.h"
#include "core/JsonHelpers.h"

namespace mavrel {
namespace {

bool isKind(const Json& value, ArgumentType type) {
  switch (type) {
    case ArgumentType::String:
      return value.is_string();
    case ArgumentType::Number:
      return value.is_number();
    case ArgumentType::Array:
      return value.is_array();
    case ArgumentType::Dictionary:
      return value.is_object();
    case ArgumentType::ArrayBuffer:
      return value.is_binary();
    case ArgumentType::Boolean:
      return value.is_boolean();
  }
  return false;
}

// The size test stands before the indexing, which relies on it. [null, "File", "read", []] passes;
// leaving out the null makes three elements and fails.
bool isWellFormedEntry(const Json& entry) {
  return entry.is_array() && entry.size() == 4 && (entry[0].is_string() || entry[0].is_null()) &&
         entry[1].is_string() && entry[2].is_string() && entry[3].is_array();
}

}  // namespace

std::optional<MVLInvokedUrlCommand> MVLInvokedUrlCommand::commandFromJson(Json entry) {
  if (!isWellFormedEntry(entry)) {
    logf("ERROR: Dropping a command entry that is not [callbackId, service, action, [args]]: {}",
         compactJSONText(entry).substr(0, 200));
    return std::nullopt;
  }
  std::optional<std::string> callbackId;
  if (entry[0].is_string()) {
    callbackId = std::move(entry[0].get_ref<std::string&>());
  }
  // The shape test above makes these string references valid; without it `get_ref` would throw on
  // another kind.
  MVLInvokedUrlCommand command(std::move(entry[3]), std::move(callbackId),
                               std::move(entry[1].get_ref<std::string&>()),
                               std::move(entry[2].get_ref<std::string&>()));
  if (!command.massageArguments()) {
    logf(
        "ERROR: Dropping command {}.{}: a binary argument's \"MVLType\" or \"data\" is not a "
        "string.",
        command._className, command._methodName);
    return std::nullopt;
  }
  return command;
}

// Arguments that are no array become an empty one, so indexing and size stay meaningful.
MVLInvokedUrlCommand::MVLInvokedUrlCommand(Json arguments, std::optional<std::string> callbackId,
                                           std::string className, std::string methodName)
    : _callbackId(std::move(callbackId)),
      _className(std::move(className)),
      _methodName(std::move(methodName)),
      _arguments(arguments.is_array() ? std::move(arguments) : Json::array()) {}

const std::string& MVLInvokedUrlCommand::callbackIdText() const {
  // Gives the returned reference an object that outlives the call.
  static const std::string none;
  return _callbackId ? *_callbackId : none;
}

// For example, {"MVLType": "ArrayBuffer", "data": "AQI="} becomes the two bytes 1 and 2. Maps with
// another type, or without data, stay as they are.
bool MVLInvokedUrlCommand::massageArguments() {
  for (auto& argument : _arguments) {
    if (!argument.is_object()) {
      continue;
    }
    const auto type = argument.find("MVLType");
    if (type == argument.end()) {
      continue;
    }
    if (!type->is_string()) {
      return false;
    }
    if (*type != "ArrayBuffer") {
      continue;
    }
    const auto data = argument.find("data");
    if (data == argument.end()) {
      continue;
    }
    if (!data->is_string()) {
      return false;
    }
    // The decoding finishes before the assignment destroys the map that `type` and `data` point
    // into.
    argument = Json::binary(mvl_dataFromBase64String(data->get_ref<const std::string&>()));
  }
  return true;
}

const Json* MVLInvokedUrlCommand::argumentPointer(std::size_t index,
                                                  std::optional<ArgumentType> type) const {
  if (index >= _arguments.size()) {
    return nullptr;
  }
  const Json& argument = _arguments[index];
  if (argument.is_null() || (type && !isKind(argument, *type))) {
    return nullptr;
  }
  return &argument;
}

Json MVLInvokedUrlCommand::argumentAtIndex(std::size_t index, Json defaultValue,
                                           std::optional<ArgumentType> type) const {
  const Json* argument = argumentPointer(index, type);
  return argument ? *argument : std::move(defaultValue);
}

}  // namespace mavrel
