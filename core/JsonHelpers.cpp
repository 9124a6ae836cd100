/*
 * Converts between JSON text and Json values, with bytes written as base64 maps and read back as
 * binary values in command arguments. Incoming text is parsed by simdjson and rebuilt as Json
 * before the parser reads anything else, since parsed elements live in the parser. A command batch
 * is parsed whole; if that fails, it is cut at its top-level commas and each piece parsed alone,
 * so a bad entry becomes an error in its place. Bytes that came apart from the text are put into
 * an entry afterwards by number. Outgoing values have their binary parts replaced first, at any
 * depth.
 */
#include "core/JsonHelpers.h"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/Log.h"
#include "core/BinaryText.h"

namespace mavrel {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kSkip = 0xff;
// Batches up to this length parse with the thread's own parser, which keeps its buffers.
constexpr std::size_t kLongestReusedParse = 1024 * 1024;

constexpr std::array<std::uint8_t, 256> decodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kSkip);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kDecode = decodeTable();

bool containsBinary(const Json& value) {
  if (value.is_binary()) {
    return true;
  }
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (containsBinary(element)) {
        return true;
      }
    }
  }
  return false;
}

Json withArrayBuffers(const Json& value) {
  // This test comes first: binary text is binary too, and past this point it would be written as
  // an ArrayBuffer map instead of a string.
  if (isBinaryText(value)) {
    return binaryTextAsUtf8(value.get_binary());
  }
  if (value.is_binary()) {
    return arrayBufferValue(value.get_binary());
  }
  if (value.is_array()) {
    Json copy = Json::array();
    for (const auto& element : value) {
      copy.push_back(withArrayBuffers(element));
    }
    return copy;
  }
  if (value.is_object()) {
    Json copy = Json::object();
    for (const auto& [key, element] : value.items()) {
      copy[key] = withArrayBuffers(element);
    }
    return copy;
  }
  return value;
}

Json fromSimdjson(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: {
      Json list = Json::array();
      for (const auto child : element.get_array()) {
        list.push_back(fromSimdjson(child));
      }
      return list;
    }
    case simdjson::dom::element_type::OBJECT: {
      Json map = Json::object();
      for (const auto field : element.get_object()) {
        // A repeated key overwrites the earlier one, so {"a":1,"a":2} becomes {"a":2}.
        map[std::string(field.key)] = fromSimdjson(field.value);
      }
      return map;
    }
    case simdjson::dom::element_type::INT64:
      return element.get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64:
      return element.get_uint64().value_unsafe();
    case simdjson::dom::element_type::DOUBLE:
      return element.get_double().value_unsafe();
    case simdjson::dom::element_type::STRING:
      return std::string(element.get_string().value_unsafe());
    case simdjson::dom::element_type::BOOL:
      return element.get_bool().value_unsafe();
    case simdjson::dom::element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

// The element points into this thread's parser and holds only until the next call here on the same
// thread; `parse` turns it into Json before that.
std::optional<simdjson::dom::element> parseDocument(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (const auto error = parser.parse(padded).get(root)) {
    logf("NSString JSONObject error: {}", simdjson::error_message(error));
    return std::nullopt;
  }
  return root;
}

/// A top-level argument {"MVLType": "ArrayBuffer", "data": base64} decoded straight from the
/// parsed text, without an intermediate string; none for anything else.
std::optional<Json> binaryArgument(simdjson::dom::element argument) {
  simdjson::dom::object map;
  // `get` answers an error code, so a true condition here means the argument is not a map.
  if (argument.get_object().get(map)) {
    return std::nullopt;
  }
  std::string_view type;
  std::string_view data;
  if (map["MVLType"].get_string().get(type) || type != "ArrayBuffer" ||
      map["data"].get_string().get(data)) {
    return std::nullopt;
  }
  return Json::binary(mvl_dataFromBase64String(data));
}

// Only an entry of four fields ending in a list has its arguments decoded:
// ["1","P","run",[{"MVLType":"ArrayBuffer","data":"AQI="}]] ends in a list holding the bytes 1 and
// 2. Any other shape is converted as it stands, and so is such a map nested deeper inside an
// argument.
Json batchEntry(simdjson::dom::element entry) {
  simdjson::dom::array fields;
  if (entry.get_array().get(fields) || fields.size() != 4 ||
      fields.at(3).type() != simdjson::dom::element_type::ARRAY) {
    return fromSimdjson(entry);
  }
  Json converted = Json::array();
  for (std::size_t i = 0; i < 3; ++i) {
    converted.push_back(fromSimdjson(fields.at(i).value_unsafe()));
  }
  Json arguments = Json::array();
  for (const auto argument : fields.at(3).get_array()) {
    auto binary = binaryArgument(argument);
    arguments.push_back(binary ? std::move(*binary) : fromSimdjson(argument));
  }
  converted.push_back(std::move(arguments));
  return converted;
}

// The top-level values of a JSON list's text, handed to `visit` in order without parsing them
// (it answers false to stop): strings are skipped whole and brackets counted, so any depth costs
// no stack. False when the text is no well-formed list, as far as it was read.
bool visitTopLevelValues(std::string_view text,
                         const std::function<bool(std::string_view value)>& visit) {
  const auto skipSpace = [&](std::size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
      ++at;
    }
    return at;
  };
  std::size_t at = skipSpace(0);
  if (at >= text.size() || text[at] != '[') {
    return false;
  }
  bool any = false;
  std::size_t depth = 0;
  std::size_t start = at + 1;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string, and a comma after it does not cut the value.
        at += text[at] == '\\' ? 1 : 0;
      }
      if (at >= text.size()) {
        return false;
      }
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      any = true;
      if (!visit(text.substr(start, at - start))) {
        return true;
      }
      start = at + 1;
    } else if (c == ']') {
      const auto last = text.substr(start, at - start);
      if (skipSpace(at + 1) != text.size()) {
        return false;
      }
      // Without a comma a blank piece means an empty list; after one it is a missing value and is
      // still handed over. So `[]` visits nothing, while `[1,]` visits `1` and an empty text,
      // which then fails to parse on its own.
      if (any || last.find_first_not_of(" \t\n\r") != std::string_view::npos) {
        visit(last);
      }
      return true;
    }
  }
  return false;
}

// The views point into `text`, which must outlive them.
std::optional<std::vector<std::string_view>> topLevelValues(std::string_view text) {
  std::vector<std::string_view> values;
  if (!visitTopLevelValues(text, [&values](std::string_view value) {
        values.push_back(value);
        return true;
      })) {
    return std::nullopt;
  }
  return values;
}

// The callback id at the start of an entry's text: ["id", ..., when it reads as a string.
std::string leadingCallbackId(std::string_view entry) {
  const auto open = entry.find_first_not_of(" \t\n\r");
  if (open == std::string_view::npos || entry[open] != '[') {
    return {};
  }
  const auto quote = entry.find_first_not_of(" \t\n\r", open + 1);
  if (quote == std::string_view::npos || entry[quote] != '"') {
    return {};
  }
  auto end = quote + 1;
  while (end < entry.size() && entry[end] != '"') {
    end += entry[end] == '\\' ? 2 : 1;
  }
  if (end >= entry.size()) {
    return {};
  }
  thread_local simdjson::dom::parser parser;
  const simdjson::padded_string padded(entry.substr(quote, end - quote + 1));
  std::string_view id;
  if (parser.parse(padded).get_string().get(id)) {
    return {};
  }
  return std::string(id);
}

std::optional<std::vector<BatchEntry>> entriesReadOneByOne(std::string_view text) {
  const auto values = topLevelValues(text);
  if (!values) {
    return std::nullopt;
  }
  thread_local simdjson::dom::parser parser;
  std::vector<BatchEntry> entries;
  for (const auto value : *values) {
    const simdjson::padded_string padded(value);
    simdjson::dom::element entry;
    if (const auto error = parser.parse(padded).get(entry)) {
      // The failed entry keeps its position and carries the callback id read from its raw text,
      // since no parsed value exists to take it from.
      entries.push_back({nullptr, simdjson::error_message(error), leadingCallbackId(value)});
    } else {
      entries.push_back({batchEntry(entry), std::nullopt, {}});
    }
  }
  return entries;
}

std::optional<Json> parse(std::string_view text, bool containersOnly) {
  const auto document = parseDocument(text);
  if (!document) {
    return std::nullopt;
  }
  const auto root = *document;
  if (containersOnly && root.type() != simdjson::dom::element_type::ARRAY &&
      root.type() != simdjson::dom::element_type::OBJECT) {
    log("NSString JSONObject error: the top level is neither a list nor a map");
    return std::nullopt;
  }
  return fromSimdjson(root);
}

}  // namespace

std::optional<std::string> mvl_JSONString(const Json& value) {
  const bool isMap = value.is_object();
  try {
    const Json& plain = containsBinary(value) ? withArrayBuffers(value) : value;
    // Maps are indented by two spaces, everything else goes on one line. dump throws when a string
    // is not valid UTF-8, which ends in the nullopt below.
    return isMap ? plain.dump(2) : plain.dump();
  } catch (const Json::exception& error) {
    logf("{} JSONString error: {}", isMap ? "NSDictionary" : "NSArray", error.what());
    return std::nullopt;
  }
}

std::string compactJSONText(const Json& value) {
  if (containsBinary(value)) {
    return jsonText(withArrayBuffers(value));
  }
  return jsonText(value);
}

std::optional<Json> mvl_JSONObject(std::string_view text) {
  return parse(text, true);
}

std::optional<Json> mvl_JSONFragment(std::string_view text) {
  return parse(text, false);
}

std::optional<std::vector<BatchEntry>> parseCommandBatch(std::string_view text) {
  std::string copy;
  copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(text);
  return parseCommandBatch(std::move(copy));
}

std::optional<std::vector<BatchEntry>> parseCommandBatch(std::string&& text) {
  // The parser reads past the end of the text: the string's own spare room serves, so a long
  // batch is not copied whole.
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  // A parser keeps its buffers, as large as the largest text it read, for the next text: those
  // of a long batch go with it.
  thread_local simdjson::dom::parser reused;
  simdjson::dom::parser own;
  auto& parser = text.size() > kLongestReusedParse ? own : reused;
  simdjson::dom::element root;
  if (const auto error = parser.parse(text.data(), text.size(), false).get(root)) {
    // One unreadable entry must not cost the others: read them one by one.
    if (auto entries = entriesReadOneByOne(text)) {
      return entries;
    }
    logf("NSString JSONObject error: {}", simdjson::error_message(error));
    return std::nullopt;
  }
  // The parser holds its own copy of every string it read: the text can go before the values
  // are made of them.
  std::string().swap(text);
  simdjson::dom::array list;
  if (root.get_array().get(list)) {
    log("NSString JSONObject error: a command batch must be a list");
    return std::nullopt;
  }
  std::vector<BatchEntry> batch;
  for (const auto entry : list) {
    batch.push_back({batchEntry(entry), std::nullopt, {}});
  }
  return batch;
}

// Works in two passes: the first matches each argument that names a lane with a buffer, the second
// moves the bytes in. A fault in the first pass leaves `bytes` untouched and turns the entry as a
// whole into an error, so no entry ends up half filled.
void placeBatchBytes(BatchEntry& entry, BatchBytes& bytes) {
  Json& value = entry.value;
  if (entry.error || !value.is_array() || value.size() != 4 || !value[3].is_array()) {
    return;
  }
  // The pointers stay valid because the argument list neither grows nor shrinks while they are
  // held.
  std::vector<std::pair<Json*, std::size_t>> places;
  std::string fault;
  for (auto& argument : value[3]) {
    if (!argument.is_object() || !argument.contains("lane")) {
      continue;
    }
    const auto type = argument.find("MVLType");
    if (type == argument.end() || *type != "ArrayBuffer") {
      continue;
    }
    const Json& number = argument["lane"];
    const bool whole = number.is_number_integer() && number >= 0;
    const std::uint64_t at = whole ? number.get<std::uint64_t>() : 0;
    // Unsigned arithmetic: a number below `first` wraps past the end.
    const std::uint64_t index = at - bytes.first;
    // With `first` 10 and three buffers, lane 11 is index 1, while lane 13 is index 3 and refused.
    // Each buffer serves one argument: `taken` rules out those used by earlier calls, `places`
    // those claimed by this entry. `taken` may still be shorter than `buffers`, so it has a bound
    // of its own.
    if (!whole || index >= bytes.buffers.size() ||
        (index < bytes.taken.size() && bytes.taken[index]) ||
        std::any_of(places.begin(), places.end(),
                    [index](const auto& place) { return place.second == index; })) {
      fault =
          fmt::format("a binary argument names no buffer that came with it ({})", number.dump());
      break;
    }
    places.emplace_back(&argument, index);
  }
  if (fault.empty()) {
    bytes.taken.resize(bytes.buffers.size());
    for (const auto& [argument, index] : places) {
      bytes.taken[index] = true;
      std::string& buffer = bytes.buffers[index];
      // From bytes of the same type: one block copy, not a conversion per character.
      const auto* data = reinterpret_cast<const std::uint8_t*>(buffer.data());
      *argument = Json::binary(std::vector<std::uint8_t>(data, data + buffer.size()));
      // Swapping with an empty string frees the memory at once. The slot itself stays, so the
      // later indexes still fit.
      std::string().swap(buffer);
    }
    return;
  }
  // Read before `value` is cleared, since the id is its first field.
  entry.callbackId = value[0].is_string() ? value[0].get<std::string>() : std::string();
  entry.error = std::move(fault);
  entry.value = nullptr;
}

// Stops after `atMost` values, so five entries with a limit of 2 give 2 and the rest is not
// walked. In text that breaks off, the values before the break still count.
std::size_t countBatchEntries(std::string_view text, std::size_t atMost) {
  std::size_t count = 0;
  (void)visitTopLevelValues(text, [&](std::string_view) { return ++count < atMost; });
  return count;
}

// An entry without a readable id adds an empty string, so positions in the result match those in
// the batch.
std::vector<std::string> batchCallbackIds(std::string_view text, std::size_t atMost) {
  std::vector<std::string> ids;
  (void)visitTopLevelValues(text, [&](std::string_view entry) {
    ids.push_back(leadingCallbackId(entry));
    return ids.size() < atMost;
  });
  return ids;
}

std::string mvl_base64EncodedString(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The bytes 77, 97, 110 make 0x4d616e, whose four groups of six bits are 19, 22, 5 and 46:
    // "TWFu".
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = kAlphabet[(n >> 18) & 63];
    out[o++] = kAlphabet[(n >> 12) & 63];
    out[o++] = kAlphabet[(n >> 6) & 63];
    out[o++] = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero bits and `=` fills the group: 77 alone gives "TQ==", 77 and
    // 97 give "TWE=".
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out[o++] = kAlphabet[(n >> 18) & 63];
    out[o++] = kAlphabet[(n >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

Bytes mvl_dataFromBase64String(std::string_view text) {
  // An upper bound, since skipped characters and padding are counted too; the last resize cuts it
  // to what was written.
  Bytes out((text.size() + 3) / 4 * 3);
  std::size_t o = 0;
  std::uint32_t group = 0;
  int count = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  // Fast path: four alphabet characters in a row, which is nearly all of any real text.
  while (p < end) {
    // Only at a group boundary: in mid-group, four characters at once would be split at the wrong
    // bits. A line break inside a group makes the slow path finish that group, then the fast one
    // resumes.
    if (count == 0 && end - p >= 4) {
      const std::uint8_t a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]], d = kDecode[p[3]];
      if (a != kSkip && b != kSkip && c != kSkip && d != kSkip) {
        const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
        out[o++] = static_cast<std::uint8_t>(n >> 16);
        out[o++] = static_cast<std::uint8_t>(n >> 8);
        out[o++] = static_cast<std::uint8_t>(n);
        p += 4;
        continue;
      }
    }
    const std::uint8_t value = kDecode[*p++];
    if (value == kSkip) {
      continue;
    }
    group = (group << 6) | value;
    if (++count == 4) {
      out[o++] = static_cast<std::uint8_t>(group >> 16);
      out[o++] = static_cast<std::uint8_t>(group >> 8);
      out[o++] = static_cast<std::uint8_t>(group);
      group = 0;
      count = 0;
    }
  }
  // Two characters left hold one byte and four spare bits: "TQ" gives 19 * 64 + 16 = 1232, and
  // 1232 >> 4 = 77. Three hold two bytes and two spare bits. A single one has only six bits, too
  // few for a byte, and is dropped.
  if (count == 2) {
    out[o++] = static_cast<std::uint8_t>(group >> 4);
  } else if (count == 3) {
    out[o++] = static_cast<std::uint8_t>(group >> 10);
    out[o++] = static_cast<std::uint8_t>(group >> 2);
  }
  out.resize(o);
  return out;
}

// Each inner pair starts with a string, so the braces build a map, not a list of lists.
Json arrayBufferValue(std::span<const std::uint8_t> bytes) {
  return Json{{"MVLType", "ArrayBuffer"}, {"data", mvl_base64EncodedString(bytes)}};
}

}  // namespace mavrel
