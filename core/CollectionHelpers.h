#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "base/Json.h"

namespace mavrel {

// Helpers on maps for plugin code.

/// Whether the map has a string under the key equal to `expected`, ignoring case.
bool existsValue(const Json& map, std::string_view expected, std::string_view key);
/// The value's integer value, or the default when there is none.
std::int64_t integerValueForKey(const Json& map, std::string_view key, std::int64_t defaultValue);
/// The same, raised to at least `minimum` and lowered to at most `maximum`.
std::int64_t integerValueForKey(const Json& map, std::string_view key, std::int64_t defaultValue,
                                std::int64_t minimum, std::int64_t maximum);

struct ValueTypeFlags {
  bool isArray = false;
  bool isNull = false;
  bool isNumber = false;
  bool isString = false;
};
/// Sets the flags for the value under the key; leaves them alone when there is none.
bool typeValueForKey(const Json& map, std::string_view key, ValueTypeFlags& flags);
bool valueForKeyIsArray(const Json& map, std::string_view key);
bool valueForKeyIsNull(const Json& map, std::string_view key);
bool valueForKeyIsString(const Json& map, std::string_view key);
bool valueForKeyIsNumber(const Json& map, std::string_view key);
/// A new map with the same values under lower-cased keys.
Json dictionaryWithLowercaseKeys(const Json& map);

// Helpers on lists.

/// The element if the index is in range and the element is not JSON null, else the default.
Json objectAtIndex(const Json& list, std::size_t index, const Json& defaultValue);

// Queue helpers.

template <typename T>
void enqueue(std::deque<T>& queue, T value) {
  queue.push_back(std::move(value));
}

template <typename T>
std::optional<T> dequeue(std::deque<T>& queue) {
  if (queue.empty()) {
    return std::nullopt;
  }
  T head = std::move(queue.front());
  queue.pop_front();
  return head;
}

template <typename T>
const T* queueHead(const std::deque<T>& queue) {
  return queue.empty() ? nullptr : &queue.front();
}

}  // namespace mavrel
