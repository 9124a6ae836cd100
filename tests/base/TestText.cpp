// The rules every layer shares for text: lower-casing, JSON text and page console lines.
#include <gtest/gtest.h>

#include <string>

#include "base/Json.h"
#include "base/Log.h"
#include "base/Text.h"

namespace mavrel {
namespace {

TEST(Text, only_ascii_letters_are_lowered) {
  EXPECT_EQ(asciiLowercase("MixedCase-09_Z"), "mixedcase-09_z");
  // UTF-8 (É, Σ) and bytes that are no UTF-8 pass through as they were.
  EXPECT_EQ(asciiLowercase("\xc3\x89T\xce\xa3\xff"), "\xc3\x89t\xce\xa3\xff");
  EXPECT_TRUE(equalsIgnoringASCIICase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalsIgnoringASCIICase("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(equalsIgnoringASCIICase("\xc3\x89", "\xc3\xa9"));
}

TEST(Text, json_text_of_bytes_that_are_no_utf8_replaces_them_instead_of_throwing) {
  const Json value = {{"name", std::string("a\xff"
                                           "b")},
                      {"list", {1, "\xc3\xa9"}}};
  EXPECT_EQ(jsonText(value),
            "{\"name\":\"a\xef\xbf\xbd"
            "b\",\"list\":[1,\"\xc3\xa9\"]}");
  EXPECT_EQ(jsonText(Json("\xc3\xa9\xff"), -1, JsonCharacters::AsciiEscapes), "\"\\u00e9\\ufffd\"");
  EXPECT_EQ(jsonText(Json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");
  EXPECT_EQ(jsonText(nlohmann::json{{"b", 1}, {"a", 2}}), "{\"a\":2,\"b\":1}");
}

TEST(Text, page_console_levels_past_the_last_count_as_the_last) {
  const std::string prefixes[] = {"", "INFO: ", "WARN: ", "ERROR: ", "DEBUG: ", "alert: "};
  for (std::size_t level = 0; level < std::size(prefixes); ++level) {
    EXPECT_EQ(pageConsolePrefix(level), prefixes[level]) << level;
  }
  EXPECT_EQ(pageConsolePrefix(99), "alert: ");
}

}  // namespace
}  // namespace mavrel
