// Runs programs of the project as a user would, from tests.
#pragma once

#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

namespace mavrel::testing {

/// How a program ended and what it wrote: standard output, then standard error.
struct ProgramRun {
  int exitCode = -1;
  std::string output;
};

/// Runs `arguments` (the program first, no shell; searched on the path when it has no slash) to
/// its end, in `environment` or the test's own.
inline ProgramRun runProgram(std::vector<std::string> arguments, char** environment = nullptr) {
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  g_autofree char* out = nullptr;
  g_autofree char* err = nullptr;
  int status = -1;
  ProgramRun run;
  if (g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                   &err, &status, nullptr)) {
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = std::string(out) + err;
  }
  return run;
}

/// The test's environment with the home and every XDG folder of the user inside `home`, which
/// is made; free it with g_strfreev.
inline char** environmentInHome(const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  char** environment = g_get_environ();
  for (const auto& [name, sub] :
       {std::pair{"HOME", ""}, std::pair{"XDG_DATA_HOME", "/data"},
        std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_CONFIG_HOME", "/config"}}) {
    environment = g_environ_setenv(environment, name, (home.string() + sub).c_str(), TRUE);
  }
  return environment;
}

}  // namespace mavrel::testing
