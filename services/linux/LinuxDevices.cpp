/*
 * Builds the Linux device ports and holds the D-Bus proxies that they share. The constructor
 * begins connecting to three system services at once, and the create methods hand those proxies,
 * or plain options, to the port factories. A process-wide count of RunningSensor objects is also
 * kept here.
 */
#include "services/linux/LinuxDevices.h"

#include <atomic>

#include "services/linux/LinuxPorts.h"
#include "services/linux/ServiceProxy.h"

namespace mavrel {
namespace {

// Shared by the ports of every LinuxDevices in the process, so it is not a per-instance number.
std::atomic<int> running{0};

}  // namespace

RunningSensor::RunningSensor() {
  ++running;
}
RunningSensor::~RunningSensor() {
  --running;
}
int runningLinuxSensors() {
  return running;
}

LinuxDevices::LinuxDevices(Options options)
    : _options(std::move(options)),
      _displayDevice(std::make_shared<ServiceProxy>(G_BUS_TYPE_SYSTEM, "org.freedesktop.UPower",
                                                    "/org/freedesktop/UPower/devices/DisplayDevice",
                                                    "org.freedesktop.UPower.Device")),
      _networkManager(std::make_shared<ServiceProxy>(
          G_BUS_TYPE_SYSTEM, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
          "org.freedesktop.NetworkManager")),
      _compass(std::make_shared<ServiceProxy>(G_BUS_TYPE_SYSTEM, "net.hadess.SensorProxy",
                                              "/net/hadess/SensorProxy/Compass",
                                              "net.hadess.SensorProxy.Compass")) {}

LinuxDevices::~LinuxDevices() = default;

std::unique_ptr<PositionPort> LinuxDevices::createPositionPort() const {
  return geoCluePositionPort(_options.desktopId);
}
std::unique_ptr<HeadingPort> LinuxDevices::createHeadingPort() const {
  return sensorProxyHeadingPort(_compass);
}
std::unique_ptr<AccelerationPort> LinuxDevices::createAccelerationPort() const {
  // The device search runs here, for each port made, so a later port can find a newly added
  // sensor.
  return iioAccelerationPort(_options.sysfsRoot);
}
std::unique_ptr<BatteryPort> LinuxDevices::createBatteryPort() const {
  return upowerBatteryPort(_displayDevice);
}
std::unique_ptr<NetworkPort> LinuxDevices::createNetworkPort() const {
  return networkMonitorPort(_networkManager);
}

bool LinuxDevices::settled() const {
  // Missing counts as settled. GeoClue has no proxy here, so its state is not part of the answer.
  for (const auto* proxy : {_displayDevice.get(), _networkManager.get(), _compass.get()}) {
    if (proxy->state() == ServiceProxy::State::Pending) {
      return false;
    }
  }
  return true;
}

}  // namespace mavrel
