// `mavrel-demo run --headless` and `mavrel-demo test` as users run them: the real engine on the
// program's own virtual display, small applications, each run in a fresh home.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <expat.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "images/PictureCodec.h"
#include "tests/plugins/filetransfer/TransferServer.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Runs mavrel-demo on small applications written into a temporary folder and checks exit codes,
// printed lines, the JUnit and TAP reports and a saved picture. writeApp() lays down the app
// first; then mavrel() runs the program to its end, or mavrelSignalling() also drops a file into
// www while it runs, which lets a page wait for something only the host prints. Tests with other
// plugins replace config.xml after writeApp(). An Outcome keeps the exit code -1 when the program
// did not start or was ended by a signal.
struct Outcome {
  int exitCode = -1;
  std::string output;
};

// Echo answers the plugin call of kTestPage, and File writes the file that kDomPage then fetches
// through its mvlfile URL.
constexpr std::string_view kConfig = R"(<widget id="org.example.e2e">
  <feature name="Console"><param name="ios-package" value="MVLLogger"/></feature>
  <feature name="Echo"><param name="ios-package" value="MVLEcho"/></feature>
  <feature name="File"><param name="ios-package" value="MVLFile" onload="true"/></feature>
</widget>)";

constexpr std::string_view kInfoPlist = R"(<?xml version="1.0"?><plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>org.example.e2e</string></dict></plist>)";

// Eleven uses of the document and the web platform a real page makes; each logs its outcome, then
// the page closes its window.
constexpr std::string_view kDomPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><div id="root"></div>
<script src="mavrel.js"></script>
<script>
var checks = {
  'create, append and query': function () {
    var item = document.createElement('li');
    item.className = 'made';
    item.textContent = 'one';
    document.getElementById('root').appendChild(item);
    return document.querySelectorAll('#root li.made').length === 1 &&
      document.querySelector('.made').textContent === 'one';
  },
  'innerHTML builds elements': function () {
    document.getElementById('root').innerHTML = '<p class="x"><b>bold</b></p>';
    return document.querySelector('#root p.x b').textContent === 'bold';
  },
  'events reach listeners': function () {
    var heard = 0;
    var button = document.createElement('button');
    button.addEventListener('click', function () { heard++; });
    button.click();
    button.dispatchEvent(new CustomEvent('custom', { detail: 1 }));
    return heard === 1;
  },
  'fetch of a file of the app': function () {
    return fetch('data.json').then(function (r) { return r.json(); })
      .then(function (data) { return data.greeting === 'hello'; });
  },
  'fetch of an mvlfile URL': function () {
    return new Promise(function (resolve) {
      mavrel.exec(function () {
        fetch('mvlfile://localhost/temporary/dom.txt').then(function (r) { return r.text(); })
          .then(function (text) { resolve(text === 'stored'); }, function () { resolve(false); });
      }, function () { resolve(false); }, 'File', 'write',
      ['mvlfile://localhost/temporary/dom.txt', 'stored', 0]);
    });
  },
  'files outside the app stay closed': function () {
    var refused = function (url) {
      return fetch(url).then(function (r) { return !r.ok; }, function () { return true; });
    };
    return Promise.all([refused('../config.xml'), refused('%2e%2e/config.xml'),
                        refused('file:///etc/passwd'), refused('outside.txt')])
      .then(function (all) { return all.every(Boolean); });
  },
  'URL parses': function () {
    var url = new URL('../a/b?x=1#f', 'https://example.org/p/q');
    return url.pathname === '/a/b' && url.searchParams.get('x') === '1';
  },
  'TextEncoder encodes UTF-8': function () {
    var bytes = new TextEncoder().encode('é€');
    return bytes.length === 5 && new TextDecoder().decode(bytes) === 'é€';
  },
  'local storage keeps values': function () {
    localStorage.setItem('key', 'value');
    return localStorage.getItem('key') === 'value';
  },
  'IndexedDB stores and reads': function () {
    return new Promise(function (resolve) {
      var open = indexedDB.open('dom', 1);
      open.onupgradeneeded = function () { open.result.createObjectStore('s'); };
      open.onerror = function () { resolve(false); };
      open.onsuccess = function () {
        var db = open.result;
        var write = db.transaction('s', 'readwrite');
        write.objectStore('s').put({ n: 7 }, 'k');
        write.oncomplete = function () {
          var read = db.transaction('s').objectStore('s').get('k');
          read.onsuccess = function () { resolve(read.result.n === 7); };
          read.onerror = function () { resolve(false); };
        };
      };
    });
  },
  'layout measures elements': function () {
    var box = document.createElement('div');
    box.style.width = '120px';
    box.style.height = '30px';
    document.body.appendChild(box);
    return box.getBoundingClientRect().width === 120 && box.offsetHeight === 30;
  }
};
document.addEventListener('deviceready', function () {
  var names = Object.keys(checks);
  var passed = 0;
  Promise.all(names.map(function (name) {
    return Promise.resolve().then(checks[name]).then(function (ok) {
      if (ok) { passed++; }
      console.log('dom ' + (ok ? 'ok' : 'FAILED') + ': ' + name);
    }, function (error) { console.log('dom FAILED: ' + name + ': ' + error); });
  })).then(function () {
    console.log('dom: ' + passed + ' of ' + names.length);
    window.close();
  });
});
</script></body></html>)";

// Every way a test ends, with names that challenge the reports.
constexpr std::string_view kTestPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body>
<script src="mavrel.js"></script>
<script>
var t = mavrel.require('mavrel/test');
var exec = mavrel.require('mavrel/exec');
t.test('adds', function () { t.assertEqual(1 + 1, 2); });
t.test('compares "quotes" <tags> & more\nover two lines \u0001 # not TAP', function () {
  t.assertEqual([1, 2], [1, 3], 'lists');
});
t.test('throws', function () { null.property; });
t.test('waits forever', function () { return new Promise(function () {}); }, { timeout: 200 });
t.test('rejects', function () { return Promise.reject(new RangeError('out of range')); });
t.test('calls a plugin', function () {
  return new Promise(function (resolve, reject) {
    exec(resolve, reject, 'Echo', 'echo', ['hi']);
  }).then(function (answer) { t.assertEqual(answer, 'hi'); });
});
t.test('reads its own file', function () {
  return fetch('data.json').then(function (r) { return r.json(); })
    .then(function (data) { t.assertEqual(data.greeting, 'hello'); });
});
</script></body></html>)";

class HeadlessPrograms : public ::testing::Test {
 protected:
  // `name` chooses the command the page is for: `test` looks for www/test.html, while the tests of
  // `run` write index.html. Files are overwritten but never removed, so a page written earlier
  // under another name stays in place.
  void writeApp(std::string_view page, std::string_view name = "test.html") const {
    dir.write("app/config.xml", kConfig);
    dir.write("app/Info.plist", kInfoPlist);
    dir.write("app/www/data.json", R"({"greeting": "hello"})");
    dir.write(fs::path("app/www") / name, page);
    fs::copy_file(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel.js", app() / "www/mavrel.js",
                  fs::copy_options::overwrite_existing);
  }

  /// The environment of a run: every XDG folder in a fresh home and no display of its own.
  GStrv environment() const {
    // An existing folder is accepted, so several runs in one test share this home and what earlier
    // runs stored in it.
    fs::create_directories(dir.path() / "home");
    // The caller owns the returned list and must free it with g_strfreev, as g_auto(GStrv) does.
    // Each g_environ call below consumes the list and returns its replacement.
    GStrv environment = g_get_environ();
    environment = g_environ_unsetenv(environment, "DISPLAY");
    environment = g_environ_unsetenv(environment, "WAYLAND_DISPLAY");
    const auto home = (dir.path() / "home").string();
    // HOME alone would not do, because an inherited XDG variable takes precedence and would lead
    // the run to the user's own folders. "/cache" gives home/cache.
    for (const auto& [name, sub] :
         {std::pair{"HOME", ""}, std::pair{"XDG_DATA_HOME", "/data"},
          std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_CONFIG_HOME", "/config"}}) {
      environment = g_environ_setenv(environment, name, (home + sub).c_str(), TRUE);
    }
    return environment;
  }

  // Turns {"test", app} into {program, "test", app, null}. The result points into `arguments`,
  // which must outlive it and stay unchanged. The program is inserted before the pointers are
  // taken, since inserting moves the strings.
  static std::vector<char*> argumentsOf(std::vector<std::string>& arguments) {
    arguments.insert(arguments.begin(), MAVREL_DEMO_EXECUTABLE);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return argv;
  }

  /// Runs mavrel-demo in `environment()`; standard output and error apart.
  Outcome mavrel(std::vector<std::string> arguments, std::string* errors = nullptr) const {
    auto argv = argumentsOf(arguments);
    g_auto(GStrv) environment = this->environment();
    g_autofree char* out = nullptr;
    g_autofree char* err = nullptr;
    int status = -1;
    Outcome outcome;
    // Returns only after the child has ended and both streams have been read. No shell is
    // involved, so arguments need no quoting.
    if (g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                     &err, &status, nullptr)) {
      outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      outcome.output = out;
      if (errors) {
        *errors = err;
      } else {
        // All of standard error follows all of standard output here, so the order of two lines
        // tells something only when both went to the same stream.
        outcome.output += err;
      }
    }
    return outcome;
  }

  /// Runs mavrel-demo as `mavrel` does, output and errors together, and writes `signal` into
  /// the app's www/ once the output holds `line`: the page, polling for it, learns that the host
  /// did what the page itself cannot see.
  Outcome mavrelSignalling(std::vector<std::string> arguments, std::string_view line,
                           const fs::path& signal) const {
    auto argv = argumentsOf(arguments);
    g_auto(GStrv) environment = this->environment();
    const auto log = dir.path() / "output.txt";
    // A file instead of a pipe can be read from the start again and again while the run is on, and
    // never blocks the program by filling up.
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    GPid pid = 0;
    g_autoptr(GError) error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD keeps the exit status for the waitpid loop below.
    const bool spawned =
        g_spawn_async_with_fds(nullptr, argv.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD,
                               nullptr, nullptr, &pid, -1, output, output, &error);
    ::close(output);
    Outcome outcome;
    if (!spawned) {
      ADD_FAILURE() << error->message;
      return outcome;
    }
    // The run's own --timeout bounds the wait.
    int status = 0;
    // Keeps the signal file from being written again on each later turn, as the line stays in the
    // log.
    bool signalled = false;
    // waitpid answers 0 while the child runs. The call that sees the end also reaps it and fills
    // `status`, so no further wait may follow.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (!signalled && has(read(log), line)) {
        dir.write(fs::path("app/www") / signal, "now");
        signalled = true;
      }
      g_usleep(50 * 1000);
    }
    g_spawn_close_pid(pid);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read again after the end, so that lines written since the last poll are included.
    outcome.output = read(log);
    return outcome;
  }

  fs::path app() const { return dir.path() / "app"; }

  // A file that cannot be opened gives an empty string, so a missing report shows up in the
  // caller's checks.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
  }

  mavrel::testing::TempDir dir;
};

TEST_F(HeadlessPrograms, a_page_using_the_document_broadly_passes_headless) {
  writeApp(kDomPage, "index.html");
  dir.write("secret.txt", "secret");
  // The link lies inside www but leads out of the app, so the page's fetch of outside.txt has to
  // be refused by where the link ends, not by its name.
  fs::create_symlink(dir.path() / "secret.txt", app() / "www/outside.txt");
  const auto run = mavrel({"run", "--headless", "--timeout", "60", app().string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The page closes its window whether or not its checks passed, so exit code 0 alone proves
  // little. A single failed check would print "10 of 11".
  EXPECT_TRUE(has(run.output, "[page] dom: 11 of 11")) << run.output;
}

// `type` and `message` stay empty for a test that passed, since only a failure element fills them.
struct JunitCase {
  std::string name;
  std::string type;
  std::string message;
};

// Reads the report with expat, so the test compares names as an XML reader gets them, with
// references resolved. Only start tags are handled: a failure element sits inside its testcase, so
// its attributes belong to the case added last.
std::vector<JunitCase> parseJunit(const std::string& xml) {
  std::vector<JunitCase> cases;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &cases);
  XML_SetStartElementHandler(parser,
                             [](void* data, const XML_Char* name, const XML_Char** attributes) {
                               auto& cases = *static_cast<std::vector<JunitCase>*>(data);
                               const std::string_view element(name);
                               if (element == "testcase") {
                                 // The case is added before the attributes are read, because the
                                 // loop below writes into the last one.
                                 cases.emplace_back();
                               }
                               // expat passes names and values in turn and ends the array with
                               // null, hence the step of 2. The check for an empty list protects
                               // back() from elements that come before the first testcase.
                               for (int i = 0; attributes[i] && !cases.empty(); i += 2) {
                                 const std::string_view key(attributes[i]);
                                 if (element == "testcase" && key == "name") {
                                   cases.back().name = attributes[i + 1];
                                 } else if (element == "failure" && key == "type") {
                                   cases.back().type = attributes[i + 1];
                                 } else if (element == "failure" && key == "message") {
                                   cases.back().message = attributes[i + 1];
                                 }
                               }
                             });
  // The final 1 says that this is the whole document, so a report cut off in the middle counts as
  // an error.
  const bool parsed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) != 0;
  XML_ParserFree(parser);
  // The cases read before the error are still returned, so the caller's checks run as well.
  if (!parsed) {
    ADD_FAILURE() << "not well-formed: " << xml;
  }
  return cases;
}

TEST_F(HeadlessPrograms, test_reports_every_outcome_in_lines_junit_and_tap) {
  writeApp(kTestPage);
  const auto report = dir.path() / "report.xml";
  const auto run = mavrel({"test", app().string(), "--junit", report.string()});
  // One failed test is enough for exit code 1; here four of the seven fail.
  EXPECT_EQ(run.exitCode, 1) << run.output;
  // Line breaks and control characters in a name are printed as escapes, so that each result keeps
  // to one line. The PASS entries stop at the bracket because a duration follows, which differs
  // from run to run.
  for (const std::string_view line :
       {"PASS adds (",
        "FAIL compares \"quotes\" <tags> & more\\nover two lines \\x01 # not TAP: "
        "Error: lists: expected [1,3], got [1,2]\n",
        "FAIL throws: TypeError: null is not an object",
        "FAIL waits forever: timed out after 200 ms\n", "FAIL rejects: RangeError: out of range\n",
        "PASS calls a plugin (", "PASS reads its own file (", "\n3 passed, 4 failed\n"}) {
    EXPECT_TRUE(has(run.output, line)) << line << "\n" << run.output;
  }
  const auto cases = parseJunit(read(report));
  ASSERT_EQ(cases.size(), 7u) << read(report);
  // The three bytes are U+FFFD, the replacement character: XML 1.0 cannot hold U+0001, not even as
  // a reference. The line break does come back, which takes a character reference, since a parser
  // turns a raw one in an attribute into a space.
  EXPECT_EQ(cases[1].name,
            "compares \"quotes\" <tags> & more\nover two lines \xEF\xBF\xBD # not TAP");
  // One entry for each test in the order of registration, empty where it passed. A failed
  // comparison counts as "threw", like the plain exception after it, while a rejected promise has
  // a kind of its own.
  const std::vector<std::string> types = {"", "threw", "threw", "timeout", "rejected", "", ""};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].type, types[i]) << cases[i].name;
  }

  std::string errors;
  // Standard error is taken apart here, since the output has to be a pure TAP stream.
  const auto tap = mavrel({"test", app().string(), "--tap"}, &errors);
  EXPECT_EQ(tap.exitCode, 1) << tap.output << errors;
  // The plan 1..7 stands before the first result, so a reader can tell when a stream ends too
  // early.
  EXPECT_TRUE(tap.output.starts_with("TAP version 13\n1..7\nok 1 - adds\n")) << tap.output;
  EXPECT_TRUE(has(tap.output,
                  "\nnot ok 2 - compares \"quotes\" <tags> & more\\nover two lines "
                  "\\x01 \\# not TAP\n"))
      << tap.output;
  // The details form a YAML block, indented by two spaces and enclosed by --- and three dots. The
  // 200 ms are the limit the test set for itself.
  EXPECT_TRUE(has(tap.output,
                  "\nnot ok 4 - waits forever\n  ---\n  message: \"timed out after "
                  "200 ms\"\n  kind: \"timeout\"\n  ...\n"))
      << tap.output;
  EXPECT_TRUE(has(tap.output, "\nok 7 - reads its own file\n")) << tap.output;
  // Page and host lines stay out of the TAP stream.
  EXPECT_FALSE(has(tap.output, "Finished load of")) << tap.output;
  // The host's lines must still be printed, only on the other stream.
  EXPECT_TRUE(has(errors, "Finished load of")) << errors;
}

TEST_F(HeadlessPrograms, a_test_page_that_misbehaves_fails_with_its_reason) {
  // `reason` is text that must appear in the output; `label` only names the case when a check
  // fails.
  struct Case {
    const char* label;
    std::string page;
    std::string reason;
  };
  // With empty `tests` the page loads the library and registers nothing, which is one of the
  // cases.
  const auto page = [](std::string_view tests) {
    return "<script src=\"mavrel.js\"></script><script>var t = mavrel.require('mavrel/test');" +
           std::string(tests) + "</script>";
  };
  // When the page breaks off, the failure goes to the test that was running: "closes" is named
  // although "a" came before it. The last page logs lines that begin like test events, among them
  // an early "done", wrongly typed values and broken JSON; none of them may end the run or replace
  // the real failure, "as meant".
  const std::vector<Case> cases = {
      {"closes its window",
       page("t.test('a', function () {}); t.test('closes', function () { window.close(); "
            "return new Promise(function () {}); });"),
       "FAIL closes: the test page closed its window before its tests finished\n"},
      {"navigates away",
       page("t.test('leaves', function () { location.href = 'data.json'; "
            "return new Promise(function () {}); });"),
       "FAIL leaves: the test page navigated away, or was loaded again, before its tests "
       "finished\n"},
      {"loops forever",
       page("t.test('a', function () {}); t.test('spins', function () { for (;;) {} });"
            "t.test('after', function () {});"),
       "FAIL spins: not finished when the run reached its time limit of 20 s (--timeout)\n"},
      {"registers nothing", page(""), "FAIL test page: the test page registered no tests\n"},
      {"writes lines that look like reports",
       page("console.log('mavrel-test {\"event\":\"done\"}');"
            "t.test('fails', function () {"
            "  console.log('mavrel-test "
            "{\"event\":\"result\",\"name\":5,\"ok\":\"y\",\"ms\":\"x\"}');"
            "  console.log('mavrel-test [1, 2]'); console.log('mavrel-test {');"
            "  console.log('mavrel-test {\"event\":\"done\"}');"
            "  throw new Error('as meant'); });"),
       "FAIL fails: Error: as meant\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each turn overwrites www/test.html, so the cases can share one app folder.
    writeApp(c.page);
    // Long enough for a loaded machine to start the page; only the looping page waits it out.
    const auto run = mavrel({"test", app().string(), "--timeout", "20"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(has(run.output, c.reason)) << run.output;
    // The summary line has to appear even when the page is gone or stuck.
    EXPECT_TRUE(has(run.output, " failed\n")) << run.output;
  }
  // A number stands where a timeline's list belongs. The run must stop with exit code 2, apart
  // from the 1 of failed tests, and without a summary, as no test ran.
  dir.write("broken.json", R"({"battery": {"timeline": 5}})");
  const auto broken =
      mavrel({"test", app().string(), "--devices", (dir.path() / "broken.json").string()});
  EXPECT_EQ(broken.exitCode, 2) << broken.output;
  EXPECT_FALSE(has(broken.output, "passed")) << broken.output;
  // Without its page the run fails with 1 like a failed test, reported under the name "test page".
  fs::remove(app() / "www/test.html");
  const auto missing = mavrel({"test", app().string()});
  EXPECT_EQ(missing.exitCode, 1) << missing.output;
  EXPECT_TRUE(has(missing.output, "FAIL test page: there is no test page www/test.html"))
      << missing.output;
}

// A test answers its own screens: the answer it leaves is dropped instead of reaching the next
// test's screen. The devices file's timeline starts with "deviceready", however long the engine
// took to start, so a watch started then hears every entry.
TEST_F(HeadlessPrograms, tests_answer_their_own_screens_and_timelines_start_at_deviceready) {
  // The first test leaves two answers and opens one dialog: button 2 is used and the contactPicker
  // answer remains. The second test leaves none, so its dialog must get button 3 from the devices
  // file. The third polls until three positions have come; a location error would be pushed into
  // the same list and break the comparison with [1, 2, 3].
  writeApp(R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<script src="mavrel.js"></script><script src="mavrel-dialogs.js"></script>
<script src="mavrel-geolocation.js"></script>
<script>
var t = mavrel.require('mavrel/test');
var latitudes = [];
document.addEventListener('deviceready', function () {
  mavrel.require('mavrel/geolocation').watchPosition(function (position) {
    latitudes.push(position.coords.latitude);
  }, function (error) { latitudes.push(error.message); });
});
function confirm(title) {
  return new Promise(function (resolve) {
    mavrel.require('mavrel/notification').confirm(title, resolve, title, ['A', 'B', 'C']);
  });
}
t.test('leaves one of its answers', function () {
  t.answers([{screen: 'dialog', button: 2}, {screen: 'contactPicker', pick: 0}]);
  return confirm('first').then(function (button) { t.assertEqual(button, 2); });
});
t.test('gets the run\'s answer', function () {
  return confirm('second').then(function (button) { t.assertEqual(button, 3); });
});
t.test('hears the whole timeline', function () {
  return new Promise(function (resolve) {
    (function poll() { latitudes.length >= 3 ? resolve() : setTimeout(poll, 50); })();
  }).then(function () { t.assertEqual(latitudes, [1, 2, 3]); });
});
</script></body></html>)");
  // Must follow writeApp(), which would put kConfig back.
  dir.write("app/config.xml", R"(<widget id="org.example.e2e">
  <feature name="Console"><param name="ios-package" value="MVLLogger"/></feature>
  <feature name="Notification"><param name="ios-package" value="MVLNotification"/></feature>
  <feature name="Geolocation"><param name="ios-package" value="MVLLocation"/></feature>
</widget>)");
  // Written again to add the text with which an app declares why it uses the location.
  dir.write("app/Info.plist", R"(<?xml version="1.0"?><plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>org.example.e2e</string>
<key>NSLocationWhenInUseUsageDescription</key><string>Tests.</string></dict></plist>)");
  // writeApp() copies only mavrel.js, so the other scripts the page loads are added here.
  for (const std::string_view module : {"mavrel-dialogs.js", "mavrel-geolocation.js"}) {
    fs::copy_file(fs::path(MAVREL_PAGE_LIBRARY_DIR) / module, app() / "www" / module);
  }
  // The entry at 0 is the one a watch would miss if the timeline began before "deviceready".
  const auto devices = dir.write("devices.json", R"({
    "position": {"authorization": "granted", "timeline": [
      {"at": 0, "latitude": 1, "longitude": 0}, {"at": 500, "latitude": 2, "longitude": 0},
      {"at": 1000, "latitude": 3, "longitude": 0}]},
    "answers": [{"screen": "dialog", "button": 3}]})");
  const auto run = mavrel({"test", app().string(), "--devices", devices.string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The line on unused answers lists the contactPicker entry alone, which shows that the dialog's
  // answer was taken.
  for (const std::string_view line :
       {"PASS leaves one of its answers (",
        R"([device] answers left unused by test "leaves one of its answers": )"
        R"([{"screen":"contactPicker","pick":0}])",
        "PASS gets the run's answer (", "PASS hears the whole timeline (",
        "\n3 passed, 0 failed\n"}) {
    EXPECT_TRUE(has(run.output, line)) << line << "\n" << run.output;
  }
}

// The picture of a run shows the screens of its start as a person sees them before answering:
// the in-app browser with its page, and the alert over it; the run then goes on.
TEST_F(HeadlessPrograms, the_picture_shows_the_start_unanswered_then_the_run_goes_on) {
  // Only the alert's callback closes the browser and the window, so the run cannot end by itself
  // before the alert has been answered.
  writeApp(R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<script src="mavrel.js"></script><script src="mavrel-dialogs.js"></script>
<script src="mavrel-inappbrowser.js"></script>
<script>
document.addEventListener('deviceready', function () {
  var browser = mavrel.require('mavrel/inappbrowser').open('red.html', '_blank', '');
  browser.addEventListener('loadstop', function () { console.log('browser loaded'); });
  mavrel.require('mavrel/notification').alert('Over the browser', function (button) {
    console.log('alert closed with ' + button);
    browser.close();
    window.close();
  }, 'Picture', 'OK');
});
</script></body></html>)",
           "index.html");
  dir.write("app/config.xml", R"(<widget id="org.example.e2e">
  <feature name="Console"><param name="ios-package" value="MVLLogger"/></feature>
  <feature name="Notification"><param name="ios-package" value="MVLNotification"/></feature>
  <feature name="InAppBrowser"><param name="ios-package" value="MVLInAppBrowser"/></feature>
</widget>)");
  // One flat colour lets a single pixel tell whether the browser's page is in the picture.
  dir.write("app/www/red.html", R"(<body style="background: #ff0000"></body>)");
  for (const std::string_view module : {"mavrel-dialogs.js", "mavrel-inappbrowser.js"}) {
    fs::copy_file(fs::path(MAVREL_PAGE_LIBRARY_DIR) / module, app() / "www" / module);
  }
  // The alert's answer is available from the start, so nothing but the program's own order keeps
  // the alert open until the picture is saved.
  const auto devices =
      dir.write("devices.json", R"({"answers": [{"screen": "dialog", "button": 1}]})");
  const auto picture = dir.path() / "picture.png";
  // --keep-running lets the run go on after the picture until the page closes its window, which
  // the last two expected lines depend on.
  const auto run = mavrel({"run", "--headless", "--screenshot", picture.string(), "--keep-running",
                           "--timeout", "60", "--devices", devices.string(), app().string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::size_t previous = 0;
  for (const std::string_view line :
       {"[device] dialog shown: alert", "[page] browser loaded", "mavrel: saved a picture",
        "[device] dialog answered: button 1", "[page] alert closed with 1"}) {
    const auto at = run.output.find(line);
    // Stops the test at a missing line, because npos is the largest size and would pass the order
    // check below.
    ASSERT_NE(at, std::string::npos) << line << " missing:\n" << run.output;
    // Each line's first occurrence must not come before that of the line above it, so the picture
    // has to be saved after the browser loaded and before the dialog is answered.
    EXPECT_GE(at, previous) << line << " out of order:\n" << run.output;
    previous = at;
  }
  const auto png = read(picture);
  const auto shown = mavrel::decodePicture(
      std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(shown) << shown.error();
  // The browser's page, below the top of the app's page, darkened by the alert's backdrop.
  const auto size = shown->rasterSize();
  const std::uint32_t pixel = shown->pixelAt(10, size.height * 3 / 4);
  // Red sits in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. A backdrop of half strength
  // over ff0000 would leave red near 127, above the bound, with the others near 0. A white or grey
  // page would fail on green and blue.
  EXPECT_GT((pixel >> 16) & 0xff, 100u) << std::hex << pixel;
  EXPECT_LT((pixel >> 8) & 0xff, 40u) << std::hex << pixel;
  EXPECT_LT(pixel & 0xff, 40u) << std::hex << pixel;
}

// What the page cannot see is written in the same lines as the JavaScriptCore engine writes them:
// URLs handed to other applications, by the in-app browser and by the page's own navigation.
// "_self" leaves the app's view to the app's pages and the web pages the whitelist admits.
TEST_F(HeadlessPrograms, hand_overs_are_reported_and_self_keeps_other_documents_out_of_the_app) {
  // The page on this server closes its window as soon as it loads. In the app's view that ends the
  // run, so the exit code also tells where the page was opened.
  mavrel::testing::TransferServer site;
  site.route("/page.html", [](SoupServerMessage* message) {
    const std::string_view page = "<script>window.close();</script>";
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, page.data(),
                                     page.size());
  });
  const auto origin = site.url("");
  // Lies beside the app folder, not in it, so its file URL is none of the app's pages.
  const auto outside = dir.write("outside.html", "<body>outside</body>");
  // If this script reached the app's plugins, a dialog would be reported, which the end of the
  // test rules out.
  const std::string_view alert =
      "<script>mavrel.require('mavrel/notification').alert('pwned')</script>";
  // Base64 has no quotes, spaces or angle brackets, so the URL can be pasted into a quoted
  // JavaScript string.
  g_autofree char* attack =
      g_base64_encode(reinterpret_cast<const guchar*>(alert.data()), alert.size());
  const std::string data = std::string("data:text/html;base64,") + attack;
  // Wraps a script so that it runs at "deviceready" with the in-app browser's module in `iab`.
  const auto withModules = [](std::string_view script) {
    return "<!DOCTYPE html><html><body><script src=\"mavrel.js\"></script>"
           "<script src=\"mavrel-inappbrowser.js\"></script><script>"
           "document.addEventListener('deviceready', function () {"
           "var iab = mavrel.require('mavrel/inappbrowser');" +
           std::string(script) + "});</script></body></html>";
  };
  // The data and file URLs must leave the app's view for the in-app browser, and mailto and sms
  // must go to other applications. The page then fetches handed.txt every 100 ms and opens
  // second.html only once it exists, because a new navigation started at once could replace the
  // sms one before the host has dealt with it.
  writeApp(withModules("iab.open('" + data +
                       "', '_self');"
                       "iab.open('file://" +
                       outside.string() +
                       "', '_self');"
                       "iab.open('mailto:ada@example.org', '_system');"
                       "location.href = 'sms:+15550100';"
                       "(function wait() {"
                       "  fetch('handed.txt').then(function (r) {"
                       "    if (!r.ok) throw r.status;"
                       "    iab.open('second.html', '_self');"
                       "  }).catch(function () { setTimeout(wait, 100); });"
                       "})();"),
           "index.html");
  // Reached through "_self" as a page of the app, it then asks for the web page in the same view.
  dir.write("app/www/second.html", withModules("iab.open('" + origin + "/page.html', '_self');"));
  fs::copy_file(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-inappbrowser.js",
                app() / "www/mavrel-inappbrowser.js");
  // The access entry admits just the test server's origin, so page.html counts as a web page the
  // app may show.
  dir.write("app/config.xml", R"(<widget id="org.example.e2e">
  <feature name="Console"><param name="ios-package" value="MVLLogger"/></feature>
  <feature name="Notification"><param name="ios-package" value="MVLNotification"/></feature>
  <feature name="InAppBrowser"><param name="ios-package" value="MVLInAppBrowser"/></feature>
  <access origin=")" + origin + R"(" />
</widget>)");
  const auto devices = dir.write("devices.json", "{}");
  // handed.txt is written when the sms line appears in the output, which releases the first page's
  // wait.
  const auto run = mavrelSignalling(
      {"run", "--headless", "--timeout", "60", "--devices", devices.string(), app().string()},
      "[device] handed to another application: sms:+15550100", "handed.txt");
  // The exit code is 0 only if the whole chain ran up to page.html; a page stuck in its wait would
  // run into the time limit.
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Each hand-over is printed twice, once as the opening and once as the device's report. The line
  // break at the end makes sure that nothing follows the address.
  for (const std::string& line : std::vector<std::string>{
           "Opening externally: mailto:ada@example.org\n",
           "[device] handed to another application: mailto:ada@example.org\n",
           "Opening externally: sms:+15550100\n",
           "[device] handed to another application: sms:+15550100\n",
           "mavrel: InAppBrowser opens " + data + " in the in-app browser, not in the app's view: ",
           "mavrel: InAppBrowser opens file://" + outside.string() + " in the in-app browser",
           "[device] browser shown\n"}) {
    EXPECT_TRUE(has(run.output, line)) << line << " missing:\n" << run.output;
  }
  EXPECT_FALSE(has(run.output, "[device] dialog shown")) << run.output;
  EXPECT_FALSE(has(run.output, "mavrel: cannot open")) << run.output;
  // The app's second page, then the web page, opened in the app's view: the web page closed the
  // app's window, which no page of the in-app browser can.
  EXPECT_EQ(site.requestsTo("/page.html").size(), 1u);
}

}  // namespace
