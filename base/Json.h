#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mavrel {

/// Every value that crosses the bridge. Byte buffers travel inside it as binary values.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

/// How JSON text writes characters beyond ASCII: as they are (UTF-8), or as \u escapes.
enum class JsonCharacters { Utf8, AsciiEscapes };

/// JSON text of a value that never throws: bytes that are no UTF-8 (text from a page, a file, the
/// network) are written as U+FFFD. `indent` as nlohmann's dump: below 0 compact, else that many
/// spaces per level.
template <typename Value>
std::string jsonText(const Value& value, int indent = -1,
                     JsonCharacters characters = JsonCharacters::Utf8) {
  return value.dump(indent, ' ', characters == JsonCharacters::AsciiEscapes,
                    Value::error_handler_t::replace);
}

}  // namespace mavrel
