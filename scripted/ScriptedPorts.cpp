/*
 * Plays scripted timelines as position, heading, acceleration, battery and network sensors. Each
 * port owns one TimelineSensor; starting it watches the port's section, and the entries are turned
 * into readings or failures for whatever handler is set. Battery and network only signal that
 * something changed, and their current state is read straight from the timeline on request.
 * Starting again replaces the watch, and destroying a port ends it. One counter shared by all
 * ports follows the watches that are running.
 */
#include "scripted/ScriptedPorts.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "base/RunLoop.h"
#include "scripted/Devices.h"

namespace mavrel {
namespace {

std::atomic<int> running{0};

// A value of another type counts as missing, so "5" in quotes gives the fallback and not 5.
double number(const Json& entry, const char* key, double fallback) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_number() ? found->get<double>() : fallback;
}

std::string text(const Json& entry, const char* key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The key alone marks a failure, whatever its value. An error that is not a string is read as
// empty text later on.
bool isError(const Json& entry) {
  return entry.contains("error");
}

// One timeline, watched while the sensor runs. Counted, so that tests can see every watch end.
class TimelineSensor {
 public:
  // A section without a timeline leaves `_timeline` empty; the sensor can then still be started
  // and stopped, but it reports nothing and is not counted.
  TimelineSensor(Devices& devices, const char* section) : _timeline(devices.timeline(section)) {}
  // Ends the watch through stop(), so the counter also goes down for a port destroyed while
  // running.
  ~TimelineSensor() { stop(); }
  // A copy would hold a second watch that was never counted, and the counter would drop below the
  // true number.
  TimelineSensor(const TimelineSensor&) = delete;
  TimelineSensor& operator=(const TimelineSensor&) = delete;

  void start(std::function<void(const Json&)> onEntry) {
    // Ends an earlier watch first, so a sensor has at most one and is counted at most once.
    stop();
    if (!_timeline) {
      return;
    }
    _watch.emplace(_timeline->watch(std::move(onEntry)));
    ++running;
  }
  void stop() {
    // Makes repeated stops harmless: the counter goes down only if there was a watch to end.
    if (_watch) {
      _watch.reset();
      --running;
    }
  }
  bool isRunning() const { return _watch.has_value(); }
  // Works whether or not the sensor is running, and is null without a timeline.
  const Json* current() const { return _timeline ? _timeline->current() : nullptr; }

 private:
  std::optional<Timeline> _timeline;
  std::optional<TimelineWatch> _watch;
};

// Keeps a reference to the devices for later permission answers, so they must outlive the port.
// The authorization begins as the section states it and afterwards lives in the port.
class ScriptedPositionPort final : public PositionPort {
 public:
  explicit ScriptedPositionPort(Devices& devices)
      : _devices(devices),
        _sensor(devices, "position"),
        _authorization(
            locationAuthorizationNamed(text(*devices.section("position"), "authorization"))) {}

  bool enabled() const override { return true; }
  LocationAuthorization authorization() const override { return _authorization; }

  void requestAuthorization() override {
    // The user answers later, as a real prompt would.
    _devices.whenAnswering([this, alive = std::weak_ptr<int>(_alive)] {
      // The port may be gone by now, so `alive` is tested before any member is touched. If an
      // earlier request has already settled the matter, no further answer is consumed and no
      // handler is called.
      if (alive.expired() || _authorization != LocationAuthorization::Undetermined) {
        return;
      }
      const auto answer = _devices.answer("permission");
      // Only an object whose "allow" is true grants access; a missing answer is a refusal.
      const bool allowed = answer && answer->is_object() && answer->value("allow", false) == true;
      _authorization = allowed ? LocationAuthorization::Granted : LocationAuthorization::Denied;
      if (onAuthorization) {
        onAuthorization(_authorization);
      }
    });
  }

  void start(LocationAccuracy) override {
    _sensor.start([this](const Json& entry) { deliver(entry); });
  }
  void stop() override { _sensor.stop(); }

 private:
  void deliver(const Json& entry) {
    if (isError(entry)) {
      const auto error = text(entry, "error");
      // Texts other than "denied" and "unknown" become Other, and the handler still gets the text
      // itself.
      const auto kind = error == "denied"    ? LocationFailure::Denied
                        : error == "unknown" ? LocationFailure::UnknownForNow
                                             : LocationFailure::Other;
      if (onFailure) {
        onFailure(kind, error);
      }
      return;
    }
    Position position;
    position.latitude = number(entry, "latitude", 0);
    position.longitude = number(entry, "longitude", 0);
    position.altitude = number(entry, "altitude", 0);
    position.accuracy = number(entry, "accuracy", 0);
    // Left out, these three become -1 and not 0, because 0 is a real reading: a heading of 0 is
    // north and a speed of 0 is standing still.
    position.altitudeAccuracy = number(entry, "altitudeAccuracy", -1);
    position.heading = number(entry, "heading", -1);
    position.speed = number(entry, "speed", -1);
    // The moment of delivery is used; the entry's own fields have no say in it.
    position.timestamp = std::chrono::system_clock::now();
    if (onPosition) {
      onPosition(position);
    }
  }

  Devices& _devices;
  TimelineSensor _sensor;
  LocationAuthorization _authorization;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

class ScriptedHeadingPort final : public HeadingPort {
 public:
  explicit ScriptedHeadingPort(Devices& devices) : _sensor(devices, "heading") {}

  bool available() const override { return true; }
  // Every entry is a change worth reporting, whatever the filter.
  void start(double) override {
    _sensor.start([this](const Json& entry) { deliver(entry); });
  }
  // Has nothing to do, since start() ignores its filter as well.
  void setFilter(double) override {}
  void stop() override { _sensor.stop(); }

 private:
  void deliver(const Json& entry) {
    if (isError(entry)) {
      if (onFailure) {
        onFailure(text(entry, "error"));
      }
      return;
    }
    Heading heading;
    heading.magneticHeading = number(entry, "magneticHeading", 0);
    // A missing true heading becomes -1, which cannot be mistaken for north, while a missing
    // magnetic heading becomes 0.
    heading.trueHeading = number(entry, "trueHeading", -1);
    heading.headingAccuracy = number(entry, "headingAccuracy", 0);
    heading.timestamp = std::chrono::system_clock::now();
    if (onHeading) {
      onHeading(heading);
    }
  }

  TimelineSensor _sensor;
};

class ScriptedAccelerationPort final : public AccelerationPort {
 public:
  explicit ScriptedAccelerationPort(Devices& devices) : _sensor(devices, "acceleration") {}

  bool available() const override { return true; }
  void start() override {
    _sensor.start([this](const Json& entry) {
      // A failed accelerometer just falls silent.
      if (!isError(entry) && onSample) {
        // An axis left out of the entry counts as 0, so {"x": 1} gives the sample 1, 0, 0.
        onSample({number(entry, "x", 0), number(entry, "y", 0), number(entry, "z", 0)});
      }
    });
  }
  void stop() override { _sensor.stop(); }

 private:
  TimelineSensor _sensor;
};

// Without an entry, or during a scripted failure, the result is a default-constructed status. An
// unfamiliar state becomes Unknown but keeps its level, and a missing level becomes -1.
BatteryStatus batteryStatus(const Json* entry) {
  if (!entry || isError(*entry)) {
    return {};
  }
  const auto state = text(*entry, "state");
  BatteryStatus status;
  status.state = state == "unplugged"  ? BatteryState::Unplugged
                 : state == "charging" ? BatteryState::Charging
                 : state == "full"     ? BatteryState::Full
                                       : BatteryState::Unknown;
  status.level = number(*entry, "level", -1);
  return status;
}

class ScriptedBatteryPort final : public BatteryPort {
 public:
  explicit ScriptedBatteryPort(Devices& devices) : _sensor(devices, "battery") {}

  BatteryStatus current() const override { return batteryStatus(_sensor.current()); }
  void start() override {
    // The entry is not handed on. A handler calls current(), which looks the state up in the
    // timeline.
    _sensor.start([this](const Json&) {
      if (onChange) {
        onChange();
      }
    });
  }
  void stop() override { _sensor.stop(); }

 private:
  TimelineSensor _sensor;
};

// No entry or a failed one gives a default-constructed reading.
NetworkReading networkReading(const Json* entry) {
  if (!entry || isError(*entry)) {
    return {};
  }
  const auto type = text(*entry, "type");
  if (type == "wifi") {
    return {kReachable, NetworkMedium::Wifi};
  }
  if (type == "ethernet") {
    return {kReachable, NetworkMedium::Ethernet};
  }
  if (type == "cellular") {
    // Cellular is the one type that carries a second flag, so callers can tell it from the other
    // reachable networks by the flags alone.
    return {kReachable | kIsWWAN, NetworkMedium::Cellular};
  }
  // Only "none" states outright that nothing can be reached. A missing or unfamiliar type falls
  // through to the last line and counts as reachable over an unknown medium.
  if (type == "none") {
    return {ReachabilityFlags{0}, NetworkMedium::Unknown};
  }
  return {kReachable, NetworkMedium::Unknown};
}

class ScriptedNetworkPort final : public NetworkPort {
 public:
  explicit ScriptedNetworkPort(Devices& devices) : _sensor(devices, "network") {}

  NetworkReading current() const override { return networkReading(_sensor.current()); }
  bool startNotifier() override {
    _sensor.start([this](const Json&) {
      if (onChange) {
        onChange();
      }
    });
    // Reports success even without a timeline, in which case onChange is simply never called.
    return true;
  }
  void stopNotifier() override { _sensor.stop(); }

 private:
  TimelineSensor _sensor;
};

}  // namespace

std::unique_ptr<PositionPort> scriptedPositionPort(Devices& devices) {
  return std::make_unique<ScriptedPositionPort>(devices);
}
std::unique_ptr<HeadingPort> scriptedHeadingPort(Devices& devices) {
  return std::make_unique<ScriptedHeadingPort>(devices);
}
std::unique_ptr<AccelerationPort> scriptedAccelerationPort(Devices& devices) {
  return std::make_unique<ScriptedAccelerationPort>(devices);
}
std::unique_ptr<BatteryPort> scriptedBatteryPort(Devices& devices) {
  return std::make_unique<ScriptedBatteryPort>(devices);
}
std::unique_ptr<NetworkPort> scriptedNetworkPort(Devices& devices) {
  return std::make_unique<ScriptedNetworkPort>(devices);
}

void scriptDeviceFacts(const Json& section, DeviceFacts& facts) {
  // Each key is paired with a pointer to the member it fills, so a new text fact needs only
  // another pair here.
  for (auto [key, field] :
       {std::pair{"manufacturer", &DeviceFacts::manufacturer},
        std::pair{"model", &DeviceFacts::model}, std::pair{"platform", &DeviceFacts::platform},
        std::pair{"version", &DeviceFacts::version}}) {
    const auto value = text(section, key);
    // A missing or empty value leaves the fact as the caller set it, so a script can replace a
    // fact but not blank it.
    if (!value.empty()) {
      facts.*field = value;
    }
  }
}

// Counts watches, not ports: a started port whose section has no timeline adds nothing, and the
// number returns to 0 once all have been stopped or destroyed.
int runningScriptedSensors() {
  return running;
}

}  // namespace mavrel
