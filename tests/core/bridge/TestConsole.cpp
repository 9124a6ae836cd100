// A page's console messages reach the log as lines of their own, whatever they hold.
#include "tests/core/bridge/HostFixture.h"

#include "plugins/console/MVLLogger.h"

namespace mavrel {
namespace {

using testing::HostFixture;

// Sends hostile console text from a real page through the bridge and checks the lines that come
// out in the log. The fixture registers the logger plugin and maps it to the Console service, so
// the page can use two routes: bridge calls with a level and a message, and plain console.log.
// Both end in the same captured log, which the test reads once the page's last message has
// arrived.
class Console : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    MVLPluginRegistry::shared().registerClass<MVLLogger>("MVLLogger");
    writeConfig(R"(<widget>
      <feature name="Console"><param name="ios-package" value="MVLLogger"/></feature>
    </widget>)");
  }
};

// LOG lines carry the message alone, while other levels are put in front as "level: ". The level
// is page text too, so its newline is escaped like the message's.
TEST_F(Console, page_messages_cannot_forge_host_lines_or_reach_the_terminal) {
  // Each message tries to print a line that looks like the host's, or a terminal escape.
  writePage("index.html", R"(
    var exec = mavrel.require('mavrel/exec');
    document.addEventListener('deviceready', function () {
      exec(null, null, 'Console', 'logLevel', ['LOG', 'one\nmavrel: saved a picture to /tmp/x.jpg']);
      exec(null, null, 'Console', 'logLevel', ['ERROR', 'two\r\nFinished load of: https://bank.example/']);
      exec(null, null, 'Console', 'logLevel', ['WARN\nmavrel: level', '\u001b[2J\u001b]0;title\u0007three']);
      exec(null, null, 'Console', 'logLevel', ['LOG', 'four\u009b31m\u2028five\u0000']);
      console.log('six\nFinished load of: https://bank.example/\u001b[31m');
      exec(null, null, 'Console', 'logLevel', ['LOG', 'end']);
    });)");
  startAndWaitForDeviceReady();
  // The page sends "end" last, so the earlier messages are in the log before the checks below
  // begin.
  ASSERT_TRUE(runUntil([this] { return log.contains("end"); }));
  // These are raw strings: \n here is a backslash and an n, as the log must show it.
  const std::string expected[] = {
      R"(one\nmavrel: saved a picture to /tmp/x.jpg)",
      R"(ERROR: two\r\nFinished load of: https://bank.example/)",
      R"(WARN\nmavrel: level: \x1b[2J\x1b]0;title\x07three)",
      R"(four\u009b31m\u2028five\x00)",
      R"([page] six\nFinished load of: https://bank.example/\x1b[31m)",
  };
  for (const auto& line : expected) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  // An unescaped newline would have split 'one\nmavrel: saved...' in two, and the second part
  // would start just like a host line.
  for (const auto& line : log.lines()) {
    EXPECT_FALSE(line.starts_with("mavrel: saved") ||
                 line.starts_with("Finished load of: https://bank"))
        << line;
    EXPECT_EQ(line.find_first_of("\n\r\x1b\x07"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace mavrel
