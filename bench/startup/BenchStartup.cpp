// Cold starts of `mavrel run` to "deviceready", each a fresh process as a user's CI starts it:
// --headless (WebKitGTK on the run's own Xvfb) beside --engine jsc and beside a window on a
// display that is already running; and what each test of `mavrel test` adds, from runs of 1 and
// of 101 empty tests. Prints "name value unit" lines; an argument keeps only the figures whose
// names contain it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "backends/gtk/VirtualDisplay.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The count is odd, so the median is a value that was measured: of 5 sorted times it is the third.
constexpr int kRounds = 5;
constexpr std::string_view kReadyLine = "[page] ready";

std::string filter;

// An empty filter is found at position 0 of every name, so without an argument both groups in main
// run.
bool wanted(std::string_view name) {
  return name.find(filter) != std::string_view::npos;
}

void print(std::string_view name, double value, std::string_view unit) {
  // A string_view need not end in a null byte, so its length goes along as the precision, which
  // printf takes as an int.
  std::printf("%.*s %.1f %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  // Into a pipe stdout is block buffered; flushing lets a reader see each figure as soon as it is
  // known.
  std::fflush(stdout);
}

// Takes its own copy to sort, so the caller's order stays. An even count gives the upper of the
// two middle values (4 values: index 2), and an empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The defaults are also the answer when the pipe or the process can't be made. An exitCode of -1
// stands for that and for an end by signal.
struct Timing {
  double ready = 0;           // ms from the start to the ready line; 0 when it never came
  double exited = 0;          // ms from the start to the exit
  double maxResidentKiB = 0;  // of the host process
  int exitCode = -1;
};

/// Starts the program, notes when it prints the ready line and when it ends.
Timing timeRun(const std::vector<std::string>& arguments, const fs::path& home) {
  // HOME and all XDG_ variables are left out before the bench's own are added, so the child gets
  // each name once and doesn't use the user's folders. With home /tmp/b/home, XDG_CACHE_HOME
  // becomes /tmp/b/home/cache.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("HOME=") && !text.starts_with("XDG_")) {
      environment.emplace_back(text);
    }
  }
  for (const auto& [name, sub] :
       {std::pair{"HOME", ""}, std::pair{"XDG_DATA_HOME", "/data"},
        std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_CONFIG_HOME", "/config"}}) {
    environment.push_back(fmt::format("{}={}{}", name, home.string(), sub));
  }
  // These pointers lead into the strings of environment, so that vector must be complete first:
  // growing it could move the strings. It must also outlive the spawn.
  std::vector<char*> envp;
  for (auto& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  // argv wants writable char pointers, which the const arguments can't give.
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (auto& argument : copy) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; only the duplicate made on its stdout,
  // which doesn't inherit the flag, survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Timing timing;
  // Taken right before the spawn, so creating and loading the process counts towards both times.
  const auto started = Clock::now();
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end, or the read loop below would never see the end of the
  // output.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return timing;
  }
  std::string buffer;
  char chunk[4096];
  ssize_t got = 0;
  // Reads on to the end of the output even after the ready line, so the child can't block on a
  // full pipe.
  while ((got = read(out[0], chunk, sizeof chunk)) > 0) {
    buffer.append(chunk, static_cast<std::size_t>(got));
    // The whole buffer is searched, since the line may be split between two reads. Only the first
    // sighting sets the time.
    if (timing.ready == 0 && buffer.find(kReadyLine) != std::string::npos) {
      timing.ready = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage would give the maximum over all
  // children so far. Linux counts ru_maxrss in KiB.
  wait4(child, &status, 0, &usage);
  timing.exited = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  timing.maxResidentKiB = static_cast<double>(usage.ru_maxrss);
  timing.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Exit codes 0 and 1 pass silently. Others show the captured output on stderr, which keeps
  // stdout to the figures.
  if (timing.exitCode != 0 && timing.exitCode != 1) {
    std::fprintf(stderr, "%s ended with %d:\n%s\n", arguments.back().c_str(), timing.exitCode,
                 buffer.c_str());
  }
  return timing;
}

void writeFile(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The name must be new under root, as copy_file throws when its target exists. The copy comes last
// because writeFile creates the www folder.
fs::path makeApp(const fs::path& root, std::string_view name, std::string_view testPage) {
  const auto app = root / name;
  writeFile(app / "config.xml",
            R"(<widget id="org.example.bench"><feature name="Console">)"
            R"(<param name="ios-package" value="MVLLogger"/></feature></widget>)");
  writeFile(app / "Info.plist",
            R"(<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key>)"
            R"(<string>org.example.bench</string></dict></plist>)");
  // The logged word yields the line timeRun waits for, and closing the window lets the run end
  // before its timeout.
  writeFile(app / "www/index.html",
            R"(<!DOCTYPE html><html><body><script src="mavrel.js"></script><script>
document.addEventListener('deviceready', function () { console.log('ready'); window.close(); });
</script></body></html>)");
  writeFile(app / "www/test.html", testPage);
  fs::copy_file(MAVREL_PAGE_LIBRARY, app / "www/mavrel.js");
  return app;
}

// Doubled braces are fmt's escape for single ones; only the lone pair takes the count.
std::string testPage(int count) {
  return fmt::format(R"(<!DOCTYPE html><html><body><script src="mavrel.js"></script><script>
var t = mavrel.require('mavrel/test');
for (var i = 0; i < {}; i++) {{ t.test('empty ' + i, function () {{}}); }}
</script></body></html>)",
                     count);
}

void benchStartup(const fs::path& root) {
  const auto app = makeApp(root, "app", testPage(1));
  struct Mode {
    std::string name;
    std::vector<std::string> options;
  };
  const std::vector<Mode> modes = {
      {"headless", {"--headless"}},
      {"jsc", {"--engine", "jsc"}},
      {"window", {}},
  };
  // Indexed like modes: timings[1] holds the jsc rounds.
  std::vector<std::vector<Timing>> timings(modes.size());
  // Alternating rounds share the machine's state (page cache, load) fairly.
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t m = 0; m < modes.size(); ++m) {
      std::vector<std::string> arguments = {MAVREL_EXECUTABLE, "run"};
      arguments.insert(arguments.end(), modes[m].options.begin(), modes[m].options.end());
      arguments.insert(arguments.end(), {"--timeout", "60", app.string()});
      timings[m].push_back(timeRun(arguments, root / "home"));
    }
  }
  for (std::size_t m = 0; m < modes.size(); ++m) {
    std::vector<double> ready;
    std::vector<double> exited;
    std::vector<double> resident;
    for (const auto& timing : timings[m]) {
      ready.push_back(timing.ready);
      exited.push_back(timing.exited);
      resident.push_back(timing.maxResidentKiB / 1024.0);
    }
    print(fmt::format("startup.{}.deviceready", modes[m].name), median(ready), "ms");
    print(fmt::format("startup.{}.exit", modes[m].name), median(exited), "ms");
    print(fmt::format("startup.{}.host_max_rss", modes[m].name), median(resident), "MiB");
  }
}

// Both runs pay the same start and exit, so their difference is the cost of the 100 extra tests.
// With 900 ms for one test and 1400 ms for 101, each test adds 5 ms. Subtracting within a round,
// before the median, compares runs made under similar load.
void benchTests(const fs::path& root) {
  const auto one = makeApp(root, "one", testPage(1));
  const auto many = makeApp(root, "many", testPage(101));
  std::vector<double> perTest;
  std::vector<double> single;
  for (int round = 0; round < kRounds; ++round) {
    const auto first =
        timeRun({MAVREL_EXECUTABLE, "test", one.string(), "--timeout", "120"}, root / "home");
    const auto second =
        timeRun({MAVREL_EXECUTABLE, "test", many.string(), "--timeout", "120"}, root / "home");
    single.push_back(first.exited);
    perTest.push_back((second.exited - first.exited) / 100.0);
  }
  print("test.run_of_one_empty_test", median(single), "ms");
  print("test.per_empty_test", median(perTest), "ms");
}

}  // namespace

int main(int argc, char** argv) {
  filter = argc > 1 ? argv[1] : "";
  g_autofree char* made = g_dir_make_tmp("mavrel-bench-startup-XXXXXX", nullptr);
  const fs::path root = made;
  // The display the windowed runs use, running before the first of them starts; the other
  // modes start their own or need none.
  std::string error;
  const auto display = mavrel::VirtualDisplay::start(error);
  if (!display) {
    std::fprintf(stderr, "mavrel-bench-startup: %s\n", error.c_str());
    return 1;
  }
  if (wanted("startup.")) {
    benchStartup(root);
  }
  if (wanted("test.")) {
    benchTests(root);
  }
  // The error_code overload keeps a failed cleanup from throwing after the figures are printed.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
