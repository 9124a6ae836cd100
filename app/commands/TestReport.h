#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel {

/// How one test of an app's test page ended.
struct TestOutcome {
  std::string name;
  bool passed = false;
  /// Why it failed: the page's error, "timed out ...", or the run's reason.
  std::string message;
  /// "threw", "rejected", "timeout", or "run" (the page or the run ended it).
  std::string kind;
  std::chrono::milliseconds duration{0};
};

/// The line `mavrel test` prints for a test: "PASS name (12 ms)" or "FAIL name: why".
std::string outcomeLine(const TestOutcome& outcome);
/// The closing line, "N passed, N failed".
std::string summaryLine(const std::vector<TestOutcome>& outcomes);
/// A JUnit XML report of one suite: valid XML 1.0 whatever the names and messages hold
/// (characters XML cannot carry become U+FFFD, line breaks in attributes are kept as
/// references).
std::string junitReport(std::string_view suite, const std::vector<TestOutcome>& outcomes,
                        std::chrono::milliseconds duration);
/// A TAP version 13 report: one line per test, the reason of a failure in a YAML block.
std::string tapReport(const std::vector<TestOutcome>& outcomes);

}  // namespace mavrel
