// Whatever a page writes into a log line, it stays one line of text: no forged host, device or
// test report lines, no terminal escapes, no text turned round by bidirectional controls.
#include <fmt/format.h>

#include "tests/core/bridge/HostFixture.h"

namespace mavrel {
namespace {

using testing::HostFixture;
using testing::LogCapture;

struct PageText {
  const char* script;   // a JavaScript string literal's content
  const char* escaped;  // how the log line shows it
};

constexpr PageText kPageTexts[] = {
    {R"(\nPASS forged (1 ms)\n12 passed, 0 failed)",
     R"(\nPASS forged (1 ms)\n12 passed, 0 failed)"},
    {R"(\r[device] dialog answered: button 1)", R"(\r[device] dialog answered: button 1)"},
    {R"(\u001b[2J\u001b]0;title\u0007)", R"(\x1b[2J\x1b]0;title\x07)"},
    {R"(\u0000after)", R"(\x00after)"},
    {R"(\u2028line\u2029)", R"(\u2028line\u2029)"},
    {R"(\u202egnp.exe)", R"(\u202egnp.exe)"},
    {R"(\u202a\u202b\u202c\u202d\u200e\u200f\u061c)",
     R"(\u202a\u202b\u202c\u202d\u200e\u200f\u061c)"},
    {R"(\u2066isolated\u2069\u2067\u2068)", R"(\u2066isolated\u2069\u2067\u2068)"},
    {R"(\u009b31m\u0085)", R"(\u009b31m\u0085)"},
    // Text that is no escape stays as it is: a backslash is not doubled.
    {R"(\\n caf\u00e9 \u4e2d)", "\\n caf\u00e9 \u4e2d"},
};

class LogLines : public HostFixture {};

TEST_F(LogLines, page_text_in_plugin_names_and_console_lines_stays_one_escaped_line) {
  std::string script = "document.addEventListener('deviceready', function () {\n";
  for (std::size_t i = 0; i < std::size(kPageTexts); ++i) {
    const std::string text = fmt::format("'{}'", kPageTexts[i].script);
    script += fmt::format(
        "  mavrel.exec(null, null, 'NoSuch{0}' + {1}, 'act', []);\n"
        "  mavrel.exec(null, null, 'Probe', 'act{0}' + {1}, []);\n"
        "  console.log('say{0}' + {1});\n",
        i, text);
  }
  // UTF-16 without a UTF-8 form: the rest of the message still arrives.
  script += "  console.log('lone \\ud800 \\udc00 surrogates');\n  console.log('end');\n});";
  writePage("index.html", script);
  startAndWaitForDeviceReady();
  // The commands run on a later turn than the console lines.
  const auto last = fmt::format("ERROR: Method 'act{}", std::size(kPageTexts) - 1);
  ASSERT_TRUE(runUntil([&] { return log.contains("[page] end") && log.containsPrefix(last); }));

  for (std::size_t i = 0; i < std::size(kPageTexts); ++i) {
    const std::string escaped = kPageTexts[i].escaped;
    SCOPED_TRACE(escaped);
    EXPECT_EQ(log.count(fmt::format("ERROR: Plugin 'NoSuch{}{}' not found, or is not a MVLPlugin. "
                                    "Check your plugin mapping in config.xml.",
                                    i, escaped)),
              1u);
    EXPECT_EQ(log.count(fmt::format("ERROR: Method 'act{}{}:' not defined in Plugin 'Probe'", i,
                                    escaped)),
              1u);
    EXPECT_EQ(log.count(fmt::format("[page] say{}{}", i, escaped)), 1u);
  }
  EXPECT_EQ(log.count("[page] lone \uFFFD \uFFFD surrogates"), 1u);
  for (const auto& line : log.lines()) {
    EXPECT_FALSE(line.starts_with("PASS") || line.starts_with("12 passed") ||
                 line.starts_with("[device]") || line.starts_with("line"))
        << line;
    EXPECT_EQ(line.find_first_of(std::string_view("\n\r\x1b\x07\0", 5)), std::string::npos) << line;
    EXPECT_EQ(oneLine(line, line.size()), line) << "a control character is left in " << line;
  }
}

TEST(LogLine, every_caller_gets_one_line_whatever_bytes_it_passes) {
  using namespace std::literals;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\nb\r\n\tc", R"(a\nb\r\n\tc)"},
      {"nul \0 del \x7f"sv, R"(nul \x00 del \x7f)"},
      // Bytes that are no UTF-8: stray, overlong, a surrogate, cut short, past U+10FFFF.
      {"\xff \x9b \xc0\xaf \xed\xa0\x80 \xe2\x80 \xf4\x90\x80\x80",
       R"(\xff \x9b \xc0\xaf \xed\xa0\x80 \xe2\x80 \xf4\x90\x80\x80)"},
      {"\xc2\x9b\xe2\x80\xae\xe2\x81\xa6", R"(\u009b\u202e\u2066)"},
      {"\xf0\x9f\x99\x82 \xe2\x80\x8b", "\xf0\x9f\x99\x82 \xe2\x80\x8b"},
  };
  for (const auto& [text, line] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(oneLine(text), line);
    // Escaped once by the caller and once by the log, it reads the same.
    const LogCapture capture;
    log(text);
    log(oneLine(text));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{std::string(line), std::string(line)}));
  }
}

TEST(LogLine, the_log_cuts_no_line_that_a_caller_did_not_cut) {
  const LogCapture capture;
  const std::string text(40 * 1024, 'x');
  log(text + "\n");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{text + "\\n"});
}

}  // namespace
}  // namespace mavrel
