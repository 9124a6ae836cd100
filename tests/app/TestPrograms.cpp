// `mavrel` and `mavrel-demo` run small applications in the JavaScriptCore page environment, each
// in its own empty home.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Writes a small application into a temporary folder, runs `mavrel` or `mavrel-demo` on it through
// a shell, and judges the run by exit code, the lines the page logged and the folders left in its
// home. The page sends one Echo call and then four File calls, each started by the answer to the
// one before, and closes its window when none are left. A test calls writeApp, then run, and reads
// `exitCode` before another run overwrites it.
constexpr std::string_view kConfig = R"(<widget>
  <feature name="Console"><param name="ios-package" value="MVLLogger"/></feature>
  <feature name="Echo"><param name="ios-package" value="MVLEcho"/></feature>
  <feature name="File"><param name="ios-package" value="MVLFile"/></feature>
  <preference name="iosExtraFilesystems" value="library,documents,cache"/>
</widget>)";

// Logs each answer as "[page] label: ok value" or "[page] label: fail value", the file calls one
// after the other, then closes the window.
constexpr std::string_view kPage = R"(<html><head><script src="mavrel.js"></script></head><body>
<script>
var exec = mavrel.require('mavrel/exec');
var calls = [
  ['create', 'File', 'getFile', ['mvlfile://localhost/persistent', 'a.txt', {create: true}]],
  ['write', 'File', 'write', ['mvlfile://localhost/persistent/a.txt', 'hello', 0]],
  ['copy', 'File', 'copyTo', ['mvlfile://localhost/persistent/a.txt', 'mvlfile://localhost/persistent', 'b.txt']],
  ['read', 'File', 'readAsText', ['mvlfile://localhost/persistent/b.txt', 'UTF-8', 0, -1]]
];
function next() {
  var call = calls.shift();
  if (!call) { window.close(); return; }
  function answer(outcome) {
    return function (value) { console.log(call[0] + ': ' + outcome + ' ' + JSON.stringify(value)); next(); };
  }
  exec(answer('ok'), answer('fail'), call[1], call[2], call[3]);
}
document.addEventListener('deviceready', function () {
  // Issued first and answered at once where the plugin exists; a missing plugin never answers.
  exec(function (value) { console.log('echo: ok ' + JSON.stringify(value)); },
       function (error) { console.log('echo: fail ' + JSON.stringify(error)); }, 'Echo', 'echo', ['hi']);
  next();
});
</script></body></html>)";

class Programs : public ::testing::Test {
 protected:
  // The identifier goes into the property list unescaped, so it must hold no characters that mean
  // something in XML.
  void writeApp(std::string_view identifier) const {
    dir.write("app/config.xml", kConfig);
    dir.write("app/Info.plist",
              fmt::format("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                          "<key>CFBundleIdentifier</key><string>{}</string></dict></plist>",
                          identifier));
    dir.write("app/www/index.html", kPage);
    // copy_file throws when its target exists, so the app folder has to be removed before writeApp
    // is called a second time in one test.
    fs::copy_file(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel.js",
                  dir.path() / "app/www/mavrel.js");
  }

  /// Runs a program headless with every XDG folder in a fresh, empty home; answers its output
  /// and sets `exitCode`.
  std::string run(const char* program, std::string_view options = "") {
    fs::create_directories(home());
    // The home folder fills four places through {0}. Paths stand in single quotes and must contain
    // none themselves; options are left bare so that they can be several words. Errors are merged
    // into the output because popen reads just one stream, and the timeout ends a page that never
    // closes its window.
    const std::string command = fmt::format(
        "env -u XDG_RUNTIME_DIR HOME='{0}' XDG_DATA_HOME='{0}/data' XDG_CACHE_HOME='{0}/cache' "
        "XDG_CONFIG_HOME='{0}/config' '{1}' run --engine jsc --timeout 30 {3} '{2}' 2>&1",
        home().string(), program, (dir.path() / "app").string(), options);
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    // fgets returns at a line end or after 4095 characters. A longer line arrives in pieces that
    // are joined again here.
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
      output += buffer;
    }
    const int status = pipe ? ::pclose(pipe) : -1;
    // pclose gives a wait status, not an exit code: a program that returns 2 has to be unpacked
    // with WEXITSTATUS. A pipe that never opened or a shell ended by a signal leaves -1, which no
    // expected code matches.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
  }

  fs::path home() const { return dir.path() / "home"; }
  bool contains(const std::string& output, std::string_view line) const {
    return output.find(line) != std::string::npos;
  }

  mavrel::testing::TempDir dir;
  int exitCode = -1;
};

TEST_F(Programs, a_fresh_home_has_every_folder_before_the_first_plugin_runs) {
  writeApp("org.example.fresh");
  const auto output = run(MAVREL_DEMO_EXECUTABLE);
  EXPECT_EQ(exitCode, 0) << output;
  EXPECT_TRUE(contains(output, "[page] echo: ok \"hi\"")) << output;
  EXPECT_TRUE(contains(output, "[page] create: ok {")) << output;
  // 5 is the length of "hello", the text the page wrote.
  EXPECT_TRUE(contains(output, "[page] write: ok 5")) << output;
  EXPECT_TRUE(contains(output, "[page] copy: ok {")) << output;
  // The page reads b.txt, not a.txt, so this line also shows that the copy carried the contents.
  EXPECT_TRUE(contains(output, "[page] read: ok \"hello\"")) << output;
  const auto data = home() / "data/mavrel/org.example.fresh";
  EXPECT_TRUE(fs::is_directory(data / "Documents"));
  EXPECT_TRUE(fs::is_directory(data / "Library"));
  // Without a runtime folder the temporary one is not the cache folder, which outlives a run.
  EXPECT_TRUE(fs::is_directory(home() / "cache/mavrel/org.example.fresh"));
  // With XDG_RUNTIME_DIR unset, the temporary folder lies below the data folder.
  EXPECT_TRUE(fs::is_directory(data / "tmp"));
}

TEST_F(Programs, the_shipped_program_serves_no_example_plugin) {
  writeApp("org.example.shipped");
  const auto output = run(MAVREL_EXECUTABLE);
  EXPECT_EQ(exitCode, 0) << output;
  // config.xml names the Echo feature in both programs, but this one has no class for it. Neither
  // callback of that call runs, so no echo line appears; the File calls do not wait for it and
  // still finish.
  EXPECT_TRUE(contains(output, "MVLPlugin class MVLEcho (pluginName: Echo) does not exist."))
      << output;
  EXPECT_FALSE(contains(output, "[page] echo:")) << output;
  EXPECT_TRUE(contains(output, "[page] read: ok \"hello\"")) << output;
}

TEST_F(Programs, an_identifier_that_is_no_reverse_domain_name_makes_no_folder) {
  // Covers paths that climb or start at the root, a slash, an empty part between dots, a lone dot,
  // a blank and no text at all. Used as a folder name, the first would lead out of the data
  // folder.
  for (const std::string identifier :
       {"../../x", "/tmp/elsewhere", "org.example/..", "org..example", ".", "org.ex ample", ""}) {
    SCOPED_TRACE(identifier);
    writeApp(identifier);
    const auto output = run(MAVREL_EXECUTABLE);
    EXPECT_EQ(exitCode, 1) << output;
    EXPECT_TRUE(contains(output, "is not a reverse-domain name")) << output;
    EXPECT_FALSE(contains(output, "[page]")) << output;
    // run() makes the home folder itself, so it exists and must still be empty. That also leaves
    // it fresh for the next identifier.
    EXPECT_TRUE(fs::is_empty(home())) << output;
    // Clears the way for the next writeApp, whose copy_file does not overwrite.
    fs::remove_all(dir.path() / "app");
  }
}

}  // namespace

// The fixture can be used here because names from an unnamed namespace stay visible in the rest of
// the same source file.
TEST_F(Programs, a_devices_file_with_a_fault_ends_the_run_before_it_starts) {
  writeApp("org.example.devices");
  dir.write("devices.json", R"({"network": {"timeline": [{"at": 0, "type": "5g"}]}})");
  // The option and its quoted path form one string, which run() puts ahead of the application
  // folder.
  const auto output =
      run(MAVREL_EXECUTABLE, fmt::format("--devices '{}'", (dir.path() / "devices.json").string()));
  // A faulty devices file gives 2, while a bad identifier in the application gives 1.
  EXPECT_EQ(exitCode, 2) << output;
  // The message leads to the fault by section and index: timeline[0].type is the "5g" of the first
  // entry.
  EXPECT_TRUE(contains(output, "devices.json: section \"network\": timeline[0].type: expected"))
      << output;
  EXPECT_FALSE(contains(output, "[page]")) << output;
}
