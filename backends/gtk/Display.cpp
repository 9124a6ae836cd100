/*
 * Replaces the process with xvfb-run running the same command line when no display is named, so it
 * belongs before any work that would be lost.
 */
#include "backends/gtk/Display.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace mavrel {

void ensureDisplay(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty display variable counts as none, whereas the marker counts whatever its value.
  if ((display && *display) || (wayland && *wayland) || std::getenv("MAVREL_UNDER_XVFB")) {
    return;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list")) {
      return;
    }
  }
  // The marker stops a loop should xvfb-run fail to provide a display.
  setenv("MAVREL_UNDER_XVFB", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  std::vector<char*> arguments{const_cast<char*>("xvfb-run"), const_cast<char*>("-a")};
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(argv[i]);
  }
  // execvp needs the closing null and returns only on failure, so what follows it is the error
  // path.
  arguments.push_back(nullptr);
  execvp("xvfb-run", arguments.data());
  std::fprintf(stderr, "%s: no display, and xvfb-run cannot be started; install xvfb and xauth.\n",
               argv[0]);
  std::exit(2);
}

}  // namespace mavrel
