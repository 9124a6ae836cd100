// The soak: the demo application, headless on the real engine, with a page (soak.js) that calls
// every plugin in rounds for `--seconds N` (60 by default), with the demo's devices file
// answering its screens and a loopback server for its transfers. Every second, and at each pause
// between rounds, it samples the host process: resident memory, open descriptors and threads from
// /proc, GStreamer pipelines from the host's stats file (MAVREL_STATS_FILE) and the page's
// pending callbacks from its console lines. WebKit's web process is a process of its own: its
// memory is reported apart. Prints `name value unit` lines; start is the first pause at or after
// 10 s, end the last. With `--check` it exits 1 when the run grew past the goal: memory by 5% or
// more, descriptors, threads, pipelines or callbacks at all (the CI test).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/Json.h"

// POSIX leaves this declaration to the program. startHost() copies the entries, less those it sets
// itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mavrel::Json;

// A pause before this cannot be the start of the comparison, so parse() refuses a run that is not
// longer.
constexpr auto kWarmUp = std::chrono::seconds(10);
// The limit itself is already a miss: 200000 KiB growing to 210000 is exactly 0.05 and fails, to
// 209000 is 0.045 and passes.
constexpr double kMemoryGrowthLimit = 0.05;

// A file that cannot be opened reads as an empty string. The samples rely on it: the stats file
// may not be there yet, and a process may end between its listing and its reading.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A loopback HTTP server for the page's transfers: GET answers 64 KiB, anything else reads the
// body and answers "ok". One connection at a time, closed after its answer.
class LoopbackServer {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname() reads it
  // back. The thread starts last, once the socket it serves is listening.
  LoopbackServer() {
    _socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(_socket, 16) != 0 ||
        getsockname(_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("mavrel-bench-soak: loopback server");
      std::exit(2);
    }
    _port = ntohs(address.sin_port);
    _thread = std::thread([this] { serve(); });
  }
  // The order matters: serve() uses the socket until it has seen the flag, so the socket is closed
  // after the join. The join can take the 200 ms of a poll, or as long as an answer under way.
  ~LoopbackServer() {
    _stop = true;
    _thread.join();
    close(_socket);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return _port; }

 private:
  void serve() {
    while (!_stop) {
      pollfd ready{_socket, POLLIN, 0};
      // The timeout brings the loop back to _stop when nobody connects. A poll that fails, or is
      // interrupted, is tried again in the same way.
      if (poll(&ready, 1, 200) <= 0) {
        continue;
      }
      // Close-on-exec here and on the listening socket keeps both out of the host that startHost()
      // spawns, whose descriptors are what the soak counts.
      const int connection = accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        answer(connection);
        close(connection);
      }
    }
  }

  static void answer(int connection) {
    std::string request;
    char chunk[65536];
    std::size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
      const ssize_t got = read(connection, chunk, sizeof chunk);
      if (got <= 0) {
        return;
      }
      request.append(chunk, static_cast<std::size_t>(got));
      // The search runs over everything received so far, because the blank line that ends the
      // headers can be split between two reads.
      headerEnd = request.find("\r\n\r\n");
    }
    // Header names may come in any case, so the search uses a lower-case copy; the request itself
    // keeps its case for the "GET " test below.
    std::string lower = request.substr(0, headerEnd);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto lengthAt = lower.find("content-length:");
    // 15 is the length of "content-length:", and strtoul skips the blank after it. A request
    // without the header counts as having no body.
    const std::size_t length = lengthAt == std::string::npos
                                   ? 0
                                   : std::strtoul(lower.c_str() + lengthAt + 15, nullptr, 10);
    // The last read may have brought part of the body. With the header end at 100 and 150 bytes
    // received, 150 - 100 - 4 = 46 are body, the 4 being the blank line's characters.
    std::size_t body = request.size() - headerEnd - 4;
    // The body is counted and dropped, not kept. It is read to its end before the reply, since
    // closing a socket with unread data can reset the connection and lose the answer.
    while (body < length) {
      const ssize_t got = read(connection, chunk, sizeof chunk);
      if (got <= 0) {
        return;
      }
      body += static_cast<std::size_t>(got);
    }
    const std::string content = request.starts_with("GET ") ? std::string(65536, 's') : "ok";
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        content.size(), content);
    std::size_t sent = 0;
    // One write may take only part of the 64 KiB. With SIGPIPE ignored in main(), a client that
    // has gone away shows up here as a failed write and does not end the program.
    while (sent < reply.size()) {
      const ssize_t wrote = write(connection, reply.data() + sent, reply.size() - sent);
      if (wrote <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(wrote);
    }
  }

  int _socket = -1;
  int _port = 0;
  // Set by the thread that destroys the server and read by the serving one, hence atomic.
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// Which plugins the page calls: all, or those `--only` names (the start of a step's label, as
// "media" or "camera"), to find which one a growth comes from.
struct Plugins {
  std::vector<std::string> only;
  bool wanted(std::string_view name) const {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  }
};

// Enough answers for rounds of a tenth of a second and more (a screen that finds none left is
// cancelled, and a cancelled dialog calls no callback): confirm, scan and take, in the page's
// order.
Json devicesFile(const fs::path& demo, int seconds, const Plugins& plugins) {
  Json devices = Json::parse(readText(demo / "devices.json"));
  Json answers = Json::array();
  // A 60 second run gets 60 * 10 + 100 = 700 rounds of answers. A plugin left out by `--only` gets
  // none, as its unused answers would stand in the way of the ones the page does ask for.
  for (int round = 0; round < seconds * 10 + 100; ++round) {
    if (plugins.wanted("dialogs")) {
      answers.push_back({{"screen", "dialog"}, {"button", 1}});
    }
    if (plugins.wanted("scanner")) {
      answers.push_back({{"screen", "scanner"}, {"scan", true}});
    }
    if (plugins.wanted("camera")) {
      answers.push_back({{"screen", "camera"}, {"take", true}});
    }
  }
  devices["answers"] = std::move(answers);
  return devices;
}

fs::path makeApp(const fs::path& root, int seconds, int port, const Plugins& plugins) {
  const auto app = root / "app";
  fs::copy(MAVREL_DEMO_APP_DIR, app, fs::copy_options::recursive);
  auto config = readText(app / "config.xml");
  const std::string start = R"(<content src="index.html" />)";
  // The start page is found by its exact tag, so a change to that tag in the demo's config.xml has
  // to be made here too.
  if (const auto at = config.find(start); at != std::string::npos) {
    config.replace(at, start.size(), R"(<content src="soak.html" />)");
  }
  writeText(app / "config.xml", config);
  // The demo's own devices.json is read, as an argument, before writeText() opens the same file
  // and empties it.
  writeText(app / "devices.json", devicesFile(app, seconds, plugins).dump(1));
  fs::copy_file(MAVREL_SOAK_PAGE, app / "www/soak.js", fs::copy_options::overwrite_existing);
  std::string scripts;
  for (const auto& entry : fs::directory_iterator(app / "www")) {
    const auto name = entry.path().filename().string();
    // The dash keeps mavrel.js out of this list: the page below loads it first, by name. The
    // others come in whatever order the folder gives them, so they must not depend on one
    // another's order.
    if (name.starts_with("mavrel-") && name.ends_with(".js")) {
      scripts += fmt::format("<script src=\"{}\"></script>\n", name);
    }
  }
  // soakConfig is set before soak.js, which comes last, after the libraries. The list goes in as
  // JSON, which is also a JavaScript array: ["media","camera"], or [] for all plugins.
  writeText(
      app / "www/soak.html",
      fmt::format("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>\n"
                  "<script>window.soakConfig = {{seconds: {}, port: {}, only: {}}};</script>\n"
                  "<script src=\"mavrel.js\"></script>\n{}"
                  "<script src=\"soak.js\"></script>\n</body></html>\n",
                  seconds, port, Json(plugins.only).dump(), scripts));
  return app;
}

struct Sample {
  double at = 0;  // seconds since the start
  long rssKiB = 0;
  long webRssKiB = 0;
  long fds = 0;
  long threads = 0;
  // -1 here and in callbacks means no figure yet: the stats file has no pipelines line, or the
  // page has not reported a pause.
  long pipelines = -1;
  long callbacks = -1;
  long calls = 0;
  std::vector<std::string> fdTargets;  // what each descriptor names, taken at pauses
};

std::vector<std::string> descriptorTargets(const fs::path& folder) {
  std::vector<std::string> targets;
  std::error_code error;
  // Descriptors come and go while the host runs, so errors end the listing and do not throw.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code unreadable;
    // A descriptor closed since the listing gives an empty name, which is kept in the list.
    auto target = fs::read_symlink(it->path(), unreadable).string();
    // A file removed while open is still the same descriptor.
    if (target.ends_with(" (deleted)")) {
      target.resize(target.size() - 10);
    }
    targets.push_back(std::move(target));
  }
  // misses() compares two of these lists with set_difference, which needs both sorted.
  std::sort(targets.begin(), targets.end());
  return targets;
}

long countEntries(const fs::path& folder) {
  std::error_code error;
  long count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// The field is passed with its colon: from "VmRSS:   123456 kB" strtol skips the blanks and stops
// at the unit, giving 123456. A missing field or a process that is gone gives 0.
long statusField(const fs::path& status, std::string_view field) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) {
      return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
  }
  return 0;
}

// WebKit's web processes descend from the host (through its sandbox, when there is one).
long webProcessesRssKiB(pid_t host) {
  struct Process {
    pid_t parent = 0;
    bool web = false;
  };
  std::map<pid_t, Process> processes;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const auto stat = readText(it->path() / "stat");
    // The process name stands in parentheses and may itself hold blanks or parentheses, so the
    // fields are read after the last one: "12 (a) b) S 7" gives state S and parent 7.
    const auto close = stat.rfind(')');
    char state = 0;
    int parent = 0;
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2) {
      // The kernel cuts a process name to 15 characters, so the name is matched in its cut form,
      // without the final letters.
      processes[std::atoi(it->path().filename().c_str())] = {
          parent, stat.find("(WebKitWebProces") != std::string::npos};
    }
  }
  const auto descends = [&](pid_t pid) {
    // Climbs from parent to parent: with 30 under 20 and 20 under the host, the second step finds
    // the host. The bound of 8 also ends the climb if a listing taken while processes change were
    // to hold a loop.
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
      const auto found = processes.find(pid);
      if (found == processes.end()) {
        return false;
      }
      pid = found->second.parent;
      if (pid == host) {
        return true;
      }
    }
    return false;
  };
  long total = 0;
  for (const auto& [pid, process] : processes) {
    if (process.web && descends(pid)) {
      total += statusField(fmt::format("/proc/{}/status", pid), "VmRSS:");
    }
  }
  return total;
}

// What the page reported last: its calls answered and callbacks pending, and whether it paused.
struct PageState {
  // Guards all the fields below while the reader thread runs: readOutput() writes them, and the
  // main loop and sample() read them.
  std::mutex lock;
  std::condition_variable changed;
  long calls = 0;
  long callbacks = -1;
  // A count and not a flag, so that the main loop can tell a new pause by comparing it with the
  // last one it saw.
  int pauses = 0;  // rounds ended so far
  bool done = false;
  bool closed = false;
  std::deque<std::string> lastLines;
  std::vector<std::string> failures;
};

// Runs on a thread of its own until every write end of the pipe is closed. It takes over the
// descriptor: fclose() closes it.
void readOutput(int fd, PageState& page) {
  FILE* stream = fdopen(fd, "r");
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, stream) > 0) {
    std::string_view text(line);
    while (text.ends_with('\n')) {
      text.remove_suffix(1);
    }
    // Taken anew for each line and not held across getline(), which can block for as long as the
    // host is silent.
    const std::lock_guard hold(page.lock);
    page.lastLines.emplace_back(text);
    if (page.lastLines.size() > 40) {
      page.lastLines.pop_front();
    }
    long calls = 0;
    long callbacks = 0;
    // The words may stand anywhere in the line, so text the host puts before them does no harm.
    // "soak idle 420 3" means 420 calls answered and 3 callbacks pending.
    if (const auto at = text.find("soak idle ");
        at != std::string_view::npos && std::sscanf(std::string(text.substr(at)).c_str(),
                                                    "soak idle %ld %ld", &calls, &callbacks) == 2) {
      page.calls = calls;
      page.callbacks = callbacks;
      ++page.pauses;
      page.changed.notify_all();
    } else if (text.find("soak done ") != std::string_view::npos) {
      page.done = true;
    } else if (text.find("soak failed ") != std::string_view::npos && page.failures.size() < 20) {
      page.failures.emplace_back(text);
    }
  }
  free(line);
  fclose(stream);
  const std::lock_guard hold(page.lock);
  // This is what ends the main loop, so it has to be set and announced on the way out whatever the
  // host printed.
  page.closed = true;
  page.changed.notify_all();
}

// Returns the child's pid, with the read end of its stdout and stderr in output, or -1 with output
// untouched and no pipe left open.
pid_t startHost(const fs::path& root, const fs::path& app, int seconds, int& output) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    // These entries are set anew below. Left in, they would appear twice, and the host could read
    // or write the user's own folders.
    if (!text.starts_with("HOME=") && !text.starts_with("XDG_") &&
        !text.starts_with("MAVREL_STATS_FILE=")) {
      environment.emplace_back(text);
    }
  }
  const auto home = root / "home";
  for (const auto& [name, sub] :
       {std::pair{"HOME", ""}, std::pair{"XDG_DATA_HOME", "/data"},
        std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_CONFIG_HOME", "/config"}}) {
    fs::create_directories(home.string() + sub);
    environment.push_back(fmt::format("{}={}{}", name, home.string(), sub));
  }
  environment.push_back(fmt::format("MAVREL_STATS_FILE={}", (root / "stats").string()));
  std::vector<std::string> arguments = {MAVREL_DEMO_EXECUTABLE,
                                        "run",
                                        "--headless",
                                        "--devices",
                                        (app / "devices.json").string(),
                                        "--timeout",
                                        std::to_string(seconds + 300),
                                        app.string()};
  // argv and envp point into the strings above, so neither vector may change from here until the
  // spawn.
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  int out[2];
  // Both ends close on exec, but the copies made by dup2 do not carry that flag, so the child has
  // the pipe as its stdout and stderr and nothing more of it.
  if (pipe2(out, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write end: while one is open here, the reader would not see the
  // end of the output after the host has gone.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return -1;
  }
  output = out[0];
  return child;
}

Sample sample(pid_t host, const fs::path& stats, PageState& page, Clock::time_point started) {
  const fs::path process = fmt::format("/proc/{}", host);
  Sample taken;
  taken.at = std::chrono::duration<double>(Clock::now() - started).count();
  taken.rssKiB = statusField(process / "status", "VmRSS:");
  taken.fds = countEntries(process / "fd");
  taken.threads = countEntries(process / "task");
  taken.webRssKiB = webProcessesRssKiB(host);
  const auto figures = readText(stats);
  if (figures.starts_with("pipelines ")) {
    taken.pipelines = std::strtol(figures.c_str() + 10, nullptr, 10);
  }
  // Taken after the slow reads of /proc, so that the reader thread is not held up. The caller must
  // not hold this lock.
  const std::lock_guard hold(page.lock);
  taken.callbacks = page.callbacks;
  taken.calls = page.calls;
  return taken;
}

void print(std::string_view name, double value, std::string_view unit) {
  std::printf("%.*s %.0f %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

struct Options {
  int seconds = 60;
  bool check = false;
  bool series = false;  // every second's sample on stderr, to see the shape of a growth
  Plugins plugins;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--check") {
      options.check = true;
    } else if (argument == "--series") {
      options.series = true;
    } else if (argument == "--only" && i + 1 < argc) {
      std::stringstream names(argv[++i]);
      for (std::string name; std::getline(names, name, ',');) {
        options.plugins.only.push_back(name);
      }
    } else if (argument == "--seconds" && i + 1 < argc) {
      options.seconds = std::atoi(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  // Text that is not a number becomes 0 through atoi and is refused here as well; 10 is refused,
  // 11 is the shortest run.
  if (options.seconds <= std::chrono::seconds(kWarmUp).count()) {
    return std::nullopt;
  }
  return options;
}

// The goal, with a reason for each miss.
std::vector<std::string> misses(const Sample& start, const Sample& end) {
  std::vector<std::string> found;
  const double growth = static_cast<double>(end.rssKiB - start.rssKiB) / start.rssKiB;
  if (growth >= kMemoryGrowthLimit) {
    found.push_back(fmt::format(
        "resident memory grew {:.1f}% after the warm-up ({} -> {} KiB), {:.0f}% allowed",
        growth * 100, start.rssKiB, end.rssKiB, kMemoryGrowthLimit * 100));
  }
  // No allowance for these: one more at the end than at the start is a miss, while fewer is fine.
  const struct {
    const char* name;
    long start;
    long end;
  } counts[] = {{"open descriptors", start.fds, end.fds},
                {"threads", start.threads, end.threads},
                {"GStreamer pipelines", start.pipelines, end.pipelines},
                {"pending page callbacks", start.callbacks, end.callbacks}};
  for (const auto& count : counts) {
    if (count.end > count.start) {
      found.push_back(
          fmt::format("{} grew after the warm-up: {} -> {}", count.name, count.start, count.end));
    }
  }
  // Names are compared only when the count grew. A socket or pipe that was closed and opened again
  // has a new number in its name and would otherwise look like a leak.
  if (end.fds <= start.fds) {
    return found;
  }
  std::vector<std::string> opened;
  // Repeated names are counted: one open once at the start and three times at the end is listed
  // twice.
  std::set_difference(end.fdTargets.begin(), end.fdTargets.end(), start.fdTargets.begin(),
                      start.fdTargets.end(), std::back_inserter(opened));
  for (const auto& target : opened) {
    found.push_back(fmt::format("open at the end, not at the start: {}", target));
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(
        stderr,
        "usage: %s [--seconds N (more than 10)] [--check] [--series] [--only media,camera,...]\n",
        argv[0]);
    return 2;
  }
  // Set before the server's thread starts. An ignored signal stays ignored across a spawn, so the
  // host begins with it ignored too.
  signal(SIGPIPE, SIG_IGN);
  const fs::path root = fs::temp_directory_path() / fmt::format("mavrel-soak-{}", getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  // Comes before makeApp(), which writes the port into the page, and lives until main() returns,
  // so it outlasts the host.
  LoopbackServer server;
  const auto app = makeApp(root, options->seconds, server.port(), options->plugins);
  int output = -1;
  const auto started = Clock::now();
  const pid_t host = startHost(root, app, options->seconds, output);
  if (host < 0) {
    std::fprintf(stderr, "mavrel-bench-soak: cannot start %s\n", MAVREL_DEMO_EXECUTABLE);
    return 2;
  }
  PageState page;
  // Reading starts at once and goes on throughout: a full pipe would block the host as it prints.
  std::thread reader([&] { readOutput(output, page); });

  std::vector<Sample> everySecond;
  std::vector<Sample> pauses;  // at the ends of rounds, nothing in flight
  auto nextSecond = started + std::chrono::seconds(1);
  int pausesSeen = 0;
  for (;;) {
    std::unique_lock hold(page.lock);
    // Wakes for a new pause, for the end of the output, or at the next full second, whichever is
    // first.
    page.changed.wait_until(hold, nextSecond,
                            [&] { return page.closed || page.pauses != pausesSeen; });
    const bool closed = page.closed;
    const bool paused = page.pauses != pausesSeen;
    // Pauses that came together are taken as one: a count going from 3 to 5 gives a single sample.
    pausesSeen = page.pauses;
    // sample() takes the same mutex, which is not recursive, so holding on to it here would
    // deadlock.
    hold.unlock();
    if (closed) {
      break;
    }
    if (paused) {
      pauses.push_back(sample(host, root / "stats", page, started));
      pauses.back().fdTargets = descriptorTargets(fmt::format("/proc/{}/fd", host));
    }
    if (Clock::now() >= nextSecond) {
      everySecond.push_back(sample(host, root / "stats", page, started));
      if (options->series) {
        const auto& taken = everySecond.back();
        std::fprintf(stderr,
                     "soak.sample %.0f s: rss %ld KiB, fds %ld, threads %ld, pipelines %ld, "
                     "callbacks %ld, calls %ld, web rss %ld KiB\n",
                     taken.at, taken.rssKiB, taken.fds, taken.threads, taken.pipelines,
                     taken.callbacks, taken.calls, taken.webRssKiB);
      }
      // Steps from the planned second and not from now, so the time a sample takes does not add up
      // to a drift.
      nextSecond += std::chrono::seconds(1);
    }
  }
  int status = 0;
  // Until this call a host that has ended keeps its pid, so the samples above could not have read
  // another process's figures under it.
  waitpid(host, &status, 0);
  // After the join nothing else touches page, so the code below reads it without the lock.
  reader.join();

  const auto warm = std::chrono::duration<double>(kWarmUp).count();
  const auto start = std::find_if(pauses.begin(), pauses.end(),
                                  [&](const Sample& taken) { return taken.at >= warm; });
  // All three are needed: an exit of its own, status 0, and the page's line that it is done. A
  // host that stops early with status 0 still counts as failed.
  const bool ended = WIFEXITED(status) && WEXITSTATUS(status) == 0 && page.done;
  if (!ended || start == pauses.end()) {
    std::fprintf(stderr, "mavrel-bench-soak: the run %s; its last lines:\n",
                 !ended ? "did not end as the page ends it" : "had no pause after the warm-up");
    for (const auto& line : page.lastLines) {
      std::fprintf(stderr, "  %s\n", line.c_str());
    }
    return 1;
  }
  // A start was found, so there is at least one pause. If it is also the last, start and end are
  // the same sample and show no growth.
  const Sample& end = pauses.back();
  // Peaks over every sample after the warm-up, in flight or not: what the run held at most.
  Sample peak = *start;
  for (const auto* samples : {&everySecond, &pauses}) {
    for (const auto& taken : *samples) {
      if (taken.at < warm) {
        continue;
      }
      peak.rssKiB = std::max(peak.rssKiB, taken.rssKiB);
      peak.webRssKiB = std::max(peak.webRssKiB, taken.webRssKiB);
      peak.fds = std::max(peak.fds, taken.fds);
      peak.threads = std::max(peak.threads, taken.threads);
      peak.pipelines = std::max(peak.pipelines, taken.pipelines);
      peak.callbacks = std::max(peak.callbacks, taken.callbacks);
    }
  }
  const struct {
    const char* name;
    // A pointer to the member lets one row of the table read the same figure from the start, peak
    // and end samples.
    long Sample::*figure;
    const char* unit;
  } figures[] = {{"rss_kib", &Sample::rssKiB, "KiB"},
                 {"fds", &Sample::fds, "fds"},
                 {"threads", &Sample::threads, "threads"},
                 {"pipelines", &Sample::pipelines, "pipelines"},
                 {"callbacks", &Sample::callbacks, "callbacks"},
                 {"web_process_rss_kib", &Sample::webRssKiB, "KiB"}};
  for (const auto& figure : figures) {
    print(fmt::format("soak.{}.start", figure.name), (*start).*figure.figure, figure.unit);
    print(fmt::format("soak.{}.peak", figure.name), peak.*figure.figure, figure.unit);
    print(fmt::format("soak.{}.end", figure.name), end.*figure.figure, figure.unit);
  }
  print("soak.calls", end.calls, "calls");
  // The page's failures are printed in every finished run, but they change the exit status only
  // with `--check`.
  for (const auto& failure : page.failures) {
    std::fprintf(stderr, "mavrel-bench-soak: %s\n", failure.c_str());
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (!options->check) {
    return 0;
  }
  const auto found = misses(*start, end);
  for (const auto& miss : found) {
    std::fprintf(stderr, "mavrel-bench-soak: %s\n", miss.c_str());
  }
  if (!found.empty()) {
    std::fprintf(stderr, "mavrel-bench-soak: the host's last lines:\n");
    for (const auto& line : page.lastLines) {
      std::fprintf(stderr, "  %s\n", line.c_str());
    }
  }
  // 0 is a run within the goal, 1 a miss, a failed step or a run that did not finish, and 2,
  // above, a wrong option or a host or server that could not start.
  return found.empty() && page.failures.empty() ? 0 : 1;
}
