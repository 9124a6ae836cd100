#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace mavrel {

/// A named interval of the start-up log.
struct MVLTimerItem {
  std::string name;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point ended;

  /// Logs "[MVLTimer][name] 12.345678ms".
  void log() const;
};

/// Named timers for the start-up log; one shared instance per process.
class MVLTimer {
 public:
  static MVLTimer& shared();

  static void start(std::string_view name) { shared().add(name); }
  static void stop(std::string_view name) { shared().remove(name); }
  static void clearAll() { shared().removeAll(); }

  void add(std::string_view name);
  void remove(std::string_view name);
  void removeAll();

 private:
  std::mutex _mutex;
  std::map<std::string, MVLTimerItem, std::less<>> _items;
};

}  // namespace mavrel
