#pragma once

#include <memory>

#include "ports/DevicePorts.h"

namespace mavrel {

enum class NetworkStatus { NotReachable = 0, ReachableViaWWAN = 1, ReachableViaWiFi = 2 };

/// Posted on the main thread when a notifier hears a change; object: the `MVLReachability*`.
inline constexpr std::string_view kReachabilityChangedNotification =
    "kNetworkReachabilityChangedNotification";

/// The reachability of the default route, over the backend's network port.
class MVLReachability {
 public:
  explicit MVLReachability(std::unique_ptr<NetworkPort> reachabilityRef);
  ~MVLReachability();
  MVLReachability(const MVLReachability&) = delete;
  MVLReachability& operator=(const MVLReachability&) = delete;

  /// The default route (0.0.0.0).
  static std::unique_ptr<MVLReachability> reachabilityForInternetConnection();

  bool startNotifier();
  void stopNotifier();
  NetworkStatus currentReachabilityStatus() const;
  static NetworkStatus networkStatusForFlags(ReachabilityFlags flags);
  bool connectionRequired() const;
  /// The link under a reachable status that is not cellular.
  NetworkMedium medium() const;

 private:
  std::unique_ptr<NetworkPort> _reachabilityRef;
  bool _localWiFiRef = false;
};

}  // namespace mavrel
