// The one place where a run picks each port: the devices file when it scripts the section, else
// the backend's own.
#include <memory>

#include "host/Platform.h"
#include "ports/Audio.h"
#include "ports/Camera.h"
#include "ports/DevicePorts.h"
#include "ports/PhotoLibrary.h"
#include "scripted/Devices.h"
#include "scripted/PhotoFolder.h"
#include "scripted/ScriptedCamera.h"
#include "scripted/ScriptedPorts.h"
#include "services/gstreamer/GstAudio.h"
#include "services/gstreamer/GstCamera.h"

namespace mavrel {

std::unique_ptr<PositionPort> positionPort() {
  auto& platform = currentPlatform();
  if (platform.devices().scripts("position")) {
    return scriptedPositionPort(platform.devices());
  }
  return platform.createPositionPort();
}

std::unique_ptr<HeadingPort> headingPort() {
  auto& platform = currentPlatform();
  if (platform.devices().scripts("heading")) {
    return scriptedHeadingPort(platform.devices());
  }
  return platform.createHeadingPort();
}

std::unique_ptr<AccelerationPort> accelerationPort() {
  auto& platform = currentPlatform();
  if (platform.devices().scripts("acceleration")) {
    return scriptedAccelerationPort(platform.devices());
  }
  return platform.createAccelerationPort();
}

std::unique_ptr<BatteryPort> batteryPort() {
  auto& platform = currentPlatform();
  if (platform.devices().scripts("battery")) {
    return scriptedBatteryPort(platform.devices());
  }
  return platform.createBatteryPort();
}

std::unique_ptr<NetworkPort> networkPort() {
  auto& platform = currentPlatform();
  if (platform.devices().scripts("network")) {
    return scriptedNetworkPort(platform.devices());
  }
  return platform.createNetworkPort();
}

DeviceFacts deviceFacts() {
  auto& platform = currentPlatform();
  DeviceFacts facts = platform.machineFacts();
  if (platform.devices().scripts("device")) {
    scriptDeviceFacts(*platform.devices().section("device"), facts);
  }
  return facts;
}

std::unique_ptr<CameraPort> cameraPort() {
  auto& platform = currentPlatform();
  auto& devices = platform.devices();
  if (!devices.scripts("camera")) {
    return platform.createCameraPort();
  }
  if (const auto pipeline = scriptedCameraPipeline(devices); !pipeline.empty()) {
    return pipelineCameraPort(pipeline, scriptedCameraAuthorization(devices));
  }
  return scriptedCameraPort(devices);
}

std::unique_ptr<PhotoLibrary> photoLibrary() {
  auto& platform = currentPlatform();
  if (!platform.devices().section("photos")) {
    return platform.createPhotoLibrary();
  }
  return scriptedPhotoLibrary(platform.devices());
}

std::unique_ptr<AudioDevices> audioDevices() {
  auto& platform = currentPlatform();
  return gstAudioDevices(platform.devices(), platform.hasSoundDevices());
}

}  // namespace mavrel
