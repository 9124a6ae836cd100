#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "ports/DevicePorts.h"

namespace mavrel {

class ServiceProxy;

/// The machine's sensors and device status from the services a Linux desktop runs: GeoClue 2,
/// iio-sensor-proxy's compass, the kernel's IIO accelerometer in sysfs, UPower's display device,
/// GNetworkMonitor with NetworkManager's primary connection type. Proxies of the system services
/// are made at once, without waiting, so they are ready when a page first asks. A service that is
/// missing or silent makes its port "not available"; nothing here blocks the main loop.
class LinuxDevices {
 public:
  struct Options {
    /// Where the IIO devices are looked for (".../bus/iio/devices").
    std::filesystem::path sysfsRoot = "/sys";
    /// The application's name for GeoClue's agent.
    std::string desktopId = "mavrel";
  };

  explicit LinuxDevices(Options options);
  ~LinuxDevices();
  LinuxDevices(const LinuxDevices&) = delete;
  LinuxDevices& operator=(const LinuxDevices&) = delete;

  std::unique_ptr<PositionPort> createPositionPort() const;
  std::unique_ptr<HeadingPort> createHeadingPort() const;
  std::unique_ptr<AccelerationPort> createAccelerationPort() const;
  std::unique_ptr<BatteryPort> createBatteryPort() const;
  std::unique_ptr<NetworkPort> createNetworkPort() const;

  /// Whether every service has answered or been found missing.
  bool settled() const;

 private:
  Options _options;
  // Shared with the ports, which may outlive the backend that made them.
  std::shared_ptr<ServiceProxy> _displayDevice;
  std::shared_ptr<ServiceProxy> _networkManager;
  std::shared_ptr<ServiceProxy> _compass;
};

/// The running ports of this backend that hold a subscription or timer, for tests.
int runningLinuxSensors();

}  // namespace mavrel
