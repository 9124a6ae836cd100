/*
 * Swaps the log sink for one that stores lines, then puts the former sink back on destruction.
 * Writing and reading share one mutex, so lines may arrive from other threads; the searches work
 * on a copy taken by `lines()` and hold no lock while comparing.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"

namespace mavrel::testing {

/// Collects the host's log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink keeps `this`, so nested captures must end in reverse order, or a destroyed one
    // could be reinstalled.
    _previous = setLogSink([this](std::string_view line) {
      const std::lock_guard lock(_mutex);
      _lines.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink(std::move(_previous)); }

  std::vector<std::string> lines() const {
    const std::lock_guard lock(_mutex);
    return _lines;
  }
  bool contains(std::string_view line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::size_t count(std::string_view line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  bool containsPrefix(std::string_view prefix) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [prefix](const std::string& line) { return line.starts_with(prefix); });
  }
  void clear() {
    const std::lock_guard lock(_mutex);
    _lines.clear();
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _lines;
  LogSink _previous;
};

}  // namespace mavrel::testing
