/*
 * Measures named intervals and logs their length in milliseconds. Starting a name stores its start
 * time; stopping it logs the elapsed time and forgets the name, which can then be started again.
 * One mutex guards the table.
 */
#include "core/MVLTimer.h"

#include "base/Log.h"
#include "base/Text.h"
#include "core/CollectionHelpers.h"

namespace mavrel {

void MVLTimerItem::log() const {
  // Keeps the fraction: 1,500,000 nanoseconds are logged as 1.500000ms.
  const std::chrono::duration<double, std::milli> elapsed = ended - started;
  logf("[MVLTimer][{}] {:.6f}ms", name, elapsed.count());
}

MVLTimer& MVLTimer::shared() {
  // Function-local statics are created once, also under concurrent first use.
  static MVLTimer timer;
  return timer;
}

void MVLTimer::add(std::string_view name) {
  const std::lock_guard lock(_mutex);
  // Names that differ only in ASCII case are one timer, and a repeated start keeps the first start
  // time.
  const std::string key = asciiLowercase(name);
  if (_items.contains(key)) {
    logf("Timer called '{}' already exists.", name);
    return;
  }
  _items.emplace(key, MVLTimerItem{std::string(name), std::chrono::steady_clock::now(), {}});
}

void MVLTimer::remove(std::string_view name) {
  const std::lock_guard lock(_mutex);
  const auto found = _items.find(asciiLowercase(name));
  if (found == _items.end()) {
    logf("Timer called '{}' does not exist.", name);
    return;
  }
  found->second.ended = std::chrono::steady_clock::now();
  found->second.log();
  _items.erase(found);
}

void MVLTimer::removeAll() {
  const std::lock_guard lock(_mutex);
  _items.clear();
}

}  // namespace mavrel
