/*
 * Reads loosely typed maps and lists for plugin code. A reader of one key goes through the same
 * lookup, which answers null for a non-map or an absent key, and turns that null into its own
 * fallback: false, the default, or flags left alone. Results made of JSON are copies, so the
 * caller's map or list stays as it was.
 */
#include "core/CollectionHelpers.h"

#include <algorithm>
#include <string>

#include <glib.h>

#include "base/Text.h"

namespace mavrel {
namespace {

// The pointer aims into `map` and lasts only as long as that entry.
const Json* valueFor(const Json& map, std::string_view key) {
  if (!map.is_object()) {
    return nullptr;
  }
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &*found;
}

}  // namespace

bool existsValue(const Json& map, std::string_view expected, std::string_view key) {
  const Json* value = valueFor(map, key);
  if (!value || !value->is_string()) {
    return false;
  }
  // Case folding goes further than lower-casing: "STRASSE" equals "straße".
  g_autofree char* a = g_utf8_casefold(value->get_ref<const std::string&>().c_str(), -1);
  g_autofree char* b = g_utf8_casefold(std::string(expected).c_str(), -1);
  return a && b && std::string_view(a) == std::string_view(b);
}

std::int64_t integerValueForKey(const Json& map, std::string_view key, std::int64_t defaultValue) {
  const Json* value = valueFor(map, key);
  if (!value) {
    return defaultValue;
  }
  if (value->is_number()) {
    // A fraction is cut towards zero: 2.9 gives 2.
    return value->get<std::int64_t>();
  }
  if (value->is_boolean()) {
    return value->get<bool>() ? 1 : 0;
  }
  if (value->is_string()) {
    // Reads the leading digits: "12px" gives 12, and "px" gives 0, not the default.
    return std::strtoll(value->get_ref<const std::string&>().c_str(), nullptr, 10);
  }
  return defaultValue;
}

std::int64_t integerValueForKey(const Json& map, std::string_view key, std::int64_t defaultValue,
                                std::int64_t minimum, std::int64_t maximum) {
  // The default is bounded too, and the maximum wins should the two bounds cross.
  const auto value = std::max(integerValueForKey(map, key, defaultValue), minimum);
  return std::min(value, maximum);
}

bool typeValueForKey(const Json& map, std::string_view key, ValueTypeFlags& flags) {
  if (const Json* value = valueFor(map, key)) {
    flags.isArray = value->is_array();
    flags.isNull = value->is_null();
    flags.isNumber = value->is_number();
    flags.isString = value->is_string();
  }
  return true;
}

bool valueForKeyIsArray(const Json& map, std::string_view key) {
  const Json* value = valueFor(map, key);
  return value && value->is_array();
}

bool valueForKeyIsNull(const Json& map, std::string_view key) {
  const Json* value = valueFor(map, key);
  return value && value->is_null();
}

bool valueForKeyIsString(const Json& map, std::string_view key) {
  const Json* value = valueFor(map, key);
  return value && value->is_string();
}

bool valueForKeyIsNumber(const Json& map, std::string_view key) {
  const Json* value = valueFor(map, key);
  return value && value->is_number();
}

Json dictionaryWithLowercaseKeys(const Json& map) {
  Json lowered = Json::object();
  if (map.is_object()) {
    for (const auto& [key, value] : map.items()) {
      // Of keys that differ only in case, the one iterated last wins.
      lowered[asciiLowercase(key)] = value;
    }
  }
  return lowered;
}

Json objectAtIndex(const Json& list, std::size_t index, const Json& defaultValue) {
  if (!list.is_array() || index >= list.size() || list[index].is_null()) {
    return defaultValue;
  }
  return list[index];
}

}  // namespace mavrel
