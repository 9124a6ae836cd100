// The app developer's commands, run as programs with argument vectors and no shell.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exitCode = -1;
  std::string output;
};

class Workflow : public ::testing::Test {
 protected:
  /// Runs the program with every XDG folder in a fresh home; standard output and error together.
  Outcome mavrel(std::vector<std::string> arguments, const char* program = MAVREL_EXECUTABLE) {
    fs::create_directories(home());
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    g_auto(GStrv) environment = g_get_environ();
    environment = g_environ_unsetenv(environment, "XDG_RUNTIME_DIR");
    for (const auto& [name, sub] :
         {std::pair{"HOME", ""}, std::pair{"XDG_DATA_HOME", "/data"},
          std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_CONFIG_HOME", "/config"}}) {
      environment = g_environ_setenv(environment, name, (home().string() + sub).c_str(), TRUE);
    }
    g_autofree char* out = nullptr;
    g_autofree char* err = nullptr;
    int status = -1;
    Outcome outcome;
    if (g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                     &err, &status, nullptr)) {
      outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      outcome.output = std::string(out) + err;
    }
    return outcome;
  }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path home() const { return dir.path() / "home"; }
  fs::path app() const { return dir.path() / "my app"; }

  mavrel::testing::TempDir dir;
};

TEST_F(Workflow, a_created_app_runs_headless_to_deviceready) {
  const auto created = mavrel({"create", app().string()});
  ASSERT_EQ(created.exitCode, 0) << created.output;
  EXPECT_NE(read(app() / "config.xml").find("<feature name=\"Console\">"), std::string::npos);
  EXPECT_NE(read(app() / "Info.plist").find("<string>org.example.my-app</string>"),
            std::string::npos);
  EXPECT_EQ(read(app() / "www/mavrel.js"), read(fs::path(MAVREL_SOURCE_DIR) / "js/mavrel.js"));

  const auto run = mavrel({"run", "--headless", "--timeout", "30", app().string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[page] deviceready"), std::string::npos) << run.output;
  EXPECT_TRUE(fs::is_directory(home() / "data/mavrel/org.example.my-app")) << run.output;
}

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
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
    fs::remove_all(app());
  }
}

}  // namespace
