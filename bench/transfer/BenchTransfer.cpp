// Downloading and uploading a 200 MB file over loopback: through the page and the transfer plugin
// (page -> plugin -> file and back), beside the curl command-line tool against the same server in
// the same run. The server is a plain socket server in a child process, so that its memory and its
// work stay out of this process's figures. Prints "name value unit" lines: the best of a few rounds
// in MB/s, and this process's peak resident memory during the plugin's transfers.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "base/Log.h"
#include "bench/support/JscBenchApp.h"
#include "core/MVLPluginRegistry.h"
#include "plugins/file/MVLFile.h"
#include "plugins/filetransfer/MVLFileTransfer.h"

namespace mavrel {
namespace {

using Clock = std::chrono::steady_clock;
// Decimal bytes, in step with the division by 1e6 below. The server announces and sends this many
// bytes, so big.bin must be exactly as long.
constexpr std::size_t kFileSize = 200 * 1000 * 1000;
constexpr int kRounds = 3;

constexpr std::string_view kPage = R"(<html><body>
<script src="mavrel.js"></script>
<script src="mavrel-filetransfer.js"></script>
<script>
var FileTransfer = mavrel.require('mavrel/filetransfer').FileTransfer;
var state = {};
function finish(value) { state = value; window.close(); }
function download(url) {
  new FileTransfer().download(url, 'mvlfile://localhost/temporary/down.bin').then(
    function (entry) { finish({ok: true}); }, function (error) { finish({error: error}); });
}
function upload(url) {
  new FileTransfer().upload('mvlfile://localhost/temporary/big.bin', url,
    {headers: {'Content-Type': 'application/octet-stream'}}).then(
    function (answer) { finish({ok: answer.responseCode === 200}); },
    function (error) { finish({error: error}); });
}
document.addEventListener('deviceready', function () { window.ready = true; });
</script></body></html>)";

double megabytesPerSecond(Clock::duration elapsed) {
  return static_cast<double>(kFileSize) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// One connection of the server: GET sends the file, any other method reads the body away.
void serveConnection(int connection, const std::string& file) {
  std::string head;
  char buffer[1 << 16];
  // The head may come in several pieces, and the last piece may already carry the start of the
  // body. A client that closes before the blank line gets no answer.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto got = ::read(connection, buffer, sizeof buffer);
    if (got <= 0) {
      ::close(connection);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // The loop above ends only once the blank line is there, so the search succeeds; 4 skips its
  // "\r\n\r\n".
  const auto bodyStart = head.find("\r\n\r\n") + 4;
  if (head.starts_with("GET ")) {
    const auto reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFileSize) +
                       "\r\nConnection: close\r\n\r\n";
    (void)::write(connection, reply.data(), reply.size());
    const int fd = ::open(file.c_str(), O_RDONLY);
    off_t offset = 0;
    // sendfile moves offset forward itself and may send less than asked, so each pass asks for the
    // rest. An error or the end of the file stops the loop.
    while (offset < static_cast<off_t>(kFileSize) &&
           ::sendfile(connection, fd, &offset, kFileSize - static_cast<std::size_t>(offset)) > 0) {
    }
    ::close(fd);
  } else {
    std::size_t length = 0;
    // The search minds the case of letters, hence two spellings. With neither, length stays 0 and
    // the answer goes out without waiting for a body.
    for (const auto* name : {"Content-Length: ", "content-length: "}) {
      if (const auto at = head.find(name); at != std::string::npos) {
        length = std::stoull(head.substr(at + std::strlen(name)));
      }
    }
    // Counts the body bytes that came with the head. With a 200-byte head and 1000 bytes behind
    // it, received starts at 1000; starting at 0 would wait for bytes that never come.
    std::size_t received = head.size() - bodyStart;
    while (received < length) {
      const auto got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      received += static_cast<std::size_t>(got);
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::write(connection, reply.data(), reply.size());
  }
  ::shutdown(connection, SHUT_WR);
  // Reads until the client closes its side too. Closing with unread bytes in the socket makes TCP
  // reset the connection, which can cost the client the end of the reply.
  while (::read(connection, buffer, sizeof buffer) > 0) {
  }
  ::close(connection);
}

/// Forks the server; answers its port. The bench kills it at the end.
int startServer(const std::string& file, pid_t* child) {
  // The socket listens before the fork, so a client may connect at once: the kernel queues the
  // connection until the child reaches accept.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel choose a free one; getsockname below reads it back into the
  // same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 16);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  *child = ::fork();
  // The child must not leave this loop: it would return into its own copy of the Bench constructor
  // and run the benchmark a second time.
  if (*child == 0) {
    while (true) {
      const int connection = ::accept(listener, nullptr, nullptr);
      // One at a time: the runs are one after the other.
      if (connection >= 0) {
        serveConnection(connection, file);
      }
    }
  }
  ::close(listener);
  return ntohs(address.sin_port);
}

// Reads the highest resident size from Linux's status file. For "VmHWM: 51200 kB", substr(6) drops
// the label and stoul stops at the unit, giving 51200. Without such a line the answer is 0.
std::size_t peakResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      return std::stoul(line.substr(6));
    }
  }
  return 0;
}

// Writing 5 to clear_refs makes Linux set the peak back to the current resident size. The
// temporary stream is flushed and closed at the end of the statement.
void resetPeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

class Bench {
 public:
  Bench() {
    MVLPluginRegistry::shared().registerClass<MVLFile>("MVLFile");
    MVLPluginRegistry::shared().registerClass<MVLFileTransfer>("MVLFileTransfer");
    _app = std::make_unique<bench::JscBenchApp>(
        R"(<widget><feature name="File"><param name="ios-package" value="MVLFile"/>)"
        R"(<param name="onload" value="true"/></feature>)"
        R"(<feature name="FileTransfer"><param name="ios-package" value="MVLFileTransfer"/>)"
        R"(</feature></widget>)",
        kPage, std::initializer_list<std::string_view>{"mavrel.js", "mavrel-filetransfer.js"});
    const auto folder = _app->root() / "home" / "tmp";
    std::filesystem::create_directories(folder);
    _file = (folder / "big.bin").string();
    // Written a megabyte at a time, so the set-up does not count in the memory figure.
    std::ofstream out(_file, std::ios::binary);
    // The fixed seed gives the same bytes in each run.
    std::mt19937 random(7);
    std::string block(1 << 20, '\0');
    // The block is 1,048,576 bytes, which does not divide the size evenly: 190 full blocks make
    // 199,229,440 bytes, and the 191st pass writes the remaining 770,560.
    for (std::size_t written = 0; written < kFileSize; written += block.size()) {
      std::generate(block.begin(), block.end(), [&random] { return static_cast<char>(random()); });
      out.write(block.data(),
                static_cast<std::streamsize>(std::min(block.size(), kFileSize - written)));
    }
    // Closed before the fork, so the file is complete when the server opens it and the child
    // inherits no unwritten buffer.
    out.close();
    _port = startServer(_file, &_server);
  }
  ~Bench() {
    ::kill(_server, SIGKILL);
    ::waitpid(_server, nullptr, 0);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + std::string(path);
  }

  // The action names a function of the page, "download" or "upload". Its finish() stores the
  // outcome in state and closes the window, which ends runUntilClosed.
  double plugin(std::string_view action) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto elapsed = _app->runUntilClosed(std::string(action) + "('" + url("/big") + "')");
      // After an error state has no ok, so this reads "undefined". One failed round makes the
      // whole figure 0, even after good ones.
      if (_app->eval("String(state.ok)") != "true") {
        std::fprintf(stderr, "%s failed: %s\n", std::string(action).c_str(),
                     _app->eval("JSON.stringify(state)").c_str());
        return 0;
      }
      best = std::max(best, megabytesPerSecond(elapsed));
    }
    return best;
  }

  // The time includes starting the shell and curl. The -f option turns an HTTP error status into a
  // failing exit code, so an error answer is not timed as a transfer.
  double curl(std::string_view arguments) {
    const auto command = "curl -s -f " + std::string(arguments);
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = Clock::now();
      if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        return 0;
      }
      best = std::max(best, megabytesPerSecond(Clock::now() - start));
    }
    return best;
  }

  const std::string& file() const { return _file; }
  // A different name from the page's down.bin, so the two downloads do not write to the same file.
  std::filesystem::path downloaded() const { return _app->root() / "home" / "tmp" / "curl.bin"; }

 private:
  std::unique_ptr<bench::JscBenchApp> _app;
  std::string _file;
  pid_t _server = 0;
  int _port = 0;
};

}  // namespace
}  // namespace mavrel

int main() {
  using namespace mavrel;
  setLogSink([](std::string_view) {});
  Bench bench;
  // Read before the reset, so this is the peak since the process started, set-up included.
  const auto before = peakResidentKilobytes();
  resetPeakResident();
  const double download = bench.plugin("download");
  const double upload = bench.plugin("upload");
  // Taken before the curl rounds, so the figure covers both plugin directions and nothing later.
  const auto peak = peakResidentKilobytes();
  const double curlDownload =
      bench.curl("-o '" + bench.downloaded().string() + "' '" + bench.url("/big") + "'");
  // -T sends a PUT, which the server takes as an upload since it is not a GET. The empty Expect
  // header stops curl from waiting for a "100 Continue" that this server does not send.
  const double curlUpload =
      bench.curl("-o /dev/null -H 'Expect:' -T '" + bench.file() +
                 "' -H 'Content-Type: application/octet-stream' '" + bench.url("/up") + "'");
  std::printf("transfer.download.mavrel %.1f MB/s\n", download);
  std::printf("transfer.download.curl %.1f MB/s\n", curlDownload);
  std::printf("transfer.upload.mavrel %.1f MB/s\n", upload);
  std::printf("transfer.upload.curl %.1f MB/s\n", curlUpload);
  // Above 1 the plugin is faster than curl. A failed curl run has the rate 0, and the ratio is
  // then printed as 0 instead of dividing by it.
  std::printf("transfer.download.ratio %.2f x\n", curlDownload > 0 ? download / curlDownload : 0);
  std::printf("transfer.upload.ratio %.2f x\n", curlUpload > 0 ? upload / curlUpload : 0);
  std::printf("transfer.peak_rss.before %.1f MB\n", static_cast<double>(before) / 1024);
  std::printf("transfer.peak_rss.during %.1f MB\n", static_cast<double>(peak) / 1024);
  return 0;
}
