/*
 * Turns the positional arguments of one takePicture call into a plain options value. The small
 * readers at the top each take one argument by index and report unusable input as none, a fallback
 * or false, and createFromTakePictureArguments starts from the struct's defaults and overwrites
 * just what was readable. truthValue decides what counts as true for each JSON kind.
 */
#include "plugins/camera/MVLPictureOptions.h"

#include <cmath>
#include <limits>

#include "core/Settings.h"

namespace mavrel {
namespace {

// The argument as an integer: numbers truncated, truth values as 0 and 1; none for other kinds
// or numbers out of the integer range.
std::optional<std::int64_t> integerArgument(const MVLInvokedUrlCommand& command, std::size_t at) {
  const Json* const value = command.argumentPointer(at);
  if (!value) {
    return std::nullopt;
  }
  if (value->is_boolean()) {
    return value->get<bool>() ? 1 : 0;
  }
  if (!value->is_number()) {
    return std::nullopt;
  }
  const double number = value->get<double>();
  // The limit sits a little below 2^63 (about 9.22e18), because casting a double outside the range
  // of int64_t is undefined behaviour.
  if (!std::isfinite(number) || std::abs(number) >= 9.0e18) {
    return std::nullopt;
  }
  return std::int64_t(number);
}

// Unsigned options: a negative value is no value of the option.
std::uint64_t unsignedArgument(const MVLInvokedUrlCommand& command, std::size_t at,
                               std::uint64_t fallback) {
  const auto value = integerArgument(command, at);
  if (!value) {
    return fallback;
  }
  // The largest value matches no enumerator, so -1 stays recognisable as unserved instead of
  // turning into the default.
  return *value < 0 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(*value);
}

std::optional<double> numberArgument(const MVLInvokedUrlCommand& command, std::size_t at) {
  const Json* const value = command.argumentPointer(at, ArgumentType::Number);
  if (!value || !std::isfinite(value->get<double>())) {
    return std::nullopt;
  }
  return value->get<double>();
}

bool boolArgument(const MVLInvokedUrlCommand& command, std::size_t at) {
  const Json* const value = command.argumentPointer(at);
  return value && truthValue(*value);
}

}  // namespace

// Null, arrays and objects count as false.
bool truthValue(const Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number()) {
    return value.get<double>() != 0;
  }
  if (value.is_string()) {
    return settingIsTrue(value.get<std::string>());
  }
  return false;
}

MVLPictureOptions MVLPictureOptions::createFromTakePictureArguments(
    const MVLInvokedUrlCommand& command) {
  MVLPictureOptions options;
  if (const auto quality = numberArgument(command, 0);
      quality && *quality >= 0 && *quality <= 100) {
    options.quality = *quality;
  }
  options.destinationType = unsignedArgument(command, 1, 1);
  if (const auto source = integerArgument(command, 2)) {
    options.sourceType = *source;
  }
  const auto width = numberArgument(command, 3);
  const auto height = numberArgument(command, 4);
  // Half a size is no size: with only one usable number the target size keeps its default.
  if (width && height) {
    options.targetSize = {double(float(*width)), double(float(*height))};
  }
  options.encodingType = unsignedArgument(command, 5, 0);
  options.mediaType = unsignedArgument(command, 6, 0);
  // Also catches negative arguments, which unsignedArgument has turned into the largest value.
  if (options.mediaType > 2) {
    options.mediaType = 0;
  }
  options.allowsEditing = boolArgument(command, 7);
  options.correctOrientation = boolArgument(command, 8);
  options.saveToPhotoAlbum = boolArgument(command, 9);
  if (const Json* popover = command.argumentPointer(10, ArgumentType::Dictionary)) {
    options.popoverOptions = *popover;
  }
  options.cameraDirection = integerArgument(command, 11).value_or(0) == 1 ? 1 : 0;
  return options;
}

}  // namespace mavrel
