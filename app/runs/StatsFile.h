#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/RunLoop.h"

namespace mavrel {

/// A debugging aid for long runs: while it lives, the host rewrites the file named by
/// MAVREL_STATS_FILE every second with figures only the host can count ("pipelines N"), so a
/// driver outside the process can sample them. Without the variable it does nothing.
class StatsFile {
 public:
  static std::unique_ptr<StatsFile> fromEnvironment();

  explicit StatsFile(std::filesystem::path file);

 private:
  void write();

  std::filesystem::path _file;
  bool _failed = false;
  RunLoop::Timer _timer;
};

}  // namespace mavrel
