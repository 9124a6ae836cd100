#pragma once

#include <memory>

#include "base/Json.h"
#include "ports/DevicePorts.h"

namespace mavrel {

class Devices;

/// Ports read from the devices file's sensor sections: one update per timeline entry, on the main
/// loop. `devices` outlives the ports (the platform owns it).
std::unique_ptr<PositionPort> scriptedPositionPort(Devices& devices);
std::unique_ptr<HeadingPort> scriptedHeadingPort(Devices& devices);
std::unique_ptr<AccelerationPort> scriptedAccelerationPort(Devices& devices);
std::unique_ptr<BatteryPort> scriptedBatteryPort(Devices& devices);
std::unique_ptr<NetworkPort> scriptedNetworkPort(Devices& devices);
/// Overrides the facts the "device" section names.
void scriptDeviceFacts(const Json& section, DeviceFacts& facts);

/// How many scripted sensors are running now, for tests that check nothing is left behind.
int runningScriptedSensors();

}  // namespace mavrel
