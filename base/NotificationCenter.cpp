#include "base/NotificationCenter.h"

#include <utility>
#include <vector>

namespace mavrel {

Observation::Observation(Observation&& other) noexcept
    : _center(std::exchange(other._center, nullptr)), _id(std::exchange(other._id, 0)) {}

Observation& Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    if (_center) {
      _center->remove(_id);
    }
    _center = std::exchange(other._center, nullptr);
    _id = std::exchange(other._id, 0);
  }
  return *this;
}

Observation::~Observation() {
  if (_center) {
    _center->remove(_id);
  }
}

NotificationCenter& NotificationCenter::shared() {
  // Never destroyed: observers held in other statics unregister while the process exits.
  static auto* center = new NotificationCenter();
  return *center;
}

Observation NotificationCenter::addObserver(std::string_view name, const void* sender,
                                            Handler handler) {
  const auto id = _nextId++;
  _observers.emplace(id, Entry{std::string(name), sender, std::move(handler)});
  return Observation(this, id);
}

void NotificationCenter::post(const Notification& notification) {
  // Observers may come and go while a notification is delivered: deliver to those registered
  // when it was posted and still registered when their turn comes.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : _observers) {
    if (entry.name == notification.name && (!entry.sender || entry.sender == notification.sender)) {
      ids.push_back(id);
    }
  }
  for (const auto id : ids) {
    const auto found = _observers.find(id);
    if (found != _observers.end()) {
      const Handler handler = found->second.handler;
      handler(notification);
    }
  }
}

void NotificationCenter::post(std::string_view name, std::any object, const void* sender) {
  post(Notification{std::string(name), std::move(object), sender});
}

}  // namespace mavrel
