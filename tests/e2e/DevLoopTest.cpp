// `mavrel-demo dev` and the page's error lines as a developer meets them: headless runs of a small
// app whose files the test edits while it runs, and a development server of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/plugins/filetransfer/TransferServer.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mavrel::testing::TransferServer;

// Runs mavrel-demo as a child process on a small app in a temporary folder and judges it by its
// printed text and exit code. DevLoop writes the app; Program starts the run, polls the file that
// collects its output and reaps it. After an edit, a test waits for the lines the edit should
// cause, so the output must be marked before the edit. The later tests point the run at a
// development server, and at --dev-url uses that must be refused.
constexpr std::string_view kInfoPlist = R"(<?xml version="1.0"?><plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>org.example.dev</string></dict></plist>)";

// `preferences` is pasted inside the widget element, so a test can add a setting while the plugins
// stay the same.
std::string config(std::string_view preferences = "") {
  return std::string(R"(<widget id="org.example.dev">
  <feature name="Console"><param name="ios-package" value="MVLLogger"/></feature>
  <feature name="Echo"><param name="ios-package" value="MVLEcho"/></feature>
)") + std::string(preferences) +
         "</widget>";
}

// The script is a file of its own so that a test can change it alone and error lines can name
// www/app.js with the script's own line numbers.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body>
<script src="mavrel.js"></script>
<script src="app.js"></script>
</body></html>)";

// The page says what its app.js holds and whether config.xml's user agent reached it.
std::string appScript(std::string_view content) {
  // For "two" without the marker the page logs "content two; agent plain". `content` lands in a
  // single-quoted JavaScript string, so it must hold no quote, backslash or line break.
  return "document.addEventListener('deviceready', function () {\n"
         "  var marked = navigator.userAgent.indexOf('DevMarker/1') >= 0;\n"
         "  console.log('content " +
         std::string(content) +
         "; agent ' + (marked ? 'marked' : 'plain'));\n"
         "});\n";
}

// An uncaught error in a function, then a rejection nobody handles; the page closes its window
// once it has heard both, after the host's own listeners.
constexpr std::string_view kFaultyScript = R"(function explode() {
  throw new Error('boom\nforged line\u001b[2J');
}
var heard = 0;
function closeWhenBothHeard() { if (++heard === 2) { window.close(); } }
window.addEventListener('error', closeWhenBothHeard);
window.addEventListener('unhandledrejection', closeWhenBothHeard);
document.addEventListener('deviceready', function () {
  setTimeout(explode, 0);
  Promise.reject(new Error('nope'));
});
)";

/// A run of mavrel-demo in the background, its output and errors in one file.
class Program {
 public:
  // The output file is truncated at each start, so runs that share a folder must follow one
  // another.
  Program(const fs::path& folder, std::vector<std::string> arguments) : _log(folder / "out.txt") {
    arguments.insert(arguments.begin(), MAVREL_DEMO_EXECUTABLE);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
      // The pointers lead into `arguments`, which must stay unchanged until the spawn.
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const auto home = (folder / "home").string();
    fs::create_directories(home);
    // A copy of the environment. Each g_environ call consumes the list and returns its
    // replacement, so the result must be assigned back.
    g_auto(GStrv) environment = g_get_environ();
    // The run's own virtual display, never the test's.
    environment = g_environ_unsetenv(environment, "DISPLAY");
    environment = g_environ_unsetenv(environment, "WAYLAND_DISPLAY");
    // The XDG variables are set as well as HOME because an inherited one would take precedence.
    // "/data" gives home/data.
    for (const auto& [name, sub] :
         {std::pair{"HOME", ""}, std::pair{"XDG_DATA_HOME", "/data"},
          std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_CONFIG_HOME", "/config"}}) {
      environment = g_environ_setenv(environment, name, (home + sub).c_str(), TRUE);
    }
    // One open file serves both streams, so they share a write position and neither overwrites the
    // other.
    const int output = ::open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    g_autoptr(GError) error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status to the waitpid calls of this class.
    if (!g_spawn_async_with_fds(nullptr, argv.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD,
                                nullptr, nullptr, &_pid, -1, output, output, &error)) {
      ADD_FAILURE() << error->message;
    }
    ::close(output);
  }
  ~Program() {
    // A test that stops at a failed ASSERT leaves its run alive, so it is ended here. A `_pid` of
    // 0 means nothing was started, and a kill with 0 would signal the test's own process group.
    if (_pid && !_ended) {
      ::kill(_pid, SIGKILL);
      finish();
    }
  }

  // Reads the whole file anew on each call, so it also serves while the program is still writing.
  std::string output() const {
    std::ifstream in(_log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  /// Later waits look only at what the program writes from now on.
  void mark() { _seen = output().size(); }

  /// Waits until the output since the last mark holds `text`; false when the program ended first
  /// (its own --timeout bounds the wait).
  bool waitFor(std::string_view text) {
    while (true) {
      if (output().find(text, _seen) != std::string::npos) {
        return true;
      }
      // With WNOHANG, waitpid answers 0 while the child runs and its pid once it has ended. The
      // status is kept in `_status` because a reaped child cannot be waited for again.
      if (_ended || (_pid && ::waitpid(_pid, &_status, WNOHANG) == _pid)) {
        _ended = true;
        // One last look, since the program may have written the text after the search above and
        // before it ended.
        return output().find(text, _seen) != std::string::npos;
      }
      g_usleep(20 * 1000);
    }
  }

  /// Sends Ctrl-C's signal and answers the exit code.
  int interrupt() {
    // Once the child is reaped its pid may belong to another process, so no signal is sent.
    if (!_ended) {
      ::kill(_pid, SIGINT);
    }
    return finish();
  }

  // Blocks until the program ends, unless waitFor() has already seen the end. Death by a signal
  // gives -1, which no expected exit code equals.
  int finish() {
    if (!_ended) {
      ::waitpid(_pid, &_status, 0);
      _ended = true;
    }
    return WIFEXITED(_status) ? WEXITSTATUS(_status) : -1;
  }

 private:
  fs::path _log;
  GPid _pid = 0;
  int _status = 0;
  // Set once the child has been reaped.
  bool _ended = false;
  // Byte offset in the output where waitFor() begins its search.
  std::size_t _seen = 0;
};

class DevLoop : public ::testing::Test {
 protected:
  // Overwrites the app's files, so it can be called again in one test. kPage loads only app.js, so
  // a script under another `name` does not run by itself.
  void writeApp(std::string_view script, std::string_view name = "app.js") const {
    dir.write("app/config.xml", config());
    dir.write("app/Info.plist", kInfoPlist);
    dir.write("app/www/index.html", kPage);
    dir.write(fs::path("app/www") / name, script);
    fs::copy_file(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel.js", app() / "www/mavrel.js",
                  fs::copy_options::overwrite_existing);
  }
  fs::path app() const { return dir.path() / "app"; }

  mavrel::testing::TempDir dir;
};

TEST_F(DevLoop, edits_reload_the_page_and_config_and_faults_leave_the_loop_running) {
  writeApp(appScript("one"));
  dir.write("app/www/extra.txt", "spare");
  Program dev(dir.path(), {"dev", app().string(), "--headless", "--timeout", "120"});
  ASSERT_TRUE(dev.waitFor("[page] content one; agent plain")) << dev.output();
  // Each step writes, then reads only what came after the write.
  const auto write = [&](const fs::path& file, std::string_view content) {
    // Marking after the write could skip lines that a quick reload had already printed.
    dev.mark();
    dir.write(file, content);
  };

  write("app/www/app.js", appScript("two"));
  EXPECT_TRUE(dev.waitFor("reloaded after a change to www/app.js")) << dev.output();
  EXPECT_TRUE(dev.waitFor("[page] content two; agent plain")) << dev.output();

  // app.js still holds "two", so the change from plain to marked can come only from the
  // configuration.
  write("app/config.xml", config(R"(<preference name="AppendUserAgent" value="DevMarker/1"/>)"));
  EXPECT_TRUE(dev.waitFor("reloaded after a change to config.xml")) << dev.output();
  EXPECT_TRUE(dev.waitFor("[page] content two; agent marked")) << dev.output();

  write("app/config.xml", "<widget><feature");
  EXPECT_TRUE(dev.waitFor("config.xml does not parse")) << dev.output();

  write("app/www/app.js", "// a slip of the keyboard\nvar broken = ;\n");
  EXPECT_TRUE(dev.waitFor("[page] ERROR: www/app.js:2:")) << dev.output();
  EXPECT_TRUE(dev.waitFor("SyntaxError")) << dev.output();

  // The removal does not pass through `write`, so it sets the mark itself.
  dev.mark();
  fs::remove(app() / "www/extra.txt");
  EXPECT_TRUE(dev.waitFor("www/extra.txt went away; the page stays as it is.")) << dev.output();

  // The last good configuration still holds.
  write("app/www/app.js", appScript("three"));
  // config.xml on disk is still the broken one; "marked" shows that the configuration before it
  // remains in force.
  EXPECT_TRUE(dev.waitFor("[page] content three; agent marked")) << dev.output();
  // 130 is 128 plus SIGINT's number 2. finish() gives -1 for death by a signal, so the program
  // must catch the signal and exit by itself.
  EXPECT_EQ(dev.interrupt(), 130) << dev.output();
}

TEST_F(DevLoop, uncaught_errors_and_rejections_print_their_place_and_stack_in_run_and_dev) {
  writeApp(kFaultyScript);
  for (const std::string command : {"run", "dev"}) {
    SCOPED_TRACE(command);
    Program run(dir.path(), {command, app().string(), "--headless", "--timeout", "60"});
    // The page closes its window after hearing both errors, which ends the run without an
    // interrupt, even under dev.
    EXPECT_EQ(run.finish(), 0);
    const std::string output = run.output();
    EXPECT_NE(output.find("[page] ERROR: www/app.js:2:"), std::string::npos) << output;
    // The page's text stays on its line, escaped as console lines are.
    EXPECT_NE(output.find(R"(: Uncaught Error: boom\nforged line\x1b[2J)"), std::string::npos)
        << output;
    // A raw line break would let the page's text begin a line of its own in the output.
    EXPECT_EQ(output.find("\nforged line"), std::string::npos) << output;
    EXPECT_NE(output.find("[page] ERROR:     at explode (www/app.js:2:"), std::string::npos)
        << output;
    EXPECT_NE(output.find("[page] ERROR: www/app.js:10:"), std::string::npos) << output;
    EXPECT_NE(output.find(": Unhandled rejection: Error: nope"), std::string::npos) << output;
  }
}

// SOUP_MEMORY_COPY makes libsoup copy the body, so the string may go away when the handler
// returns.
void respondWith(SoupServerMessage* message, const char* type, const std::string& body) {
  soup_server_message_set_status(message, 200, nullptr);
  soup_server_message_set_response(message, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

TEST_F(DevLoop, a_development_server_gets_the_bridge_its_socket_and_its_own_reloads) {
  // The app has a page of its own, so its text in the output would show that www was loaded
  // instead of the server's page.
  writeApp(appScript("from www"));
  TransferServer server;
  std::ifstream library(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel.js");
  const std::string script{std::istreambuf_iterator<char>(library), {}};
  // sessionStorage survives a reload, so `load` counts 1, then 2. Only load 1 opens the socket,
  // whose closing reloads the page; without that condition the page would reload without end.
  server.route("/", [](SoupServerMessage* message) {
    respondWith(message, "text/html", R"(<!DOCTYPE html><html><body>
<script src="/mavrel.js"></script>
<script>
// The server's hot reload: its socket, then a reload of the page it asks for.
var load = Number(sessionStorage.getItem('load') || '0') + 1;
sessionStorage.setItem('load', String(load));
document.addEventListener('deviceready', function () {
  console.log('served from ' + location.origin + ', load ' + load);
  mavrel.exec(function (answer) {
    console.log('echo answered ' + answer + ' in load ' + load);
    if (load === 1) {
      var socket = new WebSocket(location.origin.replace('http', 'ws') + '/hot');
      socket.onclose = function () { location.reload(); };
    }
  }, function (error) { console.log('echo failed ' + error); }, 'Echo', 'echo', ['hi']);
});
</script></body></html>)");
  });
  server.route("/mavrel.js", [script](SoupServerMessage* message) {
    respondWith(message, "text/javascript", script);
  });
  Program dev(dir.path(), {"dev", app().string(), "--headless", "--timeout", "120", "--dev-url",
                           server.url("/")});
  EXPECT_TRUE(dev.waitFor("[page] served from " + server.url("") + ", load 1")) << dev.output();
  EXPECT_TRUE(dev.waitFor("[page] echo answered hi in load 1")) << dev.output();
  // The second load was started by the page, not by the host, and must still reach the plugins.
  // Waiting for it also means the socket has been tried before its request is counted.
  EXPECT_TRUE(dev.waitFor("[page] echo answered hi in load 2")) << dev.output();
  // The socket reached the server: the whitelist and the engine's request filter let it out.
  EXPECT_EQ(server.requestsTo("/hot").size(), 1u);
  EXPECT_EQ(dev.output().find("content from www"), std::string::npos) << dev.output();
  EXPECT_EQ(dev.interrupt(), 130) << dev.output();
}

TEST_F(DevLoop, development_servers_off_this_machine_or_silent_are_refused) {
  writeApp(appScript("one"));
  // A port nothing listens on: bound, then let go.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  ::close(probe);

  // 127.0.0.1.example.org only begins like a loopback address, so a check by prefix would let it
  // pass. The last two rows show that run and package do not know the option at all.
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"dev", app().string(), "--dev-url", "http://example.org:5173/"},
       "--dev-url must name a server on this machine"},
      {{"dev", app().string(), "--dev-url", "http://10.0.0.1:5173/"},
       "--dev-url must name a server on this machine"},
      {{"dev", app().string(), "--dev-url", "http://127.0.0.1.example.org/"},
       "--dev-url must name a server on this machine"},
      {{"dev", app().string(), "--dev-url", "ftp://127.0.0.1/"},
       "--dev-url needs an http or https URL"},
      {{"dev", app().string(), "--dev-url", "file:///tmp/index.html"},
       "--dev-url needs an http or https URL"},
      {{"dev", app().string(), "--headless", "--dev-url", silent},
       "no development server answers at " + silent},
      {{"run", app().string(), "--dev-url", "http://127.0.0.1:5173/"}, "unknown option --dev-url"},
      {{"package", app().string(), "--deb", "--dev-url", "http://127.0.0.1:5173/"},
       "unknown option --dev-url"},
  };
  for (const auto& [arguments, message] : cases) {
    // Each row ends with its URL, which therefore names the row in a failure.
    SCOPED_TRACE(arguments.back());
    Program refused(dir.path(), arguments);
    EXPECT_EQ(refused.finish(), 2);
    EXPECT_NE(refused.output().find(message), std::string::npos) << refused.output();
    // A refusal must come before any page has run.
    EXPECT_EQ(refused.output().find("[page]"), std::string::npos) << refused.output();
  }
}

}  // namespace
