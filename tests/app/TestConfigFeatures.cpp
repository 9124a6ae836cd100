// config.xml edited in place: a feature added and taken out again gives back the very bytes.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "app/commands/ConfigFeatures.h"
#include "core/MVLConfigParser.h"

namespace {

using mavrel::ConfigEditError;

// Checks withFeature and withoutFeature as edits on whole config.xml texts. An EditCase pairs a
// text with the exact bytes expected once kSerial is added; its test adds, compares, parses the
// result, removes the feature and expects the first text back. A RefusedCase holds a text that
// withFeature must answer with a ConfigEditError, and the last test looks at removal alone. The
// tables are built from the strings and helpers above them during static initialization, so a
// constant must stay below those it uses.
const mavrel::NewFeature kSerial{"Serial", "SerialPlugin", "plugins/libserial.so"};

// The same text as serialBlock("  ", "  ", "\n"), written out. It has no line end after the
// closing tag, so the cases add their own.
constexpr std::string_view kSerialBlock2 =
    "  <feature name=\"Serial\">\n"
    "    <param name=\"ios-package\" value=\"SerialPlugin\" />\n"
    "    <param name=\"library\" value=\"plugins/libserial.so\" />\n"
    "  </feature>";

// The indent goes before the feature tags, indent plus unit before the params. With three spaces
// and a unit of two, the params stand behind five. No line end follows the closing tag.
std::string serialBlock(std::string_view indent, std::string_view unit, std::string_view eol) {
  std::string block;
  block += std::string(indent) + "<feature name=\"Serial\">" + std::string(eol);
  block += std::string(indent) + std::string(unit) +
           "<param name=\"ios-package\" value=\"SerialPlugin\" />" + std::string(eol);
  block += std::string(indent) + std::string(unit) +
           "<param name=\"library\" value=\"plugins/libserial.so\" />" + std::string(eol);
  return block + std::string(indent) + "</feature>";
}

std::string crlf(std::string text) {
  // After the replacement the line feed sits at at + 1, so the search goes on at at + 2; one
  // earlier it would find the same line feed again and never end. The text must come in with bare
  // line feeds, or a carriage return would be doubled.
  for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
    text.replace(at, 1, "\r\n");
  }
  return text;
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits and underscores. The before text is also what removal has to give back.
struct EditCase {
  const char* name;
  std::string before;
  std::string after;
};

// Stops short of the closing widget tag, so that a case can put the new block or the end tag
// behind it.
const std::string kCreated =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<widget id=\"org.example.a\" version=\"1.0.0\">\n"
    "  <name>A</name>\n"
    "  <feature name=\"Console\">\n"
    "    <param name=\"ios-package\" value=\"MVLLogger\" />\n"
    "  </feature>\n";

// The comment ahead of the root holds both an end tag and a Serial feature. An edit that merely
// searched the text would insert there or report the feature as present.
const std::string kCommented =
    "<?xml version=\"1.0\"?>\n"
    "<!-- </widget> <feature name=\"Serial\"> -->\n"
    "<widget id=\"org.example.a\">\n"
    "\t<!-- plugins -->\n"
    "\t<feature name=\"File\"><param name=\"ios-package\" value=\"MVLFile\"/></feature>\n";

// In the odd indentation case the children stand behind three spaces and then one; the new block
// follows the first. Where the end tag shares a line with other text, adding also puts in a line
// break before the block, and removal has to take that out again.
const EditCase kCases[] = {
    {"as_create_writes_it", kCreated + "</widget>\n",
     kCreated + std::string(kSerialBlock2) + "\n</widget>\n"},
    {"comments_and_tabs_stay", kCommented + "</widget>\n<!-- after </widget> -->\n",
     kCommented + serialBlock("\t", "\t", "\n") + "\n</widget>\n<!-- after </widget> -->\n"},
    {"odd_indentation_is_followed",
     "<widget>\n   <name>A</name>\n <preference name=\"x\" value=\"1\"/>\n </widget>",
     "<widget>\n   <name>A</name>\n <preference name=\"x\" value=\"1\"/>\n" +
         serialBlock("   ", "  ", "\n") + "\n </widget>"},
    {"crlf_line_ends_stay", crlf(kCreated + "</widget>\n"),
     crlf(kCreated + std::string(kSerialBlock2) + "\n</widget>\n")},
    {"end_tag_behind_other_text", "<widget><content src=\"index.html\"/></widget>\n",
     "<widget><content src=\"index.html\"/>\n" + serialBlock("  ", "  ", "\n") + "</widget>\n"},
    {"empty_root_on_one_line", "<widget></widget>",
     "<widget>\n" + serialBlock("  ", "  ", "\n") + "</widget>"},
};

class ConfigEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(ConfigEdit, add_then_remove_gives_back_the_bytes) {
  const auto& edit = GetParam();
  const auto added = mavrel::withFeature(edit.before, kSerial);
  // The streamed message is evaluated only when the assertion fails, so the std::get for the error
  // does not throw on success.
  ASSERT_TRUE(std::holds_alternative<std::string>(added))
      << std::get<ConfigEditError>(added).message;
  EXPECT_EQ(std::get<std::string>(added), edit.after);

  mavrel::MVLConfigParser parser;
  ASSERT_TRUE(parser.parse(std::get<std::string>(added)));
  // The parser is asked for the lower-case name although the feature was written as Serial.
  EXPECT_EQ(parser.pluginsDict["serial"], "SerialPlugin");

  // Removal is asked for in lower case too, so it has to match names without regard to case.
  const auto removed = mavrel::withoutFeature(std::get<std::string>(added), "serial");
  ASSERT_TRUE(std::holds_alternative<std::string>(removed))
      << std::get<ConfigEditError>(removed).message;
  EXPECT_EQ(std::get<std::string>(removed), edit.before);
}

// The generator supplies the last part of the test name, as in
// Texts/ConfigEdit.add_then_remove_gives_back_the_bytes/crlf_line_ends_stay.
INSTANTIATE_TEST_SUITE_P(Texts, ConfigEdit, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string text;
  const char* message;
};

const RefusedCase kRefused[] = {
    {"root_as_one_tag", "<widget id=\"a.b\"/>\n", "write it as <widget></widget> first"},
    {"feature_already_there_in_other_case",
     "<widget>\n  <feature name=\"serial\"><param name=\"ios-package\" value=\"X\"/></feature>\n"
     "</widget>\n",
     "config.xml already has the feature serial (X)"},
    {"not_well_formed", "<widget>\n  <feature name=\"A\">\n</widget>\n",
     "config.xml does not parse (line 3, column"},
};

class ConfigEditRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ConfigEditRefused, says_why) {
  const auto& refused = GetParam();
  const auto added = mavrel::withFeature(refused.text, kSerial);
  ASSERT_TRUE(std::holds_alternative<ConfigEditError>(added));
  EXPECT_NE(std::get<ConfigEditError>(added).message.find(refused.message), std::string::npos)
      << std::get<ConfigEditError>(added).message;
}

INSTANTIATE_TEST_SUITE_P(Texts, ConfigEditRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigEditRemove, takes_out_every_element_of_the_name_and_nothing_else) {
  const std::string text =
      "<widget>\n"
      "  <feature name=\"Serial\"/>\n"
      "  <!-- <feature name=\"Serial\"/> -->\n"
      "  <feature name=\"File\"><param name=\"ios-package\" value=\"MVLFile\"/></feature>\n"
      "  <feature name=\"SERIAL\"><param name=\"library\" value=\"x\"/></feature>  \n"
      "</widget>\n";
  // Both Serial and SERIAL go, each with its whole line, including the two blanks after the
  // second. The one inside the comment stays, since it is no element.
  const auto removed = mavrel::withoutFeature(text, "serial");
  ASSERT_TRUE(std::holds_alternative<std::string>(removed));
  EXPECT_EQ(std::get<std::string>(removed),
            "<widget>\n"
            "  <!-- <feature name=\"Serial\"/> -->\n"
            "  <feature name=\"File\"><param name=\"ios-package\" value=\"MVLFile\"/></feature>\n"
            "</widget>\n");
  // A name that is not there is an error, not an unchanged text, and the message repeats the name
  // as it was asked for.
  const auto missing = mavrel::withoutFeature(text, "Camera");
  ASSERT_TRUE(std::holds_alternative<ConfigEditError>(missing));
  EXPECT_EQ(std::get<ConfigEditError>(missing).message, "config.xml has no feature Camera");
}

}  // namespace
