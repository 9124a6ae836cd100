// An app's own plugin libraries loaded by the real program from the app folder, in the
// JavaScriptCore page environment: the good one answers its page, every bad one is refused with
// why, and never takes the host down.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mavrel::testing::runProgram;
using mavrel::testing::TempDir;

// Feature names reach the log as config.xml's reader keeps them.
std::string lowercase(std::string text) {
  for (auto& c : text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

fs::path fixture(std::string_view name) {
  return fs::path(MAVREL_FIXTURE_DIR) / fmt::format("lib{}.so", name);
}

/// A feature whose library the host must refuse, and what its log line says why.
struct BadLibrary {
  std::string feature;
  std::string className;
  // Goes into config.xml as it stands: a path relative to the app folder, or an absolute one.
  std::string library;
  std::string why;
};

// Each test lays out an app in a temporary folder and runs the built executable on it as a child
// process, so a crash while a library loads shows in the exit code or the output and doesn't end
// the test program.
class AppPlugins : public ::testing::Test {
 protected:
  fs::path app() const { return dir.path() / "app"; }

  // std::filesystem::copy_file throws if the target exists, so a fixture can be copied to the same
  // place only once per test.
  void copyFixture(std::string_view name, const fs::path& to) const {
    fs::create_directories(to.parent_path());
    fs::copy_file(fixture(name), to);
  }

  /// The bad libraries of every kind, laid out in the app and beside it.
  std::vector<BadLibrary> layOutBadLibraries() const {
    // A good library, so that the Parent, Absolute and Linked features can be refused for its
    // place alone.
    copyFixture("kit_echo", dir.path() / "outside/libkit_echo.so");
    // The link itself lies in the app and only its target is outside. The plugins folder must
    // exist by now; the tests create it first.
    fs::create_symlink(dir.path() / "outside/libkit_echo.so", app() / "plugins/linked.so");
    dir.write("app/plugins/notes.so", "not a library\n");
    std::ifstream whole(fixture("kit_echo"), std::ios::binary);
    // The first 4096 bytes keep the ELF header, so the file is refused as truncated and not, like
    // the plain text of notes.so, as something other than a library.
    std::string head(4096, '\0');
    whole.read(head.data(), static_cast<std::streamsize>(head.size()));
    dir.write("app/plugins/truncated.so", head);
    // kit_builtin_clash is copied but has no row in the table below: it loads, and only the class
    // it offers is refused. The tests add its feature themselves.
    for (const auto* name : {"kit_other_version", "kit_throwing_entry", "kit_no_entry",
                             "kit_builtin_clash", "kit_unresolved"}) {
      copyFixture(name, app() / fmt::format("plugins/lib{}.so", name));
    }
    const auto outside = (dir.path() / "outside/libkit_echo.so").string();
    // Console2 names the good library that writeApp puts in place; its class name alone gets it
    // refused.
    return {
        {"Missing", "MVLMissing", "plugins/missing.so", "there is no such file"},
        {"Parent", "MVLParent", "../outside/libkit_echo.so", "it is outside the app folder"},
        {"Absolute", "MVLAbsolute", outside, "it is outside the app folder"},
        {"Linked", "MVLLinked", "plugins/linked.so", "it is outside the app folder"},
        {"Folder", "MVLFolder", "plugins", "it is not a file"},
        {"Notes", "MVLNotes", "plugins/notes.so", "it is not a shared library"},
        {"Truncated", "MVLTruncated", "plugins/truncated.so", "it is truncated"},
        {"Unresolved", "MVLUnresolved", "plugins/libkit_unresolved.so",
         "it cannot be loaded: undefined symbol: _ZN6mavrel21functionThisHostLacksEv"},
        {"NoEntry", "MVLNoEntry", "plugins/libkit_no_entry.so",
         "it has no entry point mavrel_plugin_entry, so it is not a plugin library"},
        {"Throwing", "MVLThrowing", "plugins/libkit_throwing_entry.so",
         "its entry point failed: no licence key"},
        {"OtherKit", "MVLOtherKit", "plugins/libkit_other_version.so",
         "it is built for plugin kit version 2, and this host loads version 1"},
        {"Console2", "MVLLogger", "plugins/libkit_echo.so", "'MVLLogger' is a plugin of the host"},
    };
  }

  /// The app with the good plugin (onload) and more features, each called once by the page.
  void writeApp(const std::vector<BadLibrary>& more) const {
    std::string features =
        R"(  <feature name="Console"><param name="ios-package" value="MVLLogger"/></feature>
  <feature name="KitEcho"><param name="ios-package" value="MVLKitEcho"/>
    <param name="library" value="plugins/libkit_echo.so"/><param name="onload" value="true"/></feature>
)";
    std::string calls;
    // The calls with null callbacks run before the KitEcho call, so they are made before the page
    // closes its window. The values go into the XML and the script unescaped, so they must hold no
    // quotes or markup.
    for (const auto& entry : more) {
      features += fmt::format(
          "  <feature name=\"{}\"><param name=\"ios-package\" value=\"{}\"/>"
          "<param name=\"library\" value=\"{}\"/></feature>\n",
          entry.feature, entry.className, entry.library);
      calls += fmt::format("  exec(null, null, '{}', 'echo', ['x']);\n", entry.feature);
    }
    dir.write("app/config.xml", "<widget>\n" + features + "</widget>\n");
    dir.write("app/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
              "<string>org.example.kit</string></dict></plist>");
    // Doubled braces are fmt's escape for one brace; the single pair takes the calls. The page
    // asks for echoLater only after echo succeeded, and each outcome closes the window, so the run
    // can end without waiting for its timeout.
    dir.write("app/www/index.html", fmt::format(R"(<html><head><script src="mavrel.js"></script>
</head><body><script>
var exec = mavrel.require('mavrel/exec');
document.addEventListener('deviceready', function () {{
{}  exec(function (value) {{
    console.log('echo: ' + JSON.stringify(value));
    exec(function (later) {{ console.log('echoLater: ' + JSON.stringify(later)); window.close(); }},
         function (error) {{ console.log('echoLater failed: ' + error); window.close(); }},
         'KitEcho', 'echoLater', [{{n: 7}}]);
  }}, function (error) {{ console.log('echo failed: ' + error); window.close(); }},
  'KitEcho', 'echo', ['hi']);
}});
</script></body></html>)",
                                                calls));
    fs::copy_file(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel.js", app() / "www/mavrel.js");
    // Also creates the plugins folder, so a test that needs no other library can call writeApp
    // alone.
    copyFixture("kit_echo", app() / "plugins/libkit_echo.so");
  }

  mavrel::testing::ProgramRun run(std::vector<std::string> arguments) const {
    // The array belongs to this method and must live until runProgram returns; g_strfreev then
    // frees the strings and the array.
    char** environment = mavrel::testing::environmentInHome(dir.path() / "home");
    auto result = runProgram(std::move(arguments), environment);
    g_strfreev(environment);
    return result;
  }

  TempDir dir;
};

TEST_F(AppPlugins, an_app_plugin_answers_its_page_and_every_bad_library_is_refused_with_why) {
  fs::create_directories(app() / "plugins");
  const auto bad = layOutBadLibraries();
  // The list `bad` stays without Impostor, because the loop over it expects libraries that are not
  // loaded, and this one is.
  auto features = bad;
  // Loads, but offers only a class of the host's.
  features.push_back({"Impostor", "MVLImpostor", "plugins/libkit_builtin_clash.so", ""});
  writeApp(features);

  const auto result =
      run({MAVREL_EXECUTABLE, "run", "--engine", "jsc", "--timeout", "30", app().string()});

  EXPECT_EQ(result.exitCode, 0) << result.output;
  // onload starts the plugin at launch, before the page calls it.
  const auto started = result.output.find("kit echo started");
  EXPECT_NE(started, std::string::npos) << result.output;
  EXPECT_LT(started, result.output.find("echo: \"hi\"")) << result.output;
  // The argument {n: 7} comes back inside a string, which JSON.stringify quotes and escapes.
  // Finding this line also shows that echo succeeded first.
  EXPECT_NE(result.output.find(R"(echoLater: "later {\"n\":7}")"), std::string::npos)
      << result.output;
  for (const auto& entry : bad) {
    // This message has the feature name in lower case, as the config reader keeps it, while the
    // 'not found' message below has it as the page wrote it: otherkit here, OtherKit there.
    const auto line = fmt::format("mavrel: plugin library {} of feature '{}' is not loaded: {}",
                                  entry.library, lowercase(entry.feature), entry.why);
    EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
    // A feature that names one of the host's classes keeps the host's plugin.
    if (entry.className != "MVLLogger") {
      EXPECT_NE(result.output.find(fmt::format("ERROR: Plugin '{}' not found", entry.feature)),
                std::string::npos)
          << entry.feature;
    }
  }
  // The refused class leaves the library with nothing for the feature, so the page's call to
  // Impostor ends as not found.
  EXPECT_NE(result.output.find("mavrel: plugin class 'MVLLogger' of "
                               "plugins/libkit_builtin_clash.so is refused: the host already has "
                               "a class of that name"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("ERROR: Plugin 'Impostor' not found"), std::string::npos);
}

TEST_F(AppPlugins, check_reports_libraries_the_host_would_refuse) {
  fs::create_directories(app() / "plugins");
  auto features = layOutBadLibraries();
  features.push_back({"Impostor", "MVLImpostor", "plugins/libkit_builtin_clash.so", ""});
  writeApp(features);

  const auto result = run({MAVREL_EXECUTABLE, "check", app().string()});

  EXPECT_EQ(result.exitCode, 1) << result.output;
  // The comma matters: it would follow the name if the good library were reported as not loaded,
  // while the report on Console2 goes on with "for a class of the host".
  EXPECT_EQ(result.output.find("plugins/libkit_echo.so,"), std::string::npos) << result.output;
  for (const auto& [feature, line] : std::vector<std::pair<std::string, std::string>>{
           {"missing",
            "names plugin library plugins/missing.so, which is not loaded: there is no "
            "such file"},
           {"parent",
            "names plugin library ../outside/libkit_echo.so, which is not loaded: it is "
            "outside the app folder"},
           {"linked",
            "names plugin library plugins/linked.so, which is not loaded: it is outside "
            "the app folder"},
           {"otherkit",
            "names plugin library plugins/libkit_other_version.so, built for plugin "
            "kit version 2; this host loads version 1"},
           {"console2", "names plugin library plugins/libkit_echo.so for a class of the host"},
           {"impostor",
            "names plugin library plugins/libkit_builtin_clash.so, which has no class "
            "MVLImpostor (it has: MVLLogger)"},
       }) {
    EXPECT_NE(result.output.find(fmt::format("config.xml: feature {} {}", feature, line)),
              std::string::npos)
        << line << "\n"
        << result.output;
  }
}

TEST_F(AppPlugins, a_packaged_app_ships_its_plugin_library_and_runs_it_from_the_unpacked_package) {
  writeApp({});
  const auto out = dir.path() / "dist";

  const auto packaged =
      run({MAVREL_EXECUTABLE, "package", app().string(), "--deb", "--out", out.string()});

  ASSERT_EQ(packaged.exitCode, 0) << packaged.output;
  // The first line of the output is the path of the package.
  const auto deb = packaged.output.substr(0, packaged.output.find('\n'));
  const auto control = run({"dpkg-deb", "--field", deb, "Architecture", "Depends"});
  // A compiled library ties the package to an architecture, and to the kit version and C++ runtime
  // it needs.
  EXPECT_EQ(control.output.find("Architecture: all"), std::string::npos) << control.output;
  for (const auto* package : {"mavrel, mavrel-plugin-kit-1", "libc6", "libstdc++6"}) {
    EXPECT_NE(control.output.find(package), std::string::npos) << package << control.output;
  }
  // Unpacking with -x installs nothing, so the launcher is told through MAVREL_HOST which host to
  // run.
  ASSERT_EQ(run({"dpkg-deb", "-x", deb, (dir.path() / "unpacked").string()}).exitCode, 0);
  char** environment = mavrel::testing::environmentInHome(dir.path() / "home");
  // g_environ_setenv takes over the array and may return another, so its result must replace the
  // old pointer. The fixture's run() has no way to add a variable, hence the direct call to
  // runProgram.
  environment = g_environ_setenv(environment, "MAVREL_HOST", MAVREL_EXECUTABLE, TRUE);
  const auto ran = runProgram({(dir.path() / "unpacked/usr/bin/org.example.kit").string(),
                               "--engine", "jsc", "--timeout", "30"},
                              environment);
  g_strfreev(environment);
  EXPECT_EQ(ran.exitCode, 0) << ran.output;
  EXPECT_NE(ran.output.find(R"(echoLater: "later {\"n\":7}")"), std::string::npos) << ran.output;
}

TEST_F(AppPlugins, an_app_with_a_library_the_host_refuses_is_not_packaged) {
  fs::create_directories(app() / "plugins");
  // The app also has the good plugin; one refused library is enough to stop the packaging.
  writeApp({{"OtherKit", "MVLOtherKit", "plugins/libkit_other_version.so", ""}});
  copyFixture("kit_other_version", app() / "plugins/libkit_other_version.so");

  const auto packaged = run({MAVREL_EXECUTABLE, "package", app().string(), "--deb", "--out",
                             (dir.path() / "dist").string()});

  EXPECT_EQ(packaged.exitCode, 1);
  EXPECT_NE(packaged.output.find("feature otherkit: plugin library "
                                 "plugins/libkit_other_version.so is built for plugin kit version "
                                 "2; this host loads version 1"),
            std::string::npos)
      << packaged.output;
}

}  // namespace
