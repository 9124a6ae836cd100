#include "platform/Log.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace mavrel {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& currentSink() {
  static LogSink sink = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  return sink;
}

}  // namespace

void log(std::string_view line) {
  const std::lock_guard lock(sinkMutex());
  if (currentSink()) {
    currentSink()(line);
  }
}

LogSink setLogSink(LogSink sink) {
  const std::lock_guard lock(sinkMutex());
  return std::exchange(currentSink(), std::move(sink));
}

}  // namespace mavrel
