#include <optional>

#include "services/linux/LinuxPorts.h"

namespace mavrel {
namespace {

// UPower's device states: 1 charging, 2 discharging, 3 empty, 4 fully charged, 5 pending charge
// (plugged in, not charging), 6 pending discharge.
BatteryState stateOf(guint32 state) {
  switch (state) {
    case 1:
    case 5:
      return BatteryState::Charging;
    case 2:
    case 3:
    case 6:
      return BatteryState::Unplugged;
    case 4:
      return BatteryState::Full;
    default:
      return BatteryState::Unknown;
  }
}

class UPowerBatteryPort final : public BatteryPort {
 public:
  explicit UPowerBatteryPort(std::shared_ptr<ServiceProxy> displayDevice)
      : _device(std::move(displayDevice)) {}

  BatteryStatus current() const override {
    // A machine without a battery still has a display device, one that is not present.
    if (_device->boolProperty("IsPresent") != true) {
      return {};
    }
    const auto state = _device->uintProperty("State");
    const auto percentage = _device->doubleProperty("Percentage");
    BatteryStatus status;
    status.state = state ? stateOf(*state) : BatteryState::Unknown;
    status.level = percentage && *percentage >= 0 ? *percentage / 100.0 : -1;
    return status;
  }

  void start() override {
    if (_running) {
      return;
    }
    _running.emplace();
    _heard.reset();
    _device->whenSettled([this, alive = std::weak_ptr<int>(_alive)] {
      if (alive.expired() || !_running) {
        return;
      }
      _subscription = _device->onPropertiesChanged([this] { changed(); });
      // UPower going away makes the battery unknown; coming back, known again.
      _ownerChanges = _device->onOwnerChanged([this] { changed(); });
      // What was unknown until the service answered is a change too.
      changed();
    });
  }

  void stop() override {
    _subscription = {};
    _ownerChanges = {};
    _running.reset();
  }

 private:
  // UPower going away is heard twice (its properties dropped, then its name), and a restart
  // may repeat what was known: only a new status is a change.
  void changed() {
    const auto status = current();
    if (status == _heard) {
      return;
    }
    _heard = status;
    if (onChange) {
      onChange();
    }
  }

  std::shared_ptr<ServiceProxy> _device;
  std::optional<BatteryStatus> _heard;
  std::optional<RunningSensor> _running;
  SignalSubscription _subscription;
  SignalSubscription _ownerChanges;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace

std::unique_ptr<BatteryPort> upowerBatteryPort(std::shared_ptr<ServiceProxy> displayDevice) {
  return std::make_unique<UPowerBatteryPort>(std::move(displayDevice));
}

}  // namespace mavrel
