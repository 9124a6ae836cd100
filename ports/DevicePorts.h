#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mavrel {

/// The application's permission to read positions.
enum class LocationAuthorization { Undetermined, Restricted, Denied, Granted };
enum class LocationAccuracy { Normal, High };

/// The authorization a devices file names ("granted", "denied", "restricted", "undetermined");
/// granted when it names none.
LocationAuthorization locationAuthorizationNamed(std::string_view name);

struct Position {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
  double accuracy = 0;
  /// Negative when unknown, as are `heading` and `speed`.
  double altitudeAccuracy = -1;
  double heading = -1;
  double speed = -1;
  std::chrono::system_clock::time_point timestamp;
};

/// Why positions failed: the user refused, the position is not known for now (updates go on), or
/// anything else.
enum class LocationFailure { Denied, UnknownForNow, Other };

/// Positions of the machine. Updates and answers arrive on the main loop, never inside a call.
class PositionPort {
 public:
  virtual ~PositionPort() = default;

  /// Whether the machine offers positions at all.
  virtual bool enabled() const = 0;
  virtual LocationAuthorization authorization() const = 0;
  /// Asks the user; `onAuthorization` hears the answer, `onFailure` that the asking failed.
  virtual void requestAuthorization() = 0;
  /// Starts or restarts updates: best accuracy and a 5 m filter when high, else 10 m.
  virtual void start(LocationAccuracy accuracy) = 0;
  virtual void stop() = 0;

  std::function<void(const Position&)> onPosition;
  std::function<void(LocationFailure, const std::string& description)> onFailure;
  std::function<void(LocationAuthorization)> onAuthorization;
};

struct Heading {
  double magneticHeading = 0;
  /// Negative when unknown.
  double trueHeading = -1;
  double headingAccuracy = 0;
  std::chrono::system_clock::time_point timestamp;
};

/// The compass.
class HeadingPort {
 public:
  virtual ~HeadingPort() = default;

  virtual bool available() const = 0;
  /// Reports changes of at least `filterDegrees` (every reading at 0).
  virtual void start(double filterDegrees) = 0;
  virtual void setFilter(double filterDegrees) = 0;
  virtual void stop() = 0;

  std::function<void(const Heading&)> onHeading;
  std::function<void(const std::string& description)> onFailure;
};

/// Acceleration along the device's axes in units of the standard gravity g.
struct Acceleration {
  double x = 0;
  double y = 0;
  double z = 0;
};

/// The accelerometer, at the fastest rate it offers.
class AccelerationPort {
 public:
  virtual ~AccelerationPort() = default;

  virtual bool available() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;

  std::function<void(const Acceleration&)> onSample;
};

enum class BatteryState { Unknown = 0, Unplugged = 1, Charging = 2, Full = 3 };

struct BatteryStatus {
  BatteryState state = BatteryState::Unknown;
  /// A fraction from 0 to 1; -1 when unknown.
  double level = -1;
  bool operator==(const BatteryStatus&) const = default;
};

/// The machine's battery: the current status, and changes while monitoring.
class BatteryPort {
 public:
  virtual ~BatteryPort() = default;

  virtual BatteryStatus current() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;

  std::function<void()> onChange;
};

/// Reachability flags of the default route: reachable 0x2, connection required 0x4, on traffic
/// 0x8, intervention required 0x10, on demand 0x20, over a cellular interface 0x40000.
using ReachabilityFlags = std::uint32_t;
inline constexpr ReachabilityFlags kReachable = 0x2;
inline constexpr ReachabilityFlags kConnectionRequired = 0x4;
inline constexpr ReachabilityFlags kConnectionOnTraffic = 0x8;
inline constexpr ReachabilityFlags kInterventionRequired = 0x10;
inline constexpr ReachabilityFlags kConnectionOnDemand = 0x20;
inline constexpr ReachabilityFlags kIsWWAN = 0x40000;

/// The kind of link the default route uses, where the flags cannot say it.
enum class NetworkMedium { Unknown, Wifi, Ethernet, Cellular };

struct NetworkReading {
  /// None when they cannot be read.
  std::optional<ReachabilityFlags> flags;
  NetworkMedium medium = NetworkMedium::Unknown;
  bool operator==(const NetworkReading&) const = default;
};

/// The default route's reachability, and its changes while the notifier runs.
class NetworkPort {
 public:
  virtual ~NetworkPort() = default;

  virtual NetworkReading current() const = 0;
  /// False when changes cannot be heard.
  virtual bool startNotifier() = 0;
  virtual void stopNotifier() = 0;

  std::function<void()> onChange;
};

/// Fixed facts of the machine.
struct DeviceFacts {
  std::string manufacturer;
  std::string model;
  std::string platform;
  std::string version;
};

/// The ports of the run in progress: scripted when the devices file names the section, else the
/// backend's own (none of which the jsc backend has).
std::unique_ptr<PositionPort> positionPort();
std::unique_ptr<HeadingPort> headingPort();
std::unique_ptr<AccelerationPort> accelerationPort();
std::unique_ptr<BatteryPort> batteryPort();
std::unique_ptr<NetworkPort> networkPort();
DeviceFacts deviceFacts();

/// Ports of a machine without the device, for backends that have none.
std::unique_ptr<PositionPort> unavailablePositionPort();
std::unique_ptr<HeadingPort> unavailableHeadingPort();
std::unique_ptr<AccelerationPort> unavailableAccelerationPort();
std::unique_ptr<BatteryPort> unavailableBatteryPort();
std::unique_ptr<NetworkPort> unavailableNetworkPort();

/// The facts of the machine the host runs on: DMI, os-release and uname under `root` ("/" but in
/// tests), platform "Linux".
DeviceFacts machineDeviceFacts(const std::string& root = "/");

}  // namespace mavrel
