#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "app/commands/TestCommand.h"
#include "app/commands/TestReport.h"
#include "app/runs/Run.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/MVLCommandDelegateImpl.h"
#include "core/MVLViewController.h"
#include "host/Package.h"
#include "host/Platform.h"

namespace mavrel {
namespace {

constexpr std::string_view kReportPrefix = "[page] mavrel-test ";
// "deviceready" fires before the page's load finishes; a page still without it this long after
// has no bridge (no mavrel.js, or a script error before it).
constexpr std::chrono::seconds kDeviceReadyGrace{10};

// The test module marks its report lines with this run's token, so a line the page writes itself
// (before the run, or from a frame) is never taken for a report.
std::string newRunToken() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}", random(), random());
}

std::string startScript(std::string_view token) {
  return fmt::format(R"JS((function () {{
  try {{
    return mavrel.require('mavrel/test').run('{}');
  }} catch (error) {{
    return 'error: ' + error;
  }}
}})())JS",
                     token);
}

// A text field of a report; anything else reads as empty, since the page may write any line.
std::string textIn(const Json& record, std::string_view key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void printLine(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

/// One run of a test page: what the page reported, and how the run ended.
class TestSession {
 public:
  TestSession(const TestOptions& options, std::string suite)
      : _options(options), _suite(std::move(suite)) {}

  void connect(RunHooks& hooks, const std::weak_ptr<TestSession>& self) {
    _hooks = &hooks;
    hooks.prepare = [this](MVLViewController& controller) { choosePage(controller); };
    hooks.onPageLoaded = [this, self] { pageLoaded(self); };
    hooks.onDeviceReady = [this, self] { deviceReady(self); };
    hooks.onCloseRequested = [this] {
      failRun("the test page closed its window before its tests finished");
    };
    hooks.onTimeout = [this] {
      const auto limit = _options.timeout.count();
      failRun(_started ? fmt::format("not finished when the run reached its time limit of {} s "
                                     "(--timeout)",
                                     limit)
                       : fmt::format("the test page did not start its tests within the run's "
                                     "time limit of {} s (--timeout)",
                                     limit));
      return _exitCode;
    };
  }

  /// Takes a line of the test module; false when it is no report of this run.
  bool handleReport(std::string_view text) {
    if (!text.starts_with(_token) || text.substr(_token.size(), 1) != " ") {
      return false;
    }
    const auto record = Json::parse(text.substr(_token.size() + 1), nullptr, false);
    if (_finished || !_started || !record.is_object()) {
      return true;
    }
    const std::string event = textIn(record, "event");
    if (event == "answers") {
      const auto answers = record.find("answers");
      currentPlatform().devices().addTestAnswers(textIn(record, "name"),
                                                 answers != record.end() ? *answers : Json());
    } else if (event == "result") {
      currentPlatform().devices().endTestAnswers();
      TestOutcome outcome;
      outcome.name = textIn(record, "name");
      const auto ok = record.find("ok");
      outcome.passed = ok != record.end() && ok->is_boolean() && ok->get<bool>();
      outcome.kind = textIn(record, "kind");
      outcome.message = textIn(record, "message");
      if (const auto ms = record.find("ms"); ms != record.end() && ms->is_number()) {
        outcome.duration =
            std::chrono::milliseconds(static_cast<long>(std::clamp(ms->get<double>(), 0.0, 1e12)));
      }
      add(std::move(outcome));
    } else if (event == "done") {
      if (_outcomes.empty()) {
        failRun("the test page registered no tests");
        return true;
      }
      finish();
    }
    return true;
  }

  int exitCode() const { return _exitCode; }

 private:
  void choosePage(MVLViewController& controller) {
    const auto page = controller.settingForKey(kTestPagePreference).value_or(kDefaultTestPage);
    if (!controller.commandDelegate()->pathForResource(page.substr(0, page.find_first_of("?#")))) {
      failRun(fmt::format("there is no test page {}/{} (config.xml's preference {} names another)",
                          controller.wwwFolderName(), page, kTestPagePreference));
    }
    controller.setStartPage(page);
    // The page reports its tests and hands over answers in console lines, which travel through
    // WebKit's messages: its calls must take the same road to stay in order behind them.
    controller.setSetting("false", "FastLane");
  }

  void pageLoaded(const std::weak_ptr<TestSession>& self) {
    if (++_loads > 1) {
      failRun("the test page navigated away, or was loaded again, before its tests finished");
      return;
    }
    RunLoop::main().postDelayed(kDeviceReadyGrace, [self] {
      if (const auto session = self.lock(); session && !session->_started) {
        session->failRun(
            "the test page loaded, but \"deviceready\" never fired (does it load mavrel.js?)");
      }
    });
  }

  void deviceReady(const std::weak_ptr<TestSession>& self) {
    if (_started) {
      failRun("the test page navigated away, or was loaded again, before its tests finished");
      return;
    }
    _started = true;
    _hooks->evaluate(startScript(_token), [self](std::string answer) {
      if (const auto session = self.lock()) {
        session->planned(answer);
      }
    });
  }

  void planned(const std::string& answer) {
    const auto plan = Json::parse(answer, nullptr, false);
    if (!plan.is_object() || !plan.contains("tests") || !plan["tests"].is_array()) {
      failRun(fmt::format("the test page's mavrel.js has no test module, or it did not start: {}",
                          answer.empty() ? "no answer" : answer));
      return;
    }
    if (!plan.contains("token") || plan["token"] != _token) {
      failRun("the test page's mavrel.js is older than this host: copy the current one into www/");
      return;
    }
    for (const auto& name : plan["tests"]) {
      if (name.is_string()) {
        _planned.push_back(name.get<std::string>());
      }
    }
  }

  void add(TestOutcome outcome) {
    if (!_options.tap) {
      printLine(stdout, outcomeLine(outcome));
    }
    // The planned test it answers is no longer waiting.
    if (const auto found = std::find(_planned.begin(), _planned.end(), outcome.name);
        found != _planned.end()) {
      _planned.erase(found);
    }
    _outcomes.push_back(std::move(outcome));
  }

  // Ends the run: every test still waiting fails with the reason, or the page itself does when
  // no test was heard of.
  void failRun(const std::string& reason) {
    if (_finished) {
      return;
    }
    auto waiting = std::exchange(_planned, {});
    if (waiting.empty() && _outcomes.empty()) {
      waiting.push_back("test page");
    }
    for (auto& name : waiting) {
      add(TestOutcome{std::move(name), false, reason, "run", {}});
    }
    if (!_outcomes.empty() && _outcomes.back().passed) {
      add(TestOutcome{"test page", false, reason, "run", {}});
    }
    finish();
  }

  void finish() {
    _finished = true;
    const bool allPassed = std::all_of(_outcomes.begin(), _outcomes.end(),
                                       [](const TestOutcome& outcome) { return outcome.passed; });
    _exitCode = allPassed && !_outcomes.empty() ? 0 : 1;
    if (_options.tap) {
      std::fputs(tapReport(_outcomes).c_str(), stdout);
      std::fflush(stdout);
    } else {
      printLine(stdout, summaryLine(_outcomes));
    }
    if (_options.junit && !writeJunit(*_options.junit)) {
      _exitCode = 1;
    }
    if (_hooks && _hooks->end) {
      _hooks->end(_exitCode);
    }
  }

  bool writeJunit(const std::filesystem::path& file) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - _begun);
    const std::string report = junitReport(_suite, _outcomes, elapsed);
    const auto failure = writeFileAtomically(file, std::as_bytes(std::span(report)));
    if (!failure) {
      return true;
    }
    if (failure->step == FileWriteFailure::Step::Write) {
      printLine(stderr, fmt::format("mavrel: cannot write {}", file.string()));
    } else {
      printLine(stderr, fmt::format("mavrel: cannot write {}: {}", file.string(),
                                    failure->error.message()));
    }
    return false;
  }

  const TestOptions& _options;
  const std::string _suite;
  const std::chrono::steady_clock::time_point _begun = std::chrono::steady_clock::now();
  RunHooks* _hooks = nullptr;
  std::vector<std::string> _planned;
  std::vector<TestOutcome> _outcomes;
  int _loads = 0;
  bool _started = false;
  const std::string _token = newRunToken();
  bool _finished = false;
  int _exitCode = 1;
};

/// The app's folders of a test run that names none: fresh for the run and removed after it, so
/// tests neither see nor change what the user's runs of the app keep.
class ScratchData {
 public:
  ScratchData() {
    g_autofree char* made = g_dir_make_tmp("mavrel-data-XXXXXX", nullptr);
    if (made) {
      _folder = made;
    }
  }
  ~ScratchData() {
    std::error_code ignored;
    if (!_folder.empty()) {
      std::filesystem::remove_all(_folder, ignored);
    }
  }
  ScratchData(const ScratchData&) = delete;
  ScratchData& operator=(const ScratchData&) = delete;

  const std::filesystem::path& folder() const { return _folder; }

 private:
  std::filesystem::path _folder;
};

}  // namespace

int runTests(const TestOptions& options) {
  RunOptions run;
  run.appDir = options.appDir;
  run.headless = true;
  run.timeout = options.timeout;
  run.devices = options.devices;
  std::optional<ScratchData> scratch;
  if (options.dataDir) {
    run.dataDir = options.dataDir;
  } else if (scratch.emplace(); !scratch->folder().empty()) {
    run.dataDir = scratch->folder();
  } else {
    printLine(stderr, "mavrel: cannot make a temporary folder for the app's data");
    return 2;
  }
  if (!loadDevicesFile(options.devices, run.devicesFile)) {
    return 2;
  }
  const Package package(options.appDir);
  const auto session = std::make_shared<TestSession>(options, package.identifier());
  RunHooks hooks;
  session->connect(hooks, session);
  // The page's reports become outcomes on the main loop, outside the log's lock; every other
  // line goes on, to standard error when standard output carries TAP.
  std::FILE* lines = options.tap ? stderr : stdout;
  const std::weak_ptr<TestSession> weak = session;
  setLogSink([lines, weak](std::string_view line) {
    if (line.starts_with(kReportPrefix)) {
      RunLoop::main().post([lines, weak, line = std::string(line)] {
        const auto alive = weak.lock();
        if (!alive || !alive->handleReport(std::string_view(line).substr(kReportPrefix.size()))) {
          printLine(lines, line);
        }
      });
      return;
    }
    printLine(lines, line);
  });
  const int code = runWindowed(run, &hooks);
  setLogSink([lines](std::string_view line) { printLine(lines, line); });
  // A run that could not start (no display) reports nothing of its own.
  return code == 2 ? 2 : session->exitCode();
}

}  // namespace mavrel
