#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace mavrel {

/// Names of the application events that a backend posts.
inline constexpr std::string_view kAppWillTerminateNotification = "MVLAppWillTerminateNotification";
inline constexpr std::string_view kAppWillResignActiveNotification =
    "MVLAppWillResignActiveNotification";
inline constexpr std::string_view kAppDidEnterBackgroundNotification =
    "MVLAppDidEnterBackgroundNotification";
inline constexpr std::string_view kAppWillEnterForegroundNotification =
    "MVLAppWillEnterForegroundNotification";
inline constexpr std::string_view kAppDidBecomeActiveNotification =
    "MVLAppDidBecomeActiveNotification";
inline constexpr std::string_view kAppMemoryWarningNotification = "MVLAppMemoryWarningNotification";
inline constexpr std::string_view kLocaleDidChangeNotification = "MVLLocaleDidChangeNotification";

/// A posted notification. `sender` is the identity observers may filter on (for the page-load
/// notifications, the web view that is also the object).
struct Notification {
  std::string name;
  std::any object;
  const void* sender = nullptr;
};

class NotificationCenter;

/// Keeps an observer registered while it lives.
class Observation {
 public:
  Observation() = default;
  Observation(Observation&& other) noexcept;
  Observation& operator=(Observation&& other) noexcept;
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;
  ~Observation();

 private:
  friend class NotificationCenter;
  Observation(NotificationCenter* center, std::uint64_t id) : _center(center), _id(id) {}
  NotificationCenter* _center = nullptr;
  std::uint64_t _id = 0;
};

/// Posts notifications to observers, synchronously, on the main thread.
class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  static NotificationCenter& shared();

  /// Observes `name` from `sender`, or from any sender when it is null.
  [[nodiscard]] Observation addObserver(std::string_view name, const void* sender, Handler handler);
  void post(const Notification& notification);
  void post(std::string_view name, std::any object = {}, const void* sender = nullptr);

 private:
  friend class Observation;
  struct Entry {
    std::string name;
    const void* sender;
    Handler handler;
  };
  void remove(std::uint64_t id) { _observers.erase(id); }

  std::map<std::uint64_t, Entry> _observers;
  std::uint64_t _nextId = 1;
};

}  // namespace mavrel
