/*
 * Feeds small XML texts to the configuration parser and compares the fields it leaves behind:
 * settings, plugin map, startup plugins, allowed hosts and start page. Well-formed input goes
 * through one helper that hands back the filled parser, while the malformed case calls the parser
 * directly to catch its exception. The expected values fix how names are folded, which of several
 * elements wins and what is ignored.
 */
#include <gtest/gtest.h>

#include "base/FatalError.h"
#include "core/MVLConfigParser.h"

namespace mavrel {
namespace {

MVLConfigParser parsed(std::string_view xml) {
  MVLConfigParser parser;
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_TRUE(parser.parse(xml));
  return parser;
}

TEST(ConfigParser, root_only_gives_defaults) {
  const auto parser = parsed("<widget/>");
  EXPECT_TRUE(parser.settings.empty());
  EXPECT_TRUE(parser.pluginsDict.empty());
  EXPECT_TRUE(parser.startupPluginNames.empty());
  // These three entries are there before any access element is read, and later ones are appended
  // to them.
  EXPECT_EQ(parser.whitelistHosts,
            (std::vector<std::string>{"file:///*", "content:///*", "data:///*"}));
  EXPECT_FALSE(parser.startPage);
}

TEST(ConfigParser, reads_every_element_wherever_it_stands) {
  const auto parser = parsed(R"(<widget>
    <preference name="Fullscreen" value="one"/>
    <preference name="FULLSCREEN" value="two"/>
    <preference name="Gone" value="x"/><preference name="gone"/>
    <preference value="nameless"/>
    <param name="ios-package" value="Stray"/>
    <feature name="Device">
      <param name="ios-package" value="MVLDevice" onload="TRUE"/>
      <param name="onload" value="true"/>
      <param name="onload" value="TRUE"/>
      <access origin="https://inside.example"/>
      <content src="inside.html"/>
    </feature>
    <feature><param name="ios-package" value="NoName"/></feature>
    <group><feature name="Camera"><param name="IOS-Package" value="MVLCamera"/></feature></group>
    <access origin="https://after.example"/>
    <access/>
  </widget>)");
  // Names are stored in lower case, so the second Fullscreen overwrites the first. The gone
  // element without a value removes the earlier Gone, and a preference without a name is dropped.
  EXPECT_EQ(parser.settings, (Settings{{"fullscreen", "two"}}));
  // The package param outside a feature and the one in a nameless feature add nothing.
  EXPECT_EQ(parser.pluginsDict.size(), 2u);
  EXPECT_EQ(parser.pluginsDict.at("device"), "MVLDevice");
  EXPECT_EQ(parser.pluginsDict.at("camera"), "MVLCamera");
  // The list is not made unique: one plugin marked more than once appears more than once.
  EXPECT_EQ(parser.startupPluginNames, (std::vector<std::string>{"device", "device"}));
  EXPECT_EQ(parser.whitelistHosts,
            (std::vector<std::string>{"file:///*", "content:///*", "data:///*",
                                      "https://inside.example", "https://after.example"}));
  EXPECT_EQ(parser.startPage, "inside.html");
}

TEST(ConfigParser, last_content_wins_and_one_without_src_clears) {
  EXPECT_EQ(parsed(R"(<w><content src="a.html"/><content src="b.html"/></w>)").startPage, "b.html");
  EXPECT_FALSE(parsed(R"(<w><content src="a.html"/><content/></w>)").startPage);
}

TEST(ConfigParser, malformed_xml_stops_with_line_and_column) {
  MVLConfigParser parser;
  try {
    parser.parse("<widget>\n  <preference name='a'\n</widget>");
    // Without this, a parse that returned normally would pass the test.
    FAIL() << "no error";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "config.xml parse error line 3 col 0");
  }
}

}  // namespace
}  // namespace mavrel
