/*
 * Translates the network port's flags into a status and posts the port's changes as notifications.
 * Each query reads the port afresh, so the answer belongs to the moment of the call and two
 * queries in a row may differ.
 */
#include "plugins/network-information/MVLReachability.h"

#include "base/NotificationCenter.h"

namespace mavrel {

MVLReachability::MVLReachability(std::unique_ptr<NetworkPort> reachabilityRef)
    : _reachabilityRef(std::move(reachabilityRef)) {}

MVLReachability::~MVLReachability() {
  // The port's callback captures this object, so it is cleared before the object goes.
  stopNotifier();
}

std::unique_ptr<MVLReachability> MVLReachability::reachabilityForInternetConnection() {
  return std::make_unique<MVLReachability>(networkPort());
}

bool MVLReachability::startNotifier() {
  // Installed before the port starts, so that the first change already has a receiver.
  _reachabilityRef->onChange = [this] {
    NotificationCenter::shared().post(kReachabilityChangedNotification, this);
  };
  return _reachabilityRef->startNotifier();
}

void MVLReachability::stopNotifier() {
  _reachabilityRef->stopNotifier();
  _reachabilityRef->onChange = nullptr;
}

// Cellular is decided before the connection flags, so callers ask connectionRequired() separately.
// Otherwise kReachable with kConnectionRequired is NotReachable; adding kConnectionOnDemand makes
// it ReachableViaWiFi, and adding kInterventionRequired too makes it NotReachable again.
NetworkStatus MVLReachability::networkStatusForFlags(ReachabilityFlags flags) {
  if ((flags & kReachable) == 0) {
    return NetworkStatus::NotReachable;
  }
  if ((flags & kIsWWAN) != 0) {
    return NetworkStatus::ReachableViaWWAN;
  }
  if ((flags & (kConnectionOnDemand | kConnectionOnTraffic)) != 0 &&
      (flags & kInterventionRequired) == 0) {
    return NetworkStatus::ReachableViaWiFi;
  }
  return (flags & kConnectionRequired) == 0 ? NetworkStatus::ReachableViaWiFi
                                            : NetworkStatus::NotReachable;
}

NetworkStatus MVLReachability::currentReachabilityStatus() const {
  const auto flags = _reachabilityRef->current().flags;
  // A port that reports no flags counts as not reachable.
  return flags ? networkStatusForFlags(*flags) : NetworkStatus::NotReachable;
}

bool MVLReachability::connectionRequired() const {
  const auto flags = _reachabilityRef->current().flags;
  return flags && (*flags & kConnectionRequired) != 0;
}

NetworkMedium MVLReachability::medium() const {
  return _reachabilityRef->current().medium;
}

}  // namespace mavrel
