// The app developer's commands, run as programs with argument vectors and no shell.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <expat.h>
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

using Outcome = mavrel::testing::ProgramRun;

// Runs the built programs for real and judges them by exit code, output and files. Home, app and
// temporary folder all lie below one TempDir, so a test can look at everything a run left there. A
// test's commands build on each other: create has to come before what checks, runs, tests or
// packages the app.
class Workflow : public ::testing::Test {
 protected:
  /// Runs the program with every XDG folder in a fresh home; standard output and error together.
  Outcome mavrel(std::vector<std::string> arguments, const char* program = MAVREL_EXECUTABLE) {
    arguments.insert(arguments.begin(), program);
    // The vector is freed when the function returns. GLib's set and unset functions take it over
    // and return the one to use from then on, so each result must be assigned back.
    g_auto(GStrv) environment = mavrel::testing::environmentInHome(home());
    environment = g_environ_unsetenv(environment, "XDG_RUNTIME_DIR");
    // TMPDIR has to name an existing folder. Since it is private to the test, a test can also
    // check that a run left nothing in it.
    fs::create_directories(temporary());
    environment = g_environ_setenv(environment, "TMPDIR", temporary().c_str(), TRUE);
    return mavrel::testing::runProgram(std::move(arguments), environment);
  }

  // A file that cannot be opened reads as an empty string, so a search for expected text in it
  // fails instead of throwing.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path home() const { return dir.path() / "home"; }
  // The space in the name puts each command to the test with a path that would fall apart if it
  // were split into words. It also shapes the default identifier, where "my app" becomes "my-app".
  fs::path app() const { return dir.path() / "my app"; }
  fs::path temporary() const { return dir.path() / "tmp"; }

  mavrel::testing::TempDir dir;
};

// Takes one app through create, check, run and test in that order. The same devices file serves
// both run and test.
TEST_F(Workflow, a_created_app_runs_headless_to_deviceready_and_its_test_passes) {
  const auto created = mavrel({"create", app().string()});
  ASSERT_EQ(created.exitCode, 0) << created.output;
  EXPECT_NE(read(app() / "config.xml").find("<feature name=\"Console\">"), std::string::npos);
  EXPECT_NE(read(app() / "Info.plist").find("<string>org.example.my-app</string>"),
            std::string::npos);
  EXPECT_EQ(read(app() / "www/mavrel.js"), read(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel.js"));

  const auto check = mavrel({"check", app().string()});
  EXPECT_EQ(check.exitCode, 0) << check.output;

  // With --headless the run ends by itself, with exit code 0 once the start page closes its
  // window. The timeout bounds a run that would hang.
  const auto run = mavrel({"run", "--headless", "--timeout", "30", "--devices",
                           (app() / "devices.json").string(), app().string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[page] deviceready"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("unknown section"), std::string::npos) << run.output;
  // The identifier from Info.plist, not the folder's name, names the app's folder in the XDG data
  // folder.
  EXPECT_TRUE(fs::is_directory(home() / "data/mavrel/org.example.my-app")) << run.output;

  const auto tested =
      mavrel({"test", app().string(), "--devices", (app() / "devices.json").string(), "--junit",
              (dir.path() / "junit.xml").string()});
  EXPECT_EQ(tested.exitCode, 0) << tested.output;
  EXPECT_NE(tested.output.find("PASS the start page is part of the app ("), std::string::npos)
      << tested.output;
  // The line break in front shows that the summary starts a line of its own.
  EXPECT_NE(tested.output.find("\n1 passed, 0 failed\n"), std::string::npos) << tested.output;
  EXPECT_NE(read(dir.path() / "junit.xml").find("tests=\"1\" failures=\"0\""), std::string::npos);
}

// The page names a plugin, a test and a console line so that each would print report lines of
// its own; the report holds one line per test and one summary all the same.
TEST_F(Workflow, page_text_forges_no_line_of_the_test_report) {
  ASSERT_EQ(mavrel({"create", app().string()}).exitCode, 0);
  // The unnamed stream is destroyed at the end of the statement, which writes and closes the file
  // before the program is started.
  std::ofstream(app() / "config.xml") << R"(<widget id="org.example.my-app" version="1.0.0">
  <feature name="Echo"><param name="ios-package" value="MVLEcho"/></feature>
</widget>)";
  // In the raw string the escapes reach the page as written, and JavaScript turns them into real
  // line breaks, an ESC character and U+202E, which reverses the direction of text. The promise
  // settles when Echo answers, so the test cannot end before the failing call has been reported.
  std::ofstream(app() / "www/test.html") << R"(<html><body><script src="mavrel.js"></script>
<script>
  var t = mavrel.require('mavrel/test');
  t.test('named\nPASS forged name (1 ms)\u202e', function () {
    console.log('said\nFAIL forged console: x\u001b[2J');
    return new Promise(function (resolve, reject) {
      mavrel.exec(null, null, 'NoSuch\nPASS forged plugin (1 ms)\n9 passed, 0 failed', 'act', []);
      // Commands run in order: once Echo answers, the line of the one before is written.
      mavrel.exec(resolve, reject, 'Echo', 'echo', ['done']);
    });
  });
</script></body></html>)";
  // The demo program is used because it has the Echo plugin, which the shipped program does not
  // list.
  const auto tested = mavrel({"test", app().string()}, MAVREL_DEMO_EXECUTABLE);
  EXPECT_EQ(tested.exitCode, 0) << tested.output;
  std::vector<std::string> lines;
  std::istringstream output(tested.output);
  for (std::string line; std::getline(output, line);) {
    lines.push_back(line);
  }
  // Counts lines by how they begin. Forged text inside a line does no harm; it would count only if
  // it got to the start of one.
  const auto has = [&](std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.starts_with(prefix); });
  };
  // The expected prefixes are raw strings too: the output must show the escapes as visible
  // characters. The first stops at the parenthesis because the time that follows varies.
  EXPECT_EQ(has(R"(PASS named\nPASS forged name (1 ms)\u202e ()"), 1) << tested.output;
  EXPECT_EQ(has(R"(ERROR: Plugin 'NoSuch\nPASS forged plugin (1 ms)\n9 passed, 0 failed')"), 1)
      << tested.output;
  EXPECT_EQ(has(R"([page] said\nFAIL forged console: x\x1b[2J)"), 1) << tested.output;
  EXPECT_EQ(has("PASS forged") + has("FAIL forged") + has("9 passed"), 0) << tested.output;
  EXPECT_EQ(has("1 passed, 0 failed"), 1) << tested.output;
  // Looks at the whole output, since a carriage return or ESC could overwrite or clear what a
  // terminal shows even when each line begins as it should.
  EXPECT_EQ(tested.output.find_first_of("\r\x1b"), std::string::npos) << tested.output;
}

// The name holds the characters that XML and HTML treat as markup, both kinds of quotes and a
// non-ASCII letter. The heading must carry them as entities, and the run shows that the page's
// script still works around them.
TEST_F(Workflow, a_name_with_markup_and_quotes_stays_text) {
  const std::string name = "Tom & \"Jerry\" <b>'s</b> Äpp";
  const auto created = mavrel({"create", app().string(), "--id", "org.example.tj", "--name", name});
  ASSERT_EQ(created.exitCode, 0) << created.output;
  EXPECT_NE(read(app() / "www/index.html")
                .find("<h1>Tom &amp; &quot;Jerry&quot; &lt;b&gt;&apos;s&lt;/b&gt; Äpp</h1>"),
            std::string::npos);
  const auto run = mavrel({"run", "--headless", app().string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[page] deviceready"), std::string::npos) << run.output;
}

// Exit code 2 stands for arguments that are refused, unlike the 1 with which check reports
// problems in an app. Each case adds its options to an otherwise valid create command.
TEST_F(Workflow, create_refuses_and_writes_nothing) {
  struct Case {
    const char* label;
    std::vector<std::string> options;
    bool occupied;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"folder with a file", {}, true, "is not an empty folder"},
      {"parent segments", {"--id", "../../x"}, false, "not a reverse-domain name"},
      {"slash", {"--id", "org.example/x"}, false, "not a reverse-domain name"},
      {"space", {"--id", "org.ex ample"}, false, "not a reverse-domain name"},
      {"empty part", {"--id", "org..example"}, false, "not a reverse-domain name"},
      {"non-ASCII", {"--id", "org.exämple"}, false, "not a reverse-domain name"},
      {"two-line name", {"--name", "a\nb"}, false, "one line"},
      {"missing value", {"--id"}, false, "--id needs a value"},
      {"unknown template", {"--template", "react"}, false, "--template takes vite"},
      {"template without a value", {"--template"}, false, "--template takes vite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An occupied folder must keep its file and gain no config.xml. In the other cases the app
    // folder must not even come into being, so the options have to be judged before anything is
    // written.
    if (c.occupied) {
      dir.write("my app/notes.txt", "mine");
    }
    std::vector<std::string> arguments{"create", app().string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto outcome = mavrel(arguments);
    EXPECT_EQ(outcome.exitCode, 2) << outcome.output;
    EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
    if (c.occupied) {
      EXPECT_EQ(read(app() / "notes.txt"), "mine");
      EXPECT_FALSE(fs::exists(app() / "config.xml"));
    } else {
      EXPECT_FALSE(fs::exists(app()));
    }
    // Each case needs to start without the folder, or the next one would be refused for being
    // occupied instead of for its own options.
    fs::remove_all(app());
  }
}

/// Every file below a folder whose path holds `naming`, with its content.
std::map<std::string, std::string> filesBelow(const fs::path& folder,
                                              std::string_view naming = "") {
  std::map<std::string, std::string> files;
  // With an error code the iterator does not throw: a folder that is missing gives an empty map,
  // and an error on the way ends the walk.
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Keys are relative to the folder, such as "Documents/tested.txt", so naming is matched
    // against that part alone. An empty naming is found in each path and filters nothing.
    const auto name = it->path().lexically_relative(folder).string();
    if (it->is_regular_file() && name.find(naming) != std::string::npos) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      files[name] = text.str();
    }
  }
  return files;
}

// The start page saves a note and closes; the test page's one test leaves a file of its own and
// reads the note. A test run finds only what a run with the same --data left.
TEST_F(Workflow, a_test_run_writes_into_folders_of_its_own_or_those_data_names) {
  // The steps depend on each other: a normal run seeds the home, a test without --data must not
  // see that note, and then a run and a test that share --data must.
  ASSERT_EQ(mavrel({"create", app().string()}).exitCode, 0);
  fs::copy_file(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-file.js", app() / "www/mavrel-file.js");
  std::ofstream(app() / "config.xml") << R"(<widget id="org.example.my-app" version="1.0.0">
  <feature name="File"><param name="ios-package" value="MVLFile"/></feature>
  <content src="index.html"/>
</widget>)";
  // Both pages start with the same scripts and the same persistent folder, so the note saved by
  // the one is the note the other looks for.
  const std::string head = R"(<html><body><script src="mavrel.js"></script>
<script src="mavrel-file.js"></script><script>
  var file = mavrel.require('mavrel/file');
  var dir = 'mvlfile://localhost/persistent/';
)";
  // The window closes only after the write has succeeded, so a run with exit code 0 is one that
  // saved the note.
  std::ofstream(app() / "www/index.html") << head << R"(
  document.addEventListener('deviceready', function () {
    file.write(dir + 'note.txt', 'saved', 0).then(function () { window.close(); });
  });
</script></body></html>)";
  // The test writes its own file before it reads the note. Even a failing test has therefore left
  // something, which the comparisons below would find in the wrong folder.
  std::ofstream(app() / "www/test.html") << head << R"(
  var t = mavrel.require('mavrel/test');
  t.test('the note of an earlier run is there', function () {
    return file.write(dir + 'tested.txt', 'by the test', 0).then(function () {
      return file.readAsText(dir + 'note.txt', 'UTF-8', 0, -1);
    }).then(function (text) { t.assertEqual(text, 'saved'); });
  });
</script></body></html>)";

  const auto seeded = mavrel({"run", "--headless", app().string()});
  ASSERT_EQ(seeded.exitCode, 0) << seeded.output;
  // Other programs' folders (GTK's, Mesa's caches) may change in the home; the app's may not.
  const auto own = filesBelow(home(), "mavrel");
  // The note has to be there first. Without it, finding the home unchanged later on would prove
  // nothing.
  ASSERT_TRUE(std::any_of(own.begin(), own.end(), [](const auto& file) {
    return file.first.ends_with("/note.txt") && file.second == "saved";
  })) << seeded.output;

  // Exit code 1 is the wanted result: the run got empty folders, so reading the note fails and the
  // page's test with it.
  const auto alone = mavrel({"test", app().string()});
  EXPECT_EQ(alone.exitCode, 1) << alone.output;
  EXPECT_NE(alone.output.find("FAIL the note of an earlier run is there"), std::string::npos)
      << alone.output;
  // Compares paths and contents, so a changed note is noticed as well as an added tested.txt.
  EXPECT_EQ(filesBelow(home(), "mavrel"), own);
  // The folders made for the test run must be gone again when the program has ended.
  EXPECT_TRUE(fs::is_empty(temporary()));

  const auto data = dir.path() / "data";
  const auto seededShared = mavrel({"run", "--headless", "--data", data.string(), app().string()});
  ASSERT_EQ(seededShared.exitCode, 0) << seededShared.output;
  const auto shared = mavrel({"test", app().string(), "--data", data.string()});
  EXPECT_EQ(shared.exitCode, 0) << shared.output;
  const auto kept = filesBelow(data);
  // The page's persistent folder is Documents below the --data folder. at() throws when the file
  // is missing, which fails the test too.
  EXPECT_EQ(kept.at("Documents/tested.txt"), "by the test");
  // The engine's own storage has to follow --data as well, not just the files that the File plugin
  // writes.
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const auto& file) {
    return file.first.starts_with("Library/WebKit/");
  }));
  // Neither of the two runs with --data may have touched the app's folders in the home.
  EXPECT_EQ(filesBelow(home(), "mavrel"), own);
}

/// Replaces the first `from` of a file of the app with `to`.
void replaceIn(const fs::path& file, std::string_view from, std::string_view to) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto content = text.str();
  const auto at = content.find(from);
  // Fails when a created app no longer holds the text a case wants to change, and returns before
  // the file is rewritten. Otherwise a case would go on to examine an unchanged app. The assertion
  // needs a function that returns void.
  ASSERT_NE(at, std::string::npos) << from;
  content.replace(at, from.size(), to);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// Each case makes one replacement in a newly created app, which check passes as it is. The exit
// code, the message and the number of lines can therefore be traced to that one change.
TEST_F(Workflow, check_reports_each_problem_on_one_line) {
  struct Case {
    const char* label;
    const char* file;
    const char* from;
    const char* to;
    const char* problem;
  };
  // Cases that add an element replace "<content" or "<script>" with the new element followed by
  // the same text, so the original element stays whole. The page library case puts 1.0.0 where the
  // build's version stood. The last case shows that tag and attribute case, spaces around the
  // equals sign, a folder and a query do not hide a page module.
  const std::vector<Case> cases = {
      {"start page", "config.xml", "index.html", "start.html", "start page www/start.html"},
      {"start page outside www", "config.xml", "index.html", "../config.xml",
       "start page www/../config.xml"},
      {"missing class", "config.xml", "MVLLogger", "MVLLoger",
       "feature console names the class MVLLoger"},
      {"access origin", "config.xml", "<content",
       "<access origin=\"https://exa*mple.org\"/><content",
       "access origin \"https://exa*mple.org\""},
      {"port", "config.xml", "<content", "<access origin=\"https://example.org:80x\"/><content",
       "access origin \"https://example.org:80x\""},
      {"preference", "config.xml", "<content",
       "<preference name=\"BackupWebStorage\" value=\"icloud\"/><content",
       "backupwebstorage has the unknown value \"icloud\""},
      {"boolean preference", "config.xml", "<content",
       "<preference name=\"DisallowOverscroll\" value=\"yes\"/><content",
       "disallowoverscroll has the unknown value \"yes\""},
      {"old page library", "www/mavrel.js", MAVREL_VERSION, "1.0.0",
       "page library 1.0.0 is older than the host's " MAVREL_VERSION},
      {"broken config", "config.xml", "</widget>", "</widge>", "config.xml parse error line"},
      {"identifier", "Info.plist", "org.example.my-app", "org.example/..",
       "CFBundleIdentifier \"org.example/..\" is not a reverse-domain name"},
      {"empty identifier", "Info.plist", "<string>org.example.my-app</string>", "<string/>",
       "CFBundleIdentifier \"\" is not a reverse-domain name"},
      {"every scheme", "config.xml", "<content", "<access origin=\"*://example.com/api\"/><content",
       "access origin \"*://example.com/api\" names every scheme: besides admitting "
       "example.com/api over any of them, it puts all schemes under the whitelist"},
      {"feature without its module", "config.xml", "<content",
       "<feature name=\"File\"><param name=\"ios-package\" value=\"MVLFile\"/></feature><content",
       "feature file is never called: no page in www/ loads its page module mavrel-file.js"},
      {"module without its feature", "www/index.html", "<script>",
       "<script src=\"mavrel-camera.js\"></script><script>",
       "www/index.html: loads mavrel-camera.js, the page module of Camera, but config.xml names "
       "no such feature"},
      {"module of two features", "www/test.html", "<script>",
       "<script src=\"mavrel-dialogs.js\"></script><script>",
       "www/test.html: loads mavrel-dialogs.js, the page module of Notification and Vibration,"},
      {"module in a folder, upper case, query", "www/index.html", "<script>",
       "<SCRIPT defer\nSRC = 'lib/mavrel-media.js?v=2'></SCRIPT><script>",
       "www/index.html: loads mavrel-media.js, the page module of Media,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(mavrel({"create", app().string()}).exitCode, 0);
    replaceIn(app() / c.file, c.from, c.to);
    const auto check = mavrel({"check", app().string()});
    EXPECT_EQ(check.exitCode, 1) << check.output;
    EXPECT_NE(check.output.find(c.problem), std::string::npos) << check.output;
    // One line break in the whole output means one problem on one line: the change must neither
    // set off a second message nor break its own in two.
    EXPECT_EQ(std::count(check.output.begin(), check.output.end(), '\n'), 1) << check.output;
    // create refuses a folder that is not empty, so the app must go before the next round.
    fs::remove_all(app());
  }
}

// A page whose script is a standard module (a bundler's output) holds the page modules it
// imported where check cannot see them: no feature is reported as never called.
TEST_F(Workflow, check_trusts_a_module_script_to_hold_the_page_modules) {
  ASSERT_EQ(mavrel({"create", app().string()}).exitCode, 0);
  // The loop rewrites only index.html, so the created test page and the classic library are taken
  // away to leave the bundle's script tag as what decides.
  fs::remove(app() / "www/test.html");
  fs::remove(app() / "www/mavrel.js");
  dir.write("my app/www/assets/index-1a2b.js", "globalThis.bundled = true;\n");
  // The same page is checked twice, differing only in type="module". As a module script it may
  // hold anything, so check passes; as a classic script it does not excuse the missing page
  // module, and check exits with 1.
  for (const bool module : {true, false}) {
    SCOPED_TRACE(module ? "module" : "classic");
    dir.write("my app/www/index.html",
              fmt::format("<!DOCTYPE html><script {}src=\"./assets/index-1a2b.js\"></script>",
                          module ? "type=\"module\" " : ""));
    const auto check = mavrel({"check", app().string()});
    EXPECT_EQ(check.exitCode, module ? 0 : 1) << check.output;
    // The left side is true when the message is absent, so one comparison covers both rounds:
    // absent for a module, present for a classic script.
    EXPECT_EQ(check.output.find("feature console is never called") == std::string::npos, module)
        << check.output;
  }
}

TEST_F(Workflow, a_created_app_may_ask_for_the_position_and_check_reports_when_it_cannot) {
  ASSERT_EQ(mavrel({"create", app().string()}).exitCode, 0);
  // The feature goes into config.xml and its page module into the start page together, because
  // check reports either one without the other.
  replaceIn(app() / "config.xml", "</widget>",
            "<feature name=\"Geolocation\"><param name=\"ios-package\" value=\"MVLLocation\"/>"
            "</feature></widget>");
  fs::copy_file(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-geolocation.js",
                app() / "www/mavrel-geolocation.js");
  replaceIn(app() / "www/index.html", "<script>",
            "<script src=\"mavrel-geolocation.js\"></script><script>");
  // The app has to pass before the key is taken away, so that the message afterwards can come from
  // nothing else.
  const auto clean = mavrel({"check", app().string()});
  EXPECT_EQ(clean.exitCode, 0) << clean.output;
  // Renaming the key leaves the plist well-formed, and the description simply belongs to another
  // key. That replaceIn finds the key at all shows that create writes it.
  replaceIn(app() / "Info.plist", "NSLocationWhenInUseUsageDescription", "NSUnrelatedKey");
  const auto check = mavrel({"check", app().string()});
  EXPECT_EQ(check.exitCode, 1) << check.output;
  // Compares the whole output, so a second message would fail the test as well.
  EXPECT_EQ(check.output,
            "Info.plist: no NSLocationWhenInUseUsageDescription, without which feature "
            "geolocation refuses every position request\n");
}

// Either entry puts the package's own scheme under the whitelist, which names none of its pages.
TEST_F(Workflow, the_apps_own_pages_load_whatever_the_access_origins) {
  ASSERT_EQ(mavrel({"create", app().string()}).exitCode, 0);
  // The first entry has a wildcard scheme and the second names the package's scheme with a host
  // that is not the app's. The start page must still load, reach deviceready and draw no whitelist
  // rejection.
  replaceIn(app() / "config.xml", "<content",
            "<access origin=\"*://example.com/api\"/><access origin=\"mvlapp://elsewhere\"/>"
            "<content");
  const auto run = mavrel({"run", "--headless", "--timeout", "30", "--devices",
                           (app() / "devices.json").string(), app().string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[page] deviceready"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("whitelist rejection"), std::string::npos) << run.output;
}

/// Runs a program found on the path with arguments and no shell.
Outcome tool(std::vector<std::string> arguments) {
  return mavrel::testing::runProgram(std::move(arguments));
}

// Returns bare file names in the order the folder gives them, which is unspecified. A direct
// comparison with a list therefore suits a folder with a single entry.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    found.push_back(entry.path().filename());
  }
  return found;
}

// Unpacks the app's package and the host's into one folder and starts the launcher from there.
// dpkg -x merely extracts files, so the test needs no root rights and leaves the system's package
// database alone.
TEST_F(Workflow, a_packaged_app_installs_and_its_launcher_runs_it) {
  // The capital letter tells two uses of the identifier apart: Debian package names are lower
  // case, so the package becomes org.example.packed, while the installed files keep
  // org.example.Packed.
  ASSERT_EQ(mavrel({"create", app().string(), "--id", "org.example.Packed"}).exitCode, 0);
  // A name no desktop entry or control file may take as it is.
  replaceIn(app() / "Info.plist", "<string>my app</string>",
            "<string> Tab\t &quot;quoted&quot; 'single' ../\\slash\n2nd line Äpp</string>");
  const auto out = dir.path() / "out";
  fs::create_directories(out);
  const auto packaged = mavrel({"package", app().string(), "--deb", "--out", out.string()});
  ASSERT_EQ(packaged.exitCode, 0) << packaged.output;
  // The output folder must hold the finished package and nothing else, so no working file may stay
  // beside it.
  EXPECT_EQ(entries(out), std::vector<fs::path>{"org.example.packed_1.0.0_all.deb"});
  const auto deb = (out / "org.example.packed_1.0.0_all.deb").string();

  const auto fields = tool({"dpkg-deb", "-f", deb, "Package", "Depends", "Architecture"});
  EXPECT_EQ(fields.output, "Package: org.example.packed\nDepends: mavrel\nArchitecture: all\n");
  const auto contents = tool({"dpkg-deb", "-c", deb});
  for (const char* file :
       {"./usr/share/org.example.Packed/www/index.html",
        "./usr/share/org.example.Packed/www/mavrel.js", "./usr/bin/org.example.Packed",
        "./usr/share/applications/org.example.Packed.desktop",
        "./usr/share/icons/hicolor/scalable/apps/org.example.Packed.svg",
        "./usr/share/icons/hicolor/48x48/apps/org.example.Packed.png",
        "./usr/share/icons/hicolor/256x256/apps/org.example.Packed.png"}) {
    EXPECT_NE(contents.output.find(file), std::string::npos) << file << contents.output;
  }

  const auto root = dir.path() / "root";
  ASSERT_EQ(tool({"dpkg", "-x", deb, root.string()}).exitCode, 0);
  const auto desktop = root / "usr/share/applications/org.example.Packed.desktop";
  const auto validated = tool({"desktop-file-validate", desktop.string()});
  EXPECT_EQ(validated.exitCode, 0) << validated.output;
  // In a desktop entry a leading space is written \s, a tab \t, a line break \n and a backslash as
  // two. The quotes stay as they are. The doubled backslashes here are C++ escapes on top of that.
  EXPECT_NE(
      read(desktop).find("\nName=\\sTab\\t \"quoted\" 'single' ../\\\\slash\\n2nd line Äpp\n"),
      std::string::npos)
      << read(desktop);

  // The host package, built from this build tree, installed into the same root.
  fs::create_directories(dir.path() / "host");
  const auto host = tool({(fs::path(MAVREL_SOURCE_DIR) / "scripts/package-host").string(),
                          MAVREL_BUILD_DIR, (dir.path() / "host").string()});
  ASSERT_EQ(host.exitCode, 0) << host.output;
  // The first line that the script prints is the path of the package it built.
  const auto hostDeb = host.output.substr(0, host.output.find('\n'));
  EXPECT_NE(tool({"dpkg-deb", "-f", hostDeb, "Depends"}).output.find("libwebkitgtk-6.0"),
            std::string::npos);
  ASSERT_EQ(tool({"dpkg", "-x", hostDeb, root.string()}).exitCode, 0);
  // The launcher is run from the unpacked root without this test setting MAVREL_HOST, so it has to
  // start the app with what the two packages brought. The temporary path lives until the call has
  // returned, which keeps the c_str() pointer valid.
  const auto run = mavrel({"--headless"}, (root / "usr/bin/org.example.Packed").c_str());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[page] deviceready"), std::string::npos) << run.output;
}

/// Width and height from a PNG's header.
std::pair<int, int> pngSize(const std::string& png) {
  // PNG stores numbers with the highest byte first, so the bytes 0, 0, 1, 0 give 256. The casts
  // keep a byte of 0x80 or more from being widened as a negative char.
  const auto number = [&png](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) |
           (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  // The 8 bytes of signature, 4 of chunk length and 4 of chunk type put the width at offset 16 and
  // the height at 20, ending at byte 24. Anything shorter, such as the empty text of a missing
  // icon, gives 0 by 0 and matches no expected size.
  return png.size() < 24 ? std::pair{0, 0} : std::pair{number(16), number(20)};
}

// A package as a distribution would take it: what the app names in its ignore file (and its
// test page, devices and dot-files) left out, programs kept runnable, its description, author and
// URL scheme carried into the control file, desktop entry and metainfo, and a link the desktop
// opens reaching the page.
TEST_F(Workflow, a_package_ships_the_app_without_its_development_files_and_describes_it) {
  ASSERT_EQ(
      mavrel({"create", app().string(), "--id", "org.example.fieldnotes", "--name", "Field Notes"})
          .exitCode,
      0);
  // The description has an entity, indentation and a blank line between paragraphs, each of which
  // the control file must render its own way. The test page's name holds brackets and a query: the
  // file left out must be all[1].html itself, not what the brackets would match as a pattern.
  replaceIn(app() / "config.xml", "<content", R"(<description>
    Notes from the field &amp; more. Kept offline.

    A second paragraph.
  </description>
  <author email="ann@example.org" href="https://example.org/notes">Ann Example</author>
  <preference name="TestPage" value="tests/all[1].html?quick" />
  <content)");
  replaceIn(app() / "Info.plist", "<key>CFBundleShortVersionString</key>",
            "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array>"
            "<string>FieldNotes</string></array></dict></array>"
            "<key>CFBundleShortVersionString</key>");
  // Takes away the start page's own close, so that the run with a link ends when the link's
  // handler closes the window. This has to come before the next replacement, which inserts another
  // window.close() further up that would then be the first match.
  replaceIn(app() / "www/index.html", "window.close()", "void 0");
  replaceIn(app() / "www/index.html", "<script>",
            "<script>function handleOpenURL(url) { console.log('opened ' + url); "
            "window.close(); }</script><script>");
  // Covers a comment, a folder, a pattern for file names at any depth and a path tied to the app's
  // root. That last one drops www/drafts/ but must spare www/tools/drafts/.
  dir.write("my app/.mavrelignore", "# development only\nci/\n*.d.ts\n/www/drafts/\n");
  // Files to be left out stand beside near matches that must ship: all1.html would fit the pattern
  // all[1].html, and tools/drafts/kept.js lies in a folder that shares the ignored one's name.
  for (const char* file : {"ci/test.sh", "www/tests/all[1].html", "www/tests/all1.html",
                           "www/types/app.d.ts", "www/drafts/a.js", ".git/config", "www/.hidden",
                           "www/tools/build.sh", "www/tools/drafts/kept.js"}) {
    dir.write(fs::path("my app") / file, "x");
  }
  // Sets the executable bit on one file, so that the check on the unpacked package can tell it
  // from an ordinary page at 0644.
  fs::permissions(app() / "www/tools/build.sh", fs::perms(0755));
  fs::copy_file(fs::path(MAVREL_SOURCE_DIR) / "examples/demo/pictures/qr.png", app() / "icon.png");
  const auto out = dir.path() / "out";
  const auto packaged = mavrel({"package", app().string(), "--deb", "--out", out.string()});
  ASSERT_EQ(packaged.exitCode, 0) << packaged.output;
  const auto deb = (out / "org.example.fieldnotes_1.0.0_all.deb").string();

  const auto contents = tool({"dpkg-deb", "-c", deb}).output;
  const std::string share = "./usr/share/org.example.fieldnotes/";
  // Each entry is searched for as the beginning of an installed path, so "ci/" is looked for
  // directly below the app's folder and not somewhere inside another name.
  for (const char* left : {"ci/", ".mavrelignore", "devices.json", "www/test.html", "d.ts",
                           "www/drafts/", ".git", ".hidden", "www/tests/all[1].html"}) {
    EXPECT_EQ(contents.find(share + left), std::string::npos) << left << contents;
  }
  const auto root = dir.path() / "root";
  ASSERT_EQ(tool({"dpkg", "-x", deb, root.string()}).exitCode, 0);
  const auto installed = root / "usr/share/org.example.fieldnotes";
  EXPECT_EQ(fs::status(installed / "www/tools/build.sh").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(installed / "www/index.html").permissions(), fs::perms(0644));
  EXPECT_TRUE(fs::exists(installed / "www/tools/drafts/kept.js"));
  EXPECT_TRUE(fs::exists(installed / "www/tests/all1.html"));
  EXPECT_TRUE(fs::exists(installed / "icon.png"));

  // The first sentence without its full stop becomes the short description. The full text follows
  // with a space before each line, and the blank line between the paragraphs becomes " .", as
  // Debian control files require.
  EXPECT_EQ(tool({"dpkg-deb", "-f", deb, "Maintainer", "Homepage", "Description"}).output,
            "Maintainer: Ann Example <ann@example.org>\nHomepage: https://example.org/notes\n"
            "Description: Notes from the field & more\n"
            " Notes from the field & more. Kept offline.\n .\n A second paragraph.\n");

  const auto desktop = root / "usr/share/applications/org.example.fieldnotes.desktop";
  const auto metainfo = root / "usr/share/metainfo/org.example.fieldnotes.metainfo.xml";
  const auto desktopChecked = tool({"desktop-file-validate", desktop.string()});
  EXPECT_EQ(desktopChecked.exitCode, 0) << desktopChecked.output;
  // %u is where the desktop puts the link that it opens. The scheme FieldNotes from Info.plist
  // appears in lower case in the MimeType line below.
  EXPECT_NE(read(desktop).find("\nExec=/usr/bin/org.example.fieldnotes %u\n"), std::string::npos);
  EXPECT_NE(read(desktop).find("\nMimeType=x-scheme-handler/fieldnotes;\n"), std::string::npos);
  // --no-net keeps the validator from looking up the metainfo's web addresses, so the result does
  // not depend on a connection.
  const auto metainfoChecked = tool({"appstreamcli", "validate", "--no-net", metainfo.string()});
  EXPECT_EQ(metainfoChecked.exitCode, 0) << metainfoChecked.output;
  EXPECT_NE(read(metainfo).find("<developer_name>Ann Example</developer_name>"), std::string::npos);
  // The app supplies a single icon.png, and the package must hold it at four sizes. Reading the
  // PNG header shows that the image itself has the size its folder promises.
  for (const int size : {48, 64, 128, 256}) {
    const auto icon = root / fmt::format("usr/share/icons/hicolor/{0}x{0}/apps", size) /
                      "org.example.fieldnotes.png";
    EXPECT_EQ(pngSize(read(icon)), std::pair(size, size)) << icon;
  }

  // The desktop runs Exec with the link as the launcher's one argument.
  g_auto(GStrv) environment = mavrel::testing::environmentInHome(home());
  // This root holds the app's package without the host's, so the variable points the launcher at
  // the program under test.
  environment = g_environ_setenv(environment, "MAVREL_HOST", MAVREL_EXECUTABLE, TRUE);
  const auto opened = mavrel::testing::runProgram(
      {(root / "usr/bin/org.example.fieldnotes").string(), "fieldnotes://note/7", "--headless"},
      environment);
  // The run reaches exit code 0 through the handler: it logs the link, which the next check looks
  // for, and closes the window.
  EXPECT_EQ(opened.exitCode, 0) << opened.output;
  EXPECT_NE(opened.output.find("[page] opened fieldnotes://note/7"), std::string::npos)
      << opened.output;
}

// Each case spoils one value that would go into the package, and packaging must name it and exit
// with 1. The output folder is shared by all the cases, so a file left by one would fail the check
// there and then.
TEST_F(Workflow, a_failed_packaging_leaves_nothing_behind) {
  struct Case {
    const char* label;
    const char* file;
    const char* from;
    const char* to;
    const char* problem;
  };
  // The bad values would otherwise land in a file name, a control field, a desktop entry or a
  // link: a version with a space, an identifier that climbs out of its folder, a scheme with the
  // semicolon that separates desktop entry lists.
  const std::vector<Case> cases = {
      {"version", "Info.plist", "<string>1.0.0</string>", "<string>1.0 beta</string>",
       "is not a package version"},
      {"identifier", "Info.plist", "<string>org.example.my-app</string>", "<string>../x</string>",
       "not a reverse-domain name"},
      {"scheme", "Info.plist", "<key>CFBundleShortVersionString</key>",
       "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array>"
       "<string>my app;x</string></array></dict></array><key>CFBundleShortVersionString</key>",
       "CFBundleURLSchemes \"my app;x\" is not a URL scheme"},
      {"author email", "config.xml", "<content",
       "<author email=\"Ann &lt;ann@example.org&gt;\">Ann</author><content",
       "author email \"Ann <ann@example.org>\" is not an e-mail address"},
      {"author href", "config.xml", "<content",
       "<author href=\"javascript:alert(1)\">Ann</author><content",
       "author href \"javascript:alert(1)\" is not an http(s) URL"},
  };
  const auto out = dir.path() / "out";
  fs::create_directories(out);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(mavrel({"create", app().string()}).exitCode, 0);
    replaceIn(app() / c.file, c.from, c.to);
    const auto packaged = mavrel({"package", app().string(), "--deb", "--out", out.string()});
    EXPECT_EQ(packaged.exitCode, 1) << packaged.output;
    EXPECT_NE(packaged.output.find(c.problem), std::string::npos) << packaged.output;
    EXPECT_TRUE(fs::is_empty(out));
    fs::remove_all(app());
  }
  // A link could carry any file of the machine into the package.
  ASSERT_EQ(mavrel({"create", app().string()}).exitCode, 0);
  // The link points out of the app folder at a file that the app does not own. Packaging has to
  // fail as a whole, not skip the link or follow it.
  fs::create_symlink("/etc/hostname", app() / "www/hostname");
  const auto linked = mavrel({"package", app().string(), "--deb", "--out", out.string()});
  EXPECT_EQ(linked.exitCode, 1) << linked.output;
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(Workflow, plugins_lists_each_class_with_a_page_module_that_ships) {
  const auto shipped = mavrel({"plugins", "--json"});
  ASSERT_EQ(shipped.exitCode, 0) << shipped.output;
  // With exceptions turned off, text that is not JSON gives a discarded value. That is no array,
  // so the next line reports it along with the output.
  const auto list = nlohmann::json::parse(shipped.output, nullptr, false);
  ASSERT_TRUE(list.is_array()) << shipped.output;
  std::map<std::string, nlohmann::json> byFeature;
  for (const auto& plugin : list) {
    // The object is const here, and indexing it adds no missing key. Each plugin must therefore
    // list pageModule and feature, with something other than a string, such as null, where it has
    // none.
    if (plugin["pageModule"].is_string()) {
      const auto module = plugin["pageModule"].get<std::string>();
      EXPECT_TRUE(fs::is_regular_file(fs::path(MAVREL_SOURCE_DIR) / "js" / module)) << module;
    }
    if (plugin["feature"].is_string()) {
      byFeature[plugin["feature"].get<std::string>()] = plugin;
    }
  }
  EXPECT_EQ(byFeature["File"]["class"], "MVLFile");
  EXPECT_EQ(byFeature["File"]["preferences"],
            nlohmann::json({"iosPersistentFileLocation", "iosExtraFilesystems"}));
  EXPECT_EQ(byFeature["Console"]["class"], "MVLLogger");
  EXPECT_FALSE(byFeature.contains("Echo"));

  const auto demo = mavrel({"plugins"}, MAVREL_DEMO_EXECUTABLE);
  EXPECT_EQ(demo.exitCode, 0);
  EXPECT_NE(demo.output.find("Echo"), std::string::npos) << demo.output;
  // Every row's columns start where the header's do, after a space.
  std::istringstream table(demo.output);
  std::string header;
  std::getline(table, header);
  // The header tells where the columns begin, so the table may change its widths without breaking
  // the test.
  const std::vector<std::size_t> starts = {header.find("CLASS"), header.find("PAGE MODULE"),
                                           header.find("PREFERENCES")};
  int rows = 0;
  // The table ends at an empty line or at the end of the output. For each row, the character at a
  // column's start must be text and the one before it a space, so a long value that runs into the
  // next column is noticed. The length is asserted first because the row is indexed there.
  for (std::string row; std::getline(table, row) && !row.empty(); ++rows) {
    for (const auto start : starts) {
      ASSERT_GT(row.size(), start) << row;
      EXPECT_TRUE(row[start - 1] == ' ' && row[start] != ' ') << row;
    }
  }
  // The demo program has one plugin more than the shipped one, so its table must have one row more
  // than the JSON list has entries.
  EXPECT_EQ(rows, static_cast<int>(list.size()) + 1) << demo.output;
  // An unknown option is a usage error and exits with 2, as it does for create.
  EXPECT_EQ(mavrel({"plugins", "--xml"}).exitCode, 2);
}

// The demo's test page passes in the real engine, and its JUnit report reads back.
TEST_F(Workflow, the_demo_test_page_passes_and_its_junit_report_reads_back) {
  const auto report = dir.path() / "demo.xml";
  const fs::path demo = fs::path(MAVREL_SOURCE_DIR) / "examples/demo";
  // The demo app needs the demo program, and its devices file supplies the devices for the run.
  const auto tested = mavrel({"test", demo.string(), "--devices", (demo / "devices.json").string(),
                              "--junit", report.string()},
                             MAVREL_DEMO_EXECUTABLE);
  EXPECT_EQ(tested.exitCode, 0) << tested.output;
  const std::string xml = read(report);
  XML_Parser parser = XML_ParserCreate("UTF-8");
  // Passed through expat's user data, since the handler below is a plain function pointer and
  // cannot capture it. Each comparison there adds 1 or 0.
  struct Counts {
    int cases = 0;
    int failures = 0;
  } counts;
  XML_SetUserData(parser, &counts);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char**) {
    auto& counts = *static_cast<Counts*>(data);
    counts.cases += std::string_view(name) == "testcase";
    counts.failures += std::string_view(name) == "failure";
  });
  EXPECT_TRUE(XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1)) << xml;
  XML_ParserFree(parser);
  // The number of tests on the demo's test page. A test added or removed there changes this count
  // and the summary expected below.
  EXPECT_EQ(counts.cases, 6) << xml;
  EXPECT_EQ(counts.failures, 0) << xml;
  EXPECT_NE(tested.output.find("6 passed, 0 failed"), std::string::npos) << tested.output;
}

// The page library carries the program's version, filled in by the build, and the demo's copies
// (served beneath its own root, which no link may leave) are the build's.
TEST_F(Workflow, the_page_library_and_the_demo_carry_the_built_library) {
  const fs::path library = MAVREL_PAGE_LIBRARY_DIR;
  EXPECT_NE(read(library / "mavrel.js").find(std::string("version: '") + MAVREL_VERSION + "'"),
            std::string::npos);
  const fs::path www = fs::path(MAVREL_SOURCE_DIR) / "examples/demo/www";
  // Goes by the build's folder, so a page module added to the library fails here until the demo
  // has its copy. Files that are not scripts are passed over.
  for (const auto& entry : fs::directory_iterator(library)) {
    if (entry.path().extension() != ".js") {
      continue;
    }
    const auto name = entry.path().filename();
    SCOPED_TRACE(name.string());
    // Reading through a link would give the same content, so the comparison below could not tell a
    // link from a copy; this has to be checked separately.
    EXPECT_FALSE(fs::is_symlink(www / name));
    EXPECT_EQ(read(www / name), read(entry.path()));
  }
}

}  // namespace
