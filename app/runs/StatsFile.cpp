#include "app/runs/StatsFile.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/Files.h"
#include "base/Log.h"
#include "services/gstreamer/GstAudio.h"

namespace mavrel {

std::unique_ptr<StatsFile> StatsFile::fromEnvironment() {
  const char* file = std::getenv("MAVREL_STATS_FILE");
  if (!file || !*file) {
    return nullptr;
  }
  return std::make_unique<StatsFile>(file);
}

StatsFile::StatsFile(std::filesystem::path file) : _file(std::move(file)) {
  write();
  _timer = RunLoop::main().startTimer(
      std::chrono::seconds(1), [this] { write(); }, true);
}

// Written whole and renamed over the old one, so a reader never sees half a file.
void StatsFile::write() {
  if (!writeWholeFile(_file, fmt::format("pipelines {}\n", livePipelines())) && !_failed) {
    _failed = true;
    logf("mavrel: cannot write the stats file {}", _file.string());
  }
}

}  // namespace mavrel
