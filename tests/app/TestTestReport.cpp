// The reports of `mavrel test`: result lines, JUnit XML read back with a real XML parser, TAP.
#include <gtest/gtest.h>

#include <expat.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands/TestCommand.h"
#include "app/commands/TestReport.h"

namespace mavrel {
namespace {

using std::chrono::milliseconds;

// One testcase element as read back. parseJunit appends them in document order, which lets the
// test compare by index with the outcomes it wrote. A case without a failure element keeps failed
// at false and both texts empty.
struct ParsedCase {
  std::string name;
  std::string failureMessage;
  std::string failureText;
  bool failed = false;
};

/// Parses a JUnit report with expat; false when it is not well-formed.
bool parseJunit(const std::string& xml, std::vector<ParsedCase>& cases, std::string& error) {
  // The handlers are lambdas without captures, because expat takes plain C function pointers. What
  // they share therefore travels through the user data pointer. inFailure limits the collected
  // text to what stands inside a failure element.
  struct State {
    std::vector<ParsedCase>* cases;
    bool inFailure = false;
  } state{&cases};
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& state = *static_cast<State*>(data);
        const std::string element(name);
        // Expat passes names and values alternately in one array that ends with a null pointer,
        // hence the step of two and the value at i + 1.
        for (int i = 0; attributes[i]; i += 2) {
          const std::string key(attributes[i]);
          if (element == "testcase" && key == "name") {
            // The name attribute begins the entry. The failure and text handlers then write to
            // back(), which relies on a failure being nested inside its named testcase.
            state.cases->emplace_back();
            state.cases->back().name = attributes[i + 1];
          } else if (element == "failure" && key == "message") {
            state.cases->back().failureMessage = attributes[i + 1];
          }
        }
        if (element == "failure") {
          state.cases->back().failed = true;
          state.inFailure = true;
        }
      },
      [](void* data, const XML_Char* name) {
        if (std::string(name) == "failure") {
          static_cast<State*>(data)->inFailure = false;
        }
      });
  // Expat may deliver one text in several pieces, for instance around line breaks and entities, so
  // the pieces are appended. They are not null-terminated, so the length has to be used.
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto& state = *static_cast<State*>(data);
    if (state.inFailure) {
      state.cases->back().failureText.append(text, static_cast<std::size_t>(length));
    }
  });
  // The final 1 marks this buffer as the last one, so an element still open at its end counts as
  // an error.
  const bool parsed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) != 0;
  // The message has to be fetched before XML_ParserFree, since the error code is read from the
  // parser.
  if (!parsed) {
    error = XML_ErrorString(XML_GetErrorCode(parser));
  }
  XML_ParserFree(parser);
  return parsed;
}

// The UTF-8 bytes of U+FFFD, expected wherever a name holds something that XML 1.0 cannot carry.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(TestReport, any_name_and_message_gives_valid_junit_that_reads_back) {
  struct Case {
    std::string name;
    std::string readBack;
  };
  // XML 1.0 allows tab, line feed and carriage return but no other control character below the
  // space, not even as a reference. The explicit length of 26 keeps the embedded NUL from ending
  // the string early. The two stray bytes ff fe give two replacements, while the three bytes of
  // the noncharacter give one.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"quotes \" and ' and <b> & </b>", "quotes \" and ' and <b> & </b>"},
      {"two\nlines\tand\ra return", "two\nlines\tand\ra return"},
      {std::string("nul \0 bell \x07 escape \x1b vt \x0b", 26),
       "nul " + kReplacement + " bell " + kReplacement + " escape " + kReplacement + " vt " +
           kReplacement},
      {"not UTF-8 \xff\xfe end", "not UTF-8 " + kReplacement + kReplacement + " end"},
      {"noncharacter \xEF\xBF\xBE", "noncharacter " + kReplacement},
      {"emoji \xF0\x9F\x98\x80 and ]]> too", "emoji \xF0\x9F\x98\x80 and ]]> too"},
  };
  std::vector<TestOutcome> outcomes;
  for (const auto& c : cases) {
    outcomes.push_back({c.name, false, "why: " + c.name, "threw", milliseconds(5)});
  }
  outcomes.push_back({"passes", true, "", "", milliseconds(1)});
  // The suite name holds markup too, so writing it unescaped would make the whole report fail to
  // parse.
  const auto xml = junitReport("org.example.app \"<&>\"", outcomes, milliseconds(1234));

  std::vector<ParsedCase> parsed;
  std::string error;
  ASSERT_TRUE(parseJunit(xml, parsed, error)) << error << "\n" << xml;
  // Stops the test on a wrong count, since the indexing below and parsed.back() need one entry per
  // outcome.
  ASSERT_EQ(parsed.size(), outcomes.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(parsed[i].name, cases[i].readBack) << i;
    EXPECT_TRUE(parsed[i].failed) << i;
    // A parser turns a raw line break or tab in an attribute into a space. These reading back
    // unchanged shows that the report writes them as character references.
    EXPECT_EQ(parsed[i].failureMessage, "why: " + cases[i].readBack) << i;
    // Text content normalises a lone carriage return; the rest reads back as is.
    if (cases[i].name.find('\r') == std::string::npos) {
      EXPECT_EQ(parsed[i].failureText, "why: " + cases[i].readBack) << i;
    }
  }
  EXPECT_FALSE(parsed.back().failed);
  // The seven cases fail and the added outcome passes, which makes 8 tests with 7 failures.
  EXPECT_NE(xml.find("tests=\"8\" failures=\"7\""), std::string::npos) << xml;
}

// Names with line breaks could add result lines of their own. Left raw, the third name would put
// "not ok 6" at the start of a line, and the count of three would become four.
TEST(TestReport, tap_has_one_line_per_test_whatever_the_names) {
  const std::vector<TestOutcome> outcomes = {
      {"first", true, "", "", milliseconds(1)},
      {"two\nlines # not a directive", false, "it broke\nbadly", "threw", milliseconds(1)},
      {"ok 5 - impostor\nnot ok 6", true, "", "", milliseconds(1)},
  };
  const auto tap = tapReport(outcomes);
  std::istringstream lines(tap);
  std::vector<std::string> results;
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "TAP version 13");
  std::getline(lines, line);
  EXPECT_EQ(line, "1..3");
  while (std::getline(lines, line)) {
    if (line.starts_with("ok ") || line.starts_with("not ok ")) {
      results.push_back(line);
    }
  }
  ASSERT_EQ(results.size(), 3u) << tap;
  EXPECT_EQ(results[0], "ok 1 - first");
  // The expected text holds a backslash and the letter n, not a line break. The # is escaped
  // because TAP starts a directive with it.
  EXPECT_EQ(results[1], "not ok 2 - two\\nlines \\# not a directive");
  EXPECT_EQ(results[2], "ok 3 - ok 5 - impostor\\nnot ok 6");
  // The message stands indented as a double-quoted YAML value, so its line break is an escape
  // there as well.
  EXPECT_NE(tap.find("  message: \"it broke\\nbadly\"\n"), std::string::npos) << tap;
}

TEST(TestReport, lines_name_each_test_and_count_them) {
  const std::vector<TestOutcome> outcomes = {
      {"adds", true, "", "", milliseconds(12)},
      {"waits\nforever", false, "timed out after 10000 ms", "timeout", milliseconds(10000)},
  };
  EXPECT_EQ(outcomeLine(outcomes[0]), "PASS adds (12 ms)");
  EXPECT_EQ(outcomeLine(outcomes[1]), "FAIL waits\\nforever: timed out after 10000 ms");
  EXPECT_EQ(summaryLine(outcomes), "1 passed, 1 failed");
}

TEST(CommandLine, test_takes_devices_junit_tap_and_timeout) {
  const auto parsed = parseTestArguments(
      {"app", "--devices", "d.json", "--junit", "out.xml", "--tap", "--timeout", "9"});
  ASSERT_TRUE(std::holds_alternative<TestOptions>(parsed));
  const auto& options = std::get<TestOptions>(parsed);
  EXPECT_EQ(options.appDir, "app");
  EXPECT_EQ(options.devices, std::filesystem::path("d.json"));
  EXPECT_EQ(options.junit, std::filesystem::path("out.xml"));
  EXPECT_TRUE(options.tap);
  EXPECT_EQ(options.timeout, std::chrono::seconds(9));
  // The first element spells out its type because the element type of the braced list is deduced
  // from it; the other braces then convert to it. The cases cover a missing folder, a missing
  // value, an empty value, a second folder, a timeout that is no number and an unknown option.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{},
                                              {"app", "--junit"},
                                              {"app", "--devices", ""},
                                              {"app", "other"},
                                              {"app", "--timeout", "soon"},
                                              {"app", "--headless"}}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(parseTestArguments(bad))) << bad.size();
  }
}

}  // namespace
}  // namespace mavrel
