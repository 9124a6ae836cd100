/*
 * Reports the kind of network link and tells when it changes. A reading comes from
 * NetworkManager's primary connection type if its proxy has one, otherwise from GNetworkMonitor.
 * startNotifier() subscribes to the monitor at once and to NetworkManager when its proxy has
 * settled; the signals meet in changed(), which compares readings and calls onChange for a new
 * one.
 */
#include <optional>
#include <string_view>

#include "services/linux/LinuxPorts.h"

namespace mavrel {
namespace {

// NetworkManager's connection types ("802-3-ethernet", "gsm" ...), as the link they run on.
std::optional<NetworkReading> readingOfType(std::string_view type) {
  // An empty type means there is no primary connection, so nothing is reachable.
  if (type.empty()) {
    return NetworkReading{ReachabilityFlags{0}, NetworkMedium::Unknown};
  }
  if (type == "802-3-ethernet" || type == "bond" || type == "bridge" || type == "vlan" ||
      type == "team") {
    return NetworkReading{kReachable, NetworkMedium::Ethernet};
  }
  if (type == "802-11-wireless" || type == "802-11-olpc-mesh" || type == "wifi-p2p") {
    return NetworkReading{kReachable, NetworkMedium::Wifi};
  }
  if (type == "gsm" || type == "cdma" || type == "wimax") {
    return NetworkReading{kReachable | kIsWWAN, NetworkMedium::Cellular};
  }
  // Another type, such as a tunnel, still is a connection: reachable, over a medium we can't name.
  return NetworkReading{kReachable, NetworkMedium::Unknown};
}

class NetworkMonitorPort final : public NetworkPort {
 public:
  explicit NetworkMonitorPort(std::shared_ptr<ServiceProxy> networkManager)
      : _networkManager(std::move(networkManager)), _monitor(g_network_monitor_get_default()) {}

  // NetworkManager knows the link; without it GNetworkMonitor still knows whether there is one.
  NetworkReading current() const override {
    if (const auto type = _networkManager->stringProperty("PrimaryConnectionType")) {
      // Every path of readingOfType() returns a value, so the dereference holds.
      return *readingOfType(*type);
    }
    const bool available = g_network_monitor_get_network_available(_monitor);
    return {available ? kReachable : ReachabilityFlags{0}, NetworkMedium::Unknown};
  }

  bool startNotifier() override {
    if (_running) {
      return true;
    }
    _running.emplace();
    // An empty _heard equals no reading, so the first changed() after a start calls onChange.
    _heard.reset();
    _monitorChanges = SignalSubscription::connect<GNetworkMonitor*, gboolean>(
        _monitor, "network-changed", [this] { changed(); });
    _networkManager->whenSettled([this, alive = std::weak_ptr<int>(_alive)] {
      // The proxy is shared and can settle after this port has stopped or gone.
      if (alive.expired() || !_running) {
        return;
      }
      _managerChanges = _networkManager->onPropertiesChanged([this] { changed(); });
      _managerOwnerChanges = _networkManager->onOwnerChanged([this] { changed(); });
      changed();
    });
    return true;
  }

  void stopNotifier() override {
    _monitorChanges = {};
    _managerChanges = {};
    _managerOwnerChanges = {};
    _running.reset();
  }

 private:
  // NetworkManager going away is heard twice (its properties dropped, then its name): only a
  // new reading is a change.
  void changed() {
    const auto reading = current();
    if (reading == _heard) {
      return;
    }
    // Stored first, so a handler that leads back into changed() finds the reading already known.
    _heard = reading;
    if (onChange) {
      onChange();
    }
  }

  std::shared_ptr<ServiceProxy> _networkManager;
  std::optional<NetworkReading> _heard;
  GNetworkMonitor* _monitor;  // the process's own, never freed
  std::optional<RunningSensor> _running;
  SignalSubscription _monitorChanges;
  SignalSubscription _managerChanges;
  SignalSubscription _managerOwnerChanges;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace

std::unique_ptr<NetworkPort> networkMonitorPort(std::shared_ptr<ServiceProxy> networkManager) {
  return std::make_unique<NetworkMonitorPort>(std::move(networkManager));
}

}  // namespace mavrel
