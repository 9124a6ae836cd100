/*
 * Turns the outcomes of a test run into text: lines for the terminal, a JUnit XML report and a TAP
 * report. Names and messages come from the app's page and may hold anything, so each format has
 * its own escaping, done before the text is put in. The functions keep no state and return
 * strings, leaving the output to the caller.
 */
#include "app/commands/TestReport.h"

#include <glib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/Json.h"
#include "base/Log.h"

namespace mavrel {
namespace {

// Leaves out most control characters, the surrogates and U+FFFE and U+FFFF. Escaping them as
// references would not help, as XML 1.0 forbids those too; an escape character (0x1B) from
// coloured output is a typical case.
bool allowedInXml(gunichar c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

enum class XmlPlace { Text, Attribute };

// Escapes text for XML; bytes that are no UTF-8, and characters XML 1.0 cannot hold, become
// U+FFFD. Attributes keep tabs and line breaks as references, which parsers would otherwise
// turn into spaces.
std::string xmlEscaped(std::string_view text, XmlPlace place) {
  // The length is passed because a string_view need not end in a zero byte. The copy does, which
  // the loop below relies on to stop, and g_autofree releases it on return.
  g_autofree char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out;
  out.reserve(text.size());
  for (const char* p = valid; *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    const auto length = static_cast<std::size_t>(g_utf8_next_char(p) - p);
    if (!allowedInXml(c)) {
      // These three bytes are U+FFFD in UTF-8.
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += place == XmlPlace::Attribute ? "&quot;" : "\"";
        break;
      case '\'':
        out += place == XmlPlace::Attribute ? "&apos;" : "'";
        break;
      case '\t':
        out += place == XmlPlace::Attribute ? "&#9;" : "\t";
        break;
      case '\n':
        out += place == XmlPlace::Attribute ? "&#10;" : "\n";
        break;
      case '\r':
        // A reference in text as well: parsers turn a bare carriage return into a line feed in
        // both places.
        out += "&#13;";
        break;
      default:
        // Copies all bytes of the character, such as the two of "é", not just the first.
        out.append(p, length);
    }
  }
  return out;
}

std::string seconds(std::chrono::milliseconds duration) {
  // Milliseconds as seconds with three decimals, so 1234 gives "1.234" and 5 gives "0.005".
  return fmt::format("{:.3f}", static_cast<double>(duration.count()) / 1000.0);
}

std::size_t failures(const std::vector<TestOutcome>& outcomes) {
  std::size_t failed = 0;
  for (const auto& outcome : outcomes) {
    failed += outcome.passed ? 0 : 1;
  }
  return failed;
}

// A TAP description: one line, "#" escaped so it starts no directive.
std::string tapDescription(std::string_view name) {
  std::string escaped;
  for (const char c : name) {
    // The backslash is escaped too, so that one already in the name cannot be mistaken for the
    // start of an escape: "a\#" becomes "a\\\#".
    if (c == '\\' || c == '#') {
      escaped += '\\';
    }
    escaped += c;
  }
  return oneLine(escaped, 1024);
}

}  // namespace

std::string outcomeLine(const TestOutcome& outcome) {
  if (outcome.passed) {
    return fmt::format("PASS {} ({} ms)", oneLine(outcome.name, 1024), outcome.duration.count());
  }
  return fmt::format("FAIL {}: {}", oneLine(outcome.name, 1024), oneLine(outcome.message, 4096));
}

std::string summaryLine(const std::vector<TestOutcome>& outcomes) {
  const auto failed = failures(outcomes);
  // Passed is what remains after the failures, so the two numbers add up to the number of tests;
  // no outcomes give "0 passed, 0 failed".
  return fmt::format("{} passed, {} failed", outcomes.size() - failed, failed);
}

std::string junitReport(std::string_view suite, const std::vector<TestOutcome>& outcomes,
                        std::chrono::milliseconds duration) {
  // Escaped once for its three uses below; escaping it again would turn "&amp;" into "&amp;amp;".
  const std::string name = xmlEscaped(suite, XmlPlace::Attribute);
  const auto failed = failures(outcomes);
  // Failures of whatever kind count as failures, hence the fixed errors="0". The time is the
  // duration passed in, not a sum over the tests.
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<testsuites name=\"{0}\" tests=\"{1}\" failures=\"{2}\" errors=\"0\" time=\"{3}\">\n"
      "  <testsuite name=\"{0}\" tests=\"{1}\" failures=\"{2}\" errors=\"0\" skipped=\"0\" "
      "time=\"{3}\">\n",
      name, outcomes.size(), failed, seconds(duration));
  for (const auto& outcome : outcomes) {
    // The tag stays open here: a passed test closes it at once, a failed one gets a failure
    // element inside.
    xml += fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"{}\"", name,
                       xmlEscaped(outcome.name, XmlPlace::Attribute), seconds(outcome.duration));
    if (outcome.passed) {
      xml += "/>\n";
      continue;
    }
    xml += fmt::format(
        ">\n      <failure message=\"{}\" type=\"{}\">{}</failure>\n    </testcase>\n",
        xmlEscaped(outcome.message, XmlPlace::Attribute),
        xmlEscaped(outcome.kind, XmlPlace::Attribute), xmlEscaped(outcome.message, XmlPlace::Text));
  }
  return xml + "  </testsuite>\n</testsuites>\n";
}

std::string tapReport(const std::vector<TestOutcome>& outcomes) {
  // The plan line comes first and states the number of tests, "1..0" when there are none, so a
  // reader can tell when results are missing.
  std::string tap = fmt::format("TAP version 13\n1..{}\n", outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& outcome = outcomes[i];
    tap += fmt::format("{} {} - {}\n", outcome.passed ? "ok" : "not ok", i + 1,
                       tapDescription(outcome.name));
    if (!outcome.passed) {
      // JSON strings in ASCII are YAML's double-quoted scalars.
      const auto quoted = [](const std::string& text) {
        return jsonText(nlohmann::json(text), -1, JsonCharacters::AsciiEscapes);
      };
      // The block is indented to belong to the "not ok" line above it. Quoting keeps a message
      // with line breaks on one line, where it cannot end the block early.
      tap += fmt::format("  ---\n  message: {}\n  kind: {}\n  ...\n", quoted(outcome.message),
                         quoted(outcome.kind));
    }
  }
  return tap;
}

}  // namespace mavrel
