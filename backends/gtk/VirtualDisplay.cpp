/*
 * Starts Xvfb as a child process and points this process's environment at it. The cookie file is
 * written first, then the server is forked with the write end of a pipe, through which it reports
 * its display number; the environment changes only after that number has arrived. From its
 * creation the VirtualDisplay object owns the folder, and after the fork the child too, so its
 * destructor also cleans up after a failed start.
 */
#include "backends/gtk/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <glib.h>

namespace mavrel {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);

// Writes a two-byte length, high byte first, and then the bytes: the 18 characters of
// MIT-MAGIC-COOKIE-1 are preceded by 0x00 0x12. A field must be shorter than 65536 bytes.
void appendCounted(std::string& out, std::string_view field) {
  out += static_cast<char>((field.size() >> 8) & 0xff);
  out += static_cast<char>(field.size() & 0xff);
  out += field;
}

// One entry for any address and display number (family "wild"), holding a fresh cookie; libXau
// and the server read this format.
bool writeAuthority(const std::filesystem::path& file) {
  std::array<char, 16> cookie{};
  if (getrandom(cookie.data(), cookie.size(), 0) != static_cast<ssize_t>(cookie.size())) {
    return false;
  }
  std::string entry("\xff\xff", 2);
  // The two empty fields stand for the address and the display number, which a wild entry leaves
  // open.
  appendCounted(entry, "");
  appendCounted(entry, "");
  appendCounted(entry, "MIT-MAGIC-COOKIE-1");
  appendCounted(entry, std::string_view(cookie.data(), cookie.size()));
  std::ofstream out(file, std::ios::binary);
  out << entry;
  return static_cast<bool>(out.flush());
}

// Reads the display number the server writes once it accepts clients; none if it ends first
// or takes too long.
std::optional<std::string> readDisplayNumber(int fd) {
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline may pass between the loop test and this call, and a negative timeout would make
    // poll wait forever, hence the floor of 0.
    if (poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
      return std::nullopt;
    }
    char buffer[32];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // Zero means that the last write end was closed, which is how a server that exits early shows
    // up.
    if (got <= 0) {
      return std::nullopt;
    }
    number.append(buffer, static_cast<std::size_t>(got));
    // The number may arrive in pieces: "9" and then "9\n" give "99".
    if (const auto end = number.find('\n'); end != std::string::npos) {
      number.resize(end);
      return number;
    }
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(std::string& error) {
  g_autofree char* folder = g_dir_make_tmp("mavrel-display-XXXXXX", nullptr);
  if (!folder) {
    error = "cannot make a folder for the virtual display";
    return nullptr;
  }
  std::unique_ptr<VirtualDisplay> display(new VirtualDisplay);
  display->_folder = folder;
  const auto authority = display->_folder / "Xauthority";
  if (!writeAuthority(authority)) {
    error = "cannot write the virtual display's authority file";
    return nullptr;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = "cannot make a pipe for the virtual display";
    return nullptr;
  }
  // Built before the fork because allocating is not async-signal-safe.
  const std::string fd = std::to_string(pipeFds[1]);
  const char* argv[] = {"Xvfb",  "-displayfd",      fd.c_str(), "-nolisten", "tcp",
                        "-auth", authority.c_str(), "-screen",  "0",         "1280x1024x24",
                        nullptr};
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls until exec. The server goes when this process does.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (getppid() != parent) {
      _exit(127);
    }
    // The pipe is close-on-exec; clearing the flag on this end alone lets Xvfb inherit it.
    fcntl(pipeFds[1], F_SETFD, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  // If this copy stayed open, the read would not see the end of a dead server and would wait out
  // the whole limit.
  close(pipeFds[1]);
  if (child < 0) {
    close(pipeFds[0]);
    error = "cannot start Xvfb";
    return nullptr;
  }
  // Stored before the wait, so that a timeout also stops the server.
  display->_server = child;
  const auto number = readDisplayNumber(pipeFds[0]);
  close(pipeFds[0]);
  if (!number || number->empty()) {
    error = "Xvfb did not start (is the package xvfb installed?)";
    return nullptr;
  }
  display->_name = ":" + *number;
  setenv("DISPLAY", display->_name.c_str(), 1);
  setenv("XAUTHORITY", authority.c_str(), 1);
  // GTK would prefer a Wayland session of the user's, where the window would show.
  setenv("GDK_BACKEND", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GTK_A11Y", "none", 1);
  return display;
}

VirtualDisplay::~VirtualDisplay() {
  // The guard matters: kill with pid -1 would signal every process this user may signal. waitpid
  // then reaps the child, and the folder goes only after the server has ended.
  if (_server > 0) {
    kill(_server, SIGTERM);
    int status = 0;
    waitpid(_server, &status, 0);
  }
  if (!_folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(_folder, ignored);
  }
}

}  // namespace mavrel
