/*
 * Declares the factories that turn a service proxy, a desktop id or a sysfs path into a device
 * port, with the counter object those ports hold while running.
 */
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "ports/DevicePorts.h"
#include "services/linux/ServiceProxy.h"

namespace mavrel {

std::unique_ptr<PositionPort> geoCluePositionPort(std::string desktopId);
std::unique_ptr<HeadingPort> sensorProxyHeadingPort(std::shared_ptr<ServiceProxy> compass);
std::unique_ptr<AccelerationPort> iioAccelerationPort(const std::filesystem::path& sysfsRoot);
std::unique_ptr<BatteryPort> upowerBatteryPort(std::shared_ptr<ServiceProxy> displayDevice);
std::unique_ptr<NetworkPort> networkMonitorPort(std::shared_ptr<ServiceProxy> networkManager);

/// Counts a running sensor while it lives.
class RunningSensor {
 public:
  RunningSensor();
  ~RunningSensor();
  // A copy would lower the count on destruction without having raised it.
  RunningSensor(const RunningSensor&) = delete;
  RunningSensor& operator=(const RunningSensor&) = delete;
};

}  // namespace mavrel
