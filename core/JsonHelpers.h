#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/BatchBytes.h"
#include "base/Json.h"

namespace mavrel {

/// JSON text of a value: a list compact, a map pretty-printed (one member per line). Byte buffers
/// inside it are written as {"MVLType": "ArrayBuffer", "data": base64}. None on failure, logged.
std::optional<std::string> mvl_JSONString(const Json& value);

/// Parses JSON text whose top level is a list or a map; none on failure, logged.
std::optional<Json> mvl_JSONObject(std::string_view text);
/// Parses JSON text with any value at the top level; none on failure, logged.
std::optional<Json> mvl_JSONFragment(std::string_view text);

/// One entry of a command batch: its value, or why its text could not be read and the callback
/// id that text shows (empty when none can be read).
struct BatchEntry {
  Json value;
  std::optional<std::string> error;
  std::string callbackId;
};

/// Parses a batch of command entries (a list). Binary values among an entry's arguments come out
/// as byte buffers, decoded straight from the text. An entry the parser cannot read (a number too
/// large, a lone surrogate, nesting too deep) costs only itself; none when the text is no list,
/// logged.
std::optional<std::vector<BatchEntry>> parseCommandBatch(std::string_view text);
/// The same, reading the text in place and letting it go as soon as it is read: no copy of a long
/// batch is made, nor kept.
std::optional<std::vector<BatchEntry>> parseCommandBatch(std::string&& text);

/// Puts the binary arguments that came beside the entry's batch in place of their placeholders.
/// A placeholder that names no buffer, or one already taken, makes the entry unreadable.
void placeBatchBytes(BatchEntry& entry, BatchBytes& bytes);

/// The number of a batch's entries, counted up to `atMost`, without parsing them.
std::size_t countBatchEntries(std::string_view text, std::size_t atMost);
/// The callback ids of a batch's first `atMost` entries, without parsing them; empty where an
/// entry shows none. What a batch that is not to be parsed can still be answered by.
std::vector<std::string> batchCallbackIds(std::string_view text, std::size_t atMost);

/// Compact JSON text that never fails: byte buffers as "ArrayBuffer" maps, invalid UTF-8 replaced.
std::string compactJSONText(const Json& value);

/// Standard base64 with padding and no line breaks.
std::string mvl_base64EncodedString(std::span<const std::uint8_t> bytes);
/// Decodes base64, skipping every byte outside the alphabet; never fails.
Bytes mvl_dataFromBase64String(std::string_view text);

/// {"MVLType": "ArrayBuffer", "data": base64 of the bytes}.
Json arrayBufferValue(std::span<const std::uint8_t> bytes);

}  // namespace mavrel
