// `mavrel dev --headless`: from the write of a file of www/ to the reloaded page's
// "deviceready" (the watcher's quiet time, the reload, the page's start), median of 10, beside a
// fresh `mavrel run --headless` to "deviceready" in the same run, which is what a developer
// waited for before. Prints "name value unit" lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

// Builds two small apps in a temporary folder and times them by watching what their processes
// print. Child starts a program, collects its output through a pipe and stops it again when it
// goes out of scope, so each measurement is bounded by a Child's lifetime. The long-lived dev
// process must show version 0 before the first edit; then each edit waits for its own version to
// appear before the next is written. The fresh runs start only after that process has ended.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kReloads = 10;
constexpr int kFreshRuns = 5;

void print(std::string_view name, double value, std::string_view unit) {
  std::printf("%.*s %.1f %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

// Sorts its own copy and takes the element at half the size, so an even count gives the upper of
// the two middle values: for 10 reloads, index 5, the sixth smallest. An empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The stream is a temporary, so the file is flushed and closed before this returns.
void writeFile(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The page logs "ready VERSION" at "deviceready", VERSION from its app.js.
fs::path makeApp(const fs::path& root, std::string_view name, bool closes) {
  const auto app = root / name;
  writeFile(app / "config.xml",
            R"(<widget id="org.example.benchdev"><feature name="Console">)"
            R"(<param name="ios-package" value="MVLLogger"/></feature></widget>)");
  writeFile(app / "Info.plist",
            R"(<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key>)"
            R"(<string>org.example.benchdev</string></dict></plist>)");
  writeFile(app / "www/index.html",
            fmt::format(R"(<!DOCTYPE html><html><body><script src="mavrel.js"></script>
<script src="app.js"></script><script>
document.addEventListener('deviceready', function () {{
  console.log('ready ' + version);{}
}});
</script></body></html>)",
                        closes ? " window.close();" : ""));
  // Version 0 is what both apps print first; the reload loop writes 1 and up, so no reload can be
  // mistaken for the first load.
  writeFile(app / "www/app.js", "var version = 0;\n");
  fs::copy_file(MAVREL_PAGE_LIBRARY, app / "www/mavrel.js");
  return app;
}

/// A program whose standard output the bench reads as it comes.
class Child {
 public:
  Child(std::vector<std::string> arguments, const fs::path& home) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      // HOME and the XDG_ variables are dropped before new ones are added, so the child keeps its
      // data under the given home, for example XDG_CACHE_HOME=<home>/cache.
      if (!text.starts_with("HOME=") && !text.starts_with("XDG_")) {
        environment.emplace_back(text);
      }
    }
    for (const auto& [name, sub] :
         {std::pair{"HOME", ""}, std::pair{"XDG_DATA_HOME", "/data"},
          std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_CONFIG_HOME", "/config"}}) {
      environment.push_back(fmt::format("{}={}{}", name, home.string(), sub));
    }
    // These pointers refer into the strings of environment, which must not change or grow until
    // the spawn is done.
    std::vector<char*> envp;
    for (auto& entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the duplicates made below for
    // its standard output and error stay open. If the pipe fails, both members stay -1 and
    // readUntil returns false.
    if (pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    if (posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      _pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or read would never report the end of output after
    // the child exits.
    close(out[1]);
    _out = out[0];
  }
  ~Child() {
    // A failed spawn leaves -1 here, and kill with -1 would signal every process it may reach.
    if (_pid > 0) {
      kill(_pid, SIGINT);
      waitpid(_pid, nullptr, 0);
    }
    if (_out >= 0) {
      close(_out);
    }
  }

  /// Reads until the output since the last call holds `line`; false at the end of the output.
  const std::string& output() const { return _buffer; }

  // Searches the whole unread part of the buffer after each read, so a text split across two
  // chunks is still found.
  bool readUntil(std::string_view line) {
    char chunk[4096];
    while (_buffer.find(line, _seen) == std::string::npos) {
      const ssize_t got = read(_out, chunk, sizeof chunk);
      if (got <= 0) {
        return false;
      }
      _buffer.append(chunk, static_cast<std::size_t>(got));
    }
    // Moving past the match makes the next call look only at later output; anything already read
    // beyond it stays available.
    _seen = _buffer.find(line, _seen) + line.size();
    return true;
  }

 private:
  pid_t _pid = -1;
  int _out = -1;
  std::string _buffer;
  std::size_t _seen = 0;
};

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  g_autofree char* made = g_dir_make_tmp("mavrel-bench-dev-XXXXXX", nullptr);
  const fs::path root = made;
  const auto devApp = makeApp(root, "dev", false);
  const auto runApp = makeApp(root, "run", true);

  std::vector<double> reloads;
  {
    Child dev({MAVREL_EXECUTABLE, "dev", devApp.string(), "--headless", "--timeout", "300"},
              root / "home");
    if (!dev.readUntil("[page] ready 0")) {
      std::fprintf(stderr, "mavrel-bench-dev: mavrel dev never showed its page:\n%s\n",
                   dev.output().c_str());
      return 1;
    }
    for (int version = 1; version <= kReloads; ++version) {
      const auto start = Clock::now();
      writeFile(devApp / "www/app.js", fmt::format("var version = {};\n", version));
      // The newline makes the number match whole: without it, "ready 1" would also match "ready
      // 10".
      if (!dev.readUntil(fmt::format("[page] ready {}\n", version))) {
        std::fprintf(stderr, "mavrel-bench-dev: reload %d never came\n", version);
        return 1;
      }
      reloads.push_back(since(start));
    }
  }
  std::vector<double> fresh;
  for (int round = 0; round < kFreshRuns; ++round) {
    // The clock starts before the process is created and is read before Child's destructor, so
    // start-up counts and shutdown does not. A run that never gets ready adds no value.
    const auto start = Clock::now();
    Child run({MAVREL_EXECUTABLE, "run", runApp.string(), "--headless", "--timeout", "60"},
              root / "home");
    if (run.readUntil("[page] ready 0")) {
      fresh.push_back(since(start));
    }
  }
  print("dev.reload.write_to_deviceready", median(reloads), "ms");
  print("dev.fresh_run.start_to_deviceready", median(fresh), "ms");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
