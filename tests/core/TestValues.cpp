// Values that cross the bridge: base64, JSON text, commands and results.
#include <gtest/gtest.h>

#include "core/JsonHelpers.h"
#include "core/MVLInvokedUrlCommand.h"
#include "core/MVLPluginResult.h"
#include "core/Settings.h"
#include "tests/support/LogCapture.h"

namespace mavrel {
namespace {

std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Copies by range, so zero bytes inside the text are kept.
Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(Base64, encodes_with_padding_and_no_line_breaks) {
  // Three bytes fill four characters exactly; two bytes leave one padding sign and one byte leaves
  // two.
  EXPECT_EQ(mvl_base64EncodedString(bytesOf("abc")), "YWJj");
  EXPECT_EQ(mvl_base64EncodedString(bytesOf("ab")), "YWI=");
  EXPECT_EQ(mvl_base64EncodedString(bytesOf("a")), "YQ==");
  EXPECT_EQ(mvl_base64EncodedString({}), "");
  const auto longText = mvl_base64EncodedString(Bytes(3000, 0xfb));
  // 3000 bytes are 1000 groups of three, each giving four characters.
  EXPECT_EQ(longText.size(), 4000u);
  EXPECT_EQ(longText.find('\n'), std::string::npos);
}

TEST(Base64, decoding_skips_everything_outside_the_alphabet) {
  // Padding signs, line breaks and the two bytes of a UTF-8 letter are skipped without ending the
  // input. Bits that do not fill a byte are dropped: YWI carries 18 bits and gives two bytes, and
  // a lone Y carries 6 and gives none.
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"YWJj", "abc"},
      {"YW\nJj", "abc"},
      {"YWJj\n", "abc"},
      {"=", ""},
      {"", ""},
      {"YQ==YWJj", "a\x06\x16&"},  // Y,Q,Y,W form one group, J,j a last one
      {"Y\xc3\xa9WJj", "abc"},
      {"YWI", "ab"},
      {"Y", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(mvl_dataFromBase64String(c.input)), c.expected) << c.input;
  }
  // Six usable characters hold 36 bits, which make four whole bytes.
  EXPECT_EQ(mvl_dataFromBase64String("YQ==YWJj").size(), 4u);
}

TEST(Base64, round_trips_every_byte_value_and_length) {
  Bytes bytes;
  // Each pass tests a buffer of exactly length bytes, starting with the empty one, and then adds a
  // byte. As 37 is odd, the first 256 added bytes are all different, so the longer buffers hold
  // every value.
  for (int length = 0; length < 300; ++length) {
    EXPECT_EQ(mvl_dataFromBase64String(mvl_base64EncodedString(bytes)), bytes);
    bytes.push_back(static_cast<std::uint8_t>(length * 37));
  }
}

TEST(JsonText, lists_are_compact_and_maps_pretty) {
  EXPECT_EQ(*mvl_JSONString(Json::array({1, "a"})), "[1,\"a\"]");
  const auto map = *mvl_JSONString(Json{{"a", 1}, {"b", 2}});
  EXPECT_NE(map.find("\n"), std::string::npos);
  // Compared after parsing, so that the test does not depend on the exact indentation.
  EXPECT_EQ(Json::parse(map), (Json{{"a", 1}, {"b", 2}}));
}

TEST(JsonText, parse_failures_are_logged_and_give_none) {
  testing::LogCapture log;
  EXPECT_FALSE(mvl_JSONObject("[1,"));
  // The object reader accepts only a list or a map at the top; the fragment reader below accepts a
  // bare value too.
  EXPECT_FALSE(mvl_JSONObject("\"a bare string\""));
  EXPECT_TRUE(mvl_JSONFragment("\"a bare string\""));
  // A parsed null is a present value, distinct from the empty optional that reports a failure.
  EXPECT_EQ(*mvl_JSONFragment("null"), Json(nullptr));
  EXPECT_TRUE(log.containsPrefix("NSString JSONObject error: "));
}

TEST(JsonText, parsing_keeps_numbers_and_member_order) {
  const auto value = *mvl_JSONObject(R"({"z": -5, "a": 1.5, "big": 18446744073709551615})");
  // Members keep the order of the text; a sorted map would begin with "a".
  EXPECT_EQ(value.begin().key(), "z");
  EXPECT_EQ(value["z"], -5);
  EXPECT_EQ(value["a"], 1.5);
  // The largest unsigned 64-bit number fits neither a signed integer nor, exactly, a double, so it
  // must be kept as unsigned.
  EXPECT_EQ(value["big"].get<std::uint64_t>(), 18446744073709551615ull);
}

TEST(Command, decodes_binary_arguments_and_applies_defaults) {
  auto command = MVLInvokedUrlCommand::commandFromJson(
      Json::parse(R"([null, "Svc", "act", [1, {"MVLType": "ArrayBuffer", "data": "AAEC"}, null,
                     {"nested": {"MVLType": "ArrayBuffer", "data": "AAEC"}}]])"));
  ASSERT_TRUE(command);
  // A null callback id is legal and means that there is none.
  EXPECT_FALSE(command->callbackId());
  EXPECT_EQ(command->argumentAtIndex(0), 1);
  // AAEC is the base64 text of the bytes 0, 1 and 2.
  EXPECT_EQ(command->argumentAtIndex(1), Json::binary(Bytes{0, 1, 2}));
  // A null argument gives the default just as an index past the end does.
  EXPECT_EQ(command->argumentAtIndex(2, "default"), "default");
  EXPECT_EQ(command->argumentAtIndex(5, "default"), "default");
  // The argument is the number 1. Asked for as a string it counts as missing and gives the
  // default; asked for as a number it is returned.
  EXPECT_EQ(command->argumentAtIndex(0, "default", ArgumentType::String), "default");
  EXPECT_EQ(command->argumentAtIndex(0, "default", ArgumentType::Number), 1);
  // Only the top level of the argument list is converted.
  EXPECT_TRUE(command->argumentAtIndex(3)["nested"].is_object());
}

TEST(Command, malformed_entries_are_dropped_with_a_log_line) {
  testing::LogCapture log;
  // A command is a list of exactly four items: a string or null as callback id, two strings and a
  // list. The last two entries have the right shape but carry a binary marker whose type or data
  // is not a string.
  const char* entries[] = {
      R"("not a list")",
      R"(["id", "Svc", "act"])",
      R"(["id", "Svc", "act", [], "extra"])",
      R"([1, "Svc", "act", []])",
      R"(["id", null, "act", []])",
      R"(["id", "Svc", "act", {"not": "a list"}])",
      R"(["id", "Svc", "act", [{"MVLType": 7, "data": "AAEC"}]])",
      R"(["id", "Svc", "act", [{"MVLType": "ArrayBuffer", "data": 5}]])",
  };
  for (const char* entry : entries) {
    EXPECT_FALSE(MVLInvokedUrlCommand::commandFromJson(Json::parse(entry))) << entry;
  }
  // Each entry must leave exactly one line: none dropped silently and none reported twice.
  EXPECT_EQ(log.lines().size(), std::size(entries));
}

TEST(Command, binary_arguments_beside_a_batch_take_their_places_once_and_within_bounds) {
  // The page numbers its buffers on: this batch's first is 7.
  const auto batch = parseCommandBatch(std::string_view(R"([
    ["a", "Svc", "act", [{"MVLType": "ArrayBuffer", "lane": 8}, 1, {"MVLType": "ArrayBuffer", "lane": 7}]],
    ["b", "Svc", "act", [{"MVLType": "ArrayBuffer", "lane": 8}]],
    ["c", "Svc", "act", [{"MVLType": "ArrayBuffer", "lane": 6}]],
    ["d", "Svc", "act", [{"MVLType": "ArrayBuffer", "lane": 10}]],
    ["e", "Svc", "act", [{"MVLType": "ArrayBuffer", "lane": -1}]],
    ["f", "Svc", "act", [{"MVLType": "ArrayBuffer", "lane": 9.5}]],
    ["g", "Svc", "act", [{"MVLType": "ArrayBuffer", "lane": "9"}]],
    ["h", "Svc", "act", [{"MVLType": "ArrayBuffer", "lane": 9}, {"MVLType": "ArrayBuffer", "lane": 9}]],
    ["i", "Svc", "act", [{"MVLType": "ArrayBuffer", "lane": 9}, {"lane": 0}]]
  ])"));
  ASSERT_TRUE(batch);
  // The three buffers answer to the numbers 7, 8 and 9. The first is built with an explicit length
  // because its leading zero byte would otherwise end the string.
  BatchBytes bytes{7, {std::string("\x00\x01", 2), "", "xyz"}, {}};
  // Placing the bytes changes the entries, so a copy is worked on.
  auto entries = *batch;
  for (auto& entry : entries) {
    // The entries share one store and order matters: the first command takes 7 and 8, so the
    // second finds 8 gone.
    placeBatchBytes(entry, bytes);
  }
  // Buffers are matched by number and not by position: 8, the empty one, comes first in this
  // command and 7 last. An empty buffer is still a valid argument.
  EXPECT_EQ(entries[0].value[3][0], Json::binary(Bytes{}));
  EXPECT_EQ(entries[0].value[3][2], Json::binary(Bytes{0, 1}));
  // Taken already, before the first, past the last, not a whole number: the call fails alone.
  for (std::size_t i = 1; i <= 7; ++i) {
    EXPECT_TRUE(entries[i].error) << i;
    // The callback id survives the error, so the failure can be answered. Entry 1 is "b" and entry
    // 7 is "h".
    EXPECT_EQ(entries[i].callbackId, std::string(1, static_cast<char>('a' + i)));
  }
  // The command before this one asked for 9 twice and failed as a whole without using the buffer
  // up, so 9 is still there to be taken.
  EXPECT_FALSE(entries[8].error);
  EXPECT_EQ(entries[8].value[3][0], Json::binary(bytesOf("xyz")));
  // A map with a lane but no binary type is ordinary data and stays as it was.
  EXPECT_EQ(entries[8].value[3][1], Json({{"lane", 0}}));
}

TEST(PluginResult, message_encodings) {
  using S = MVLCommandStatus;
  // Each result is paired with the exact text handed to the page. No message becomes null, an
  // empty buffer still gets its wrapper with empty data, and an error number is wrapped as a code
  // member.
  const struct {
    MVLPluginResult result;
    std::string json;
  } cases[] = {
      {MVLPluginResult::resultWithStatus(S::OK), "null"},
      {MVLPluginResult::resultWithStatusMessageAsString(S::OK, "q'\"\\\n"), R"("q'\"\\\n")"},
      {MVLPluginResult::resultWithStatusMessageAsBool(S::OK, true), "true"},
      {MVLPluginResult::resultWithStatusMessageAsBool(S::OK, false), "false"},
      {MVLPluginResult::resultWithStatusMessageAsInt(S::OK, -5), "-5"},
      {MVLPluginResult::resultWithStatusMessageAsDouble(S::OK, 0.5), "0.5"},
      {MVLPluginResult::resultWithStatusMessageAsArray(S::OK, Json::array({1, "x"})), R"([1,"x"])"},
      {MVLPluginResult::resultWithStatusMessageAsDictionary(S::OK, Json{{"k", 1}}), R"({"k":1})"},
      {MVLPluginResult::resultWithStatusMessageAsArrayBuffer(S::OK, {}),
       R"({"MVLType":"ArrayBuffer","data":""})"},
      {MVLPluginResult::resultWithStatusMessageToErrorObject(S::OK, 3), R"({"code":3})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.argumentsAsJSON(), c.json);
    // A result ends its callback unless it is told otherwise.
    EXPECT_FALSE(c.result.keepCallback());
  }
}

TEST(PluginResult, multipart_converts_buffers_and_leaves_the_callers_list_alone) {
  const Json parts = Json::array({Json::binary(Bytes{1, 2}), "x"});
  const auto result =
      MVLPluginResult::resultWithStatusMessageAsMultipart(MVLCommandStatus::OK, parts);
  // The two bytes 1 and 2 become AQI=, while the plain string passes through unwrapped.
  EXPECT_EQ(result.argumentsAsJSON(),
            R"({"MVLType":"MultiPart","messages":[{"MVLType":"ArrayBuffer","data":"AQI="},"x"]})");
  // The conversion must work on a copy, or a caller sending the same list again would send it
  // already converted.
  EXPECT_TRUE(parts[0].is_binary());
}

TEST(PluginResult, invalid_utf8_still_gives_a_valid_json_literal) {
  // The byte 0xff cannot occur in UTF-8. The literal is split because a hex escape takes in every
  // hex digit that follows, and the b would become part of it.
  const auto result = MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::OK,
                                                                       "a\xff"
                                                                       "b");
  EXPECT_NO_THROW((void)Json::parse(result.argumentsAsJSON()));
}

TEST(PluginResult, callback_scripts_of_the_older_path) {
  auto result = MVLPluginResult::resultWithStatusMessageAsInt(MVLCommandStatus::OK, 7);
  result.setKeepCallbackAsBool(true);
  const auto script = result.toSuccessCallbackString("Cb1");
  ASSERT_TRUE(script.starts_with("mavrel.callbackSuccess('Cb1',"));
  // The prefix checked above is 29 characters long and two more close the call, hence 31 fewer
  // than the whole. What is left is the JSON map alone.
  const auto map = Json::parse(script.substr(29, script.size() - 31));
  EXPECT_EQ(map, (Json{{"status", 1}, {"message", 7}, {"keepCallback", true}}));
  EXPECT_TRUE(result.toErrorCallbackString("Cb1").starts_with("mavrel.callbackError('Cb1',"));
  EXPECT_EQ(statusMessage(MVLCommandStatus::JSONError), "JSON error");
}

TEST(SettingConversions, truth_float_and_integer_readings) {
  // The three readings are independent. "true" is true yet 0 as a number, and ".5" is 0.5 yet not
  // true. "  2.5e2x" reads as 250 with its exponent, while the integer reading stops at the point
  // and gives 2. An unfinished exponent, as in "1e", is left off, and "inf", "nan" and "0x10" all
  // give 0.
  const struct {
    std::string_view text;
    bool truth;
    double real;
    std::int64_t integer;
  } cases[] = {
      {"true", true, 0, 0}, {"  Yes", true, 0, 0},      {"false", false, 0, 0},
      {"1", true, 1, 1},    {"-007", true, -7, -7},     {"0", false, 0, 0},
      {"000", false, 0, 0}, {"  2.5e2x", true, 250, 2}, {".5", false, 0.5, 0},
      {"", false, 0, 0},    {"inf", false, 0, 0},       {"0x10", false, 0, 0},
      {"nan", false, 0, 0}, {"1e", true, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settingIsTrue(c.text), c.truth) << c.text;
    EXPECT_DOUBLE_EQ(settingFloat(c.text), c.real) << c.text;
    EXPECT_EQ(settingInteger(c.text), c.integer) << c.text;
  }
}

}  // namespace
}  // namespace mavrel

#include "core/CollectionHelpers.h"

namespace mavrel {
namespace {

TEST(CollectionHelpers, map_lookups_for_plugin_code) {
  // Key and key differ only in case, so that lowering the names makes them collide.
  const Json map = {{"Mode", "Fast"}, {"n", 42},   {"s", "17"}, {"list", Json::array()},
                    {"nil", nullptr}, {"b", true}, {"Key", 1},  {"key", 2}};
  // The value is compared without regard to case but the key exactly, so "mode" finds nothing in
  // the next check.
  EXPECT_TRUE(existsValue(map, "fAST", "Mode"));
  EXPECT_FALSE(existsValue(map, "fast", "mode"));
  // Only strings are compared; the number 42 does not match the text "42".
  EXPECT_FALSE(existsValue(map, "42", "n"));
  EXPECT_EQ(integerValueForKey(map, "n", 5), 42);
  // A string that holds a number is converted.
  EXPECT_EQ(integerValueForKey(map, "s", 5), 17);
  EXPECT_EQ(integerValueForKey(map, "missing", 5), 5);
  // 42 is cut to the upper bound of 10. The default is bounded as well: -5 becomes 0 in the next
  // check.
  EXPECT_EQ(integerValueForKey(map, "n", 5, 0, 10), 10);
  EXPECT_EQ(integerValueForKey(map, "missing", -5, 0, 10), 0);

  // All flags begin as true to show that a missing key leaves them untouched, whereas a key that
  // is found sets all four.
  ValueTypeFlags flags{true, true, true, true};
  typeValueForKey(map, "missing", flags);
  EXPECT_TRUE(flags.isArray && flags.isNull && flags.isNumber && flags.isString);
  typeValueForKey(map, "list", flags);
  EXPECT_TRUE(flags.isArray);
  EXPECT_FALSE(flags.isNull || flags.isNumber || flags.isString);
  EXPECT_TRUE(valueForKeyIsNull(map, "nil"));
  EXPECT_TRUE(valueForKeyIsNumber(map, "n"));
  EXPECT_TRUE(valueForKeyIsString(map, "s"));
  EXPECT_FALSE(valueForKeyIsArray(map, "missing"));
  const Json lowered = dictionaryWithLowercaseKeys(map);
  EXPECT_EQ(lowered["mode"], "Fast");
  // Which of the two colliding members survives is left open.
  EXPECT_TRUE(lowered["key"] == 1 || lowered["key"] == 2);
}

TEST(CollectionHelpers, list_and_queue_helpers) {
  const Json list = Json::array({1, nullptr});
  EXPECT_EQ(objectAtIndex(list, 0, "d"), 1);
  // A null element gives the default, the same as an index past the end.
  EXPECT_EQ(objectAtIndex(list, 1, "d"), "d");
  EXPECT_EQ(objectAtIndex(list, 9, "d"), "d");
  std::deque<int> queue;
  EXPECT_FALSE(dequeue(queue));
  // The head is a pointer, null when the queue is empty, so it must be checked before it is read.
  EXPECT_EQ(queueHead(queue), nullptr);
  enqueue(queue, 1);
  enqueue(queue, 2);
  // Looking at the head removes nothing: the dequeue that follows still returns 1.
  EXPECT_EQ(*queueHead(queue), 1);
  EXPECT_EQ(dequeue(queue), 1);
  EXPECT_EQ(dequeue(queue), 2);
}

}  // namespace
}  // namespace mavrel
