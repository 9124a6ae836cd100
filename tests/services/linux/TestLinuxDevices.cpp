// The Linux services behind the device ports, each against a stand-in of its D-Bus interface on a
// private bus (see private-bus): python3-dbusmock's templates and a small GeoClue of our own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "base/RunLoop.h"
#include "services/linux/FeedbackVibrator.h"
#include "services/linux/LinuxDevices.h"
#include "services/linux/ServiceProxy.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace mavrel::testing {
namespace {

// Runs the Linux device ports against mock services that own the real bus names, or against a
// temporary sysfs tree for the accelerometer. A test usually starts a ServiceMock, sets its state
// with blocking calls, lets LinuxDevices settle, then creates a port and attaches its callbacks
// before starting it. Later changes are made in the mock and awaited by driving the main loop.
// Crash tests kill the mock, check that the port falls back without busy retries, and start
// another under the same name. After a stop, process-wide counts show whether anything is still
// subscribed or running.
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

// Some conditions change outside the main loop (in a stand-in service), so the loop is driven in
// short slices rather than until it has nothing to do.
bool runUntil(const std::function<bool()>& done) {
  // A monotonic clock, so a change of the system time can neither cut the wait short nor prolong
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!RunLoop::main().runUntil(done, std::chrono::milliseconds(20))) {
    // Looked at only after a slice has ended without success, so a condition met in the last slice
    // still counts.
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
  }
  return true;
}

// One connection, made on first use and shared by the helpers for the rest of the process.
GDBusConnection* systemBus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  return bus;
}

/// Calls a method of a stand-in and waits for its answer; false on an error.
bool callService(const char* name, const char* path, const char* interface, const char* method,
                 GVariant* parameters) {
  g_autoptr(GError) error = nullptr;
  // The call takes over the floating reference of parameters, so callers pass g_variant_new()
  // directly and release nothing. It blocks without running the main loop: callbacks due on that
  // loop wait until the test next drives it.
  g_autoptr(GVariant) answer =
      g_dbus_connection_call_sync(systemBus(), name, path, interface, method, parameters, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (error) {
    // Records the failure with the method's name without ending the test; the caller's ASSERT_TRUE
    // on the result does that.
    ADD_FAILURE() << method << ": " << error->message;
  }
  return !error;
}

// Asks the bus daemon rather than the service, so the question works while the service is absent
// and does not start it. A failed call counts as no owner.
bool hasOwner(const char* name) {
  g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
      systemBus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  // "(b)" stores a gboolean, which is as wide as an int; a C++ bool would be too small for the
  // write.
  gboolean owned = FALSE;
  if (answer) {
    g_variant_get(answer, "(b)", &owned);
  }
  return owned;
}

/// A stand-in service, running until the value goes.
class ServiceMock {
 public:
  // Returns only once the service owns its bus name, so a test can call it on the next line. A
  // failed spawn leaves _pid at 0, and there is then nothing to end.
  ServiceMock(std::vector<std::string> command, const char* busName) {
    std::vector<char*> argv;
    for (auto& word : command) {
      // These point into the strings of command, which lives until the constructor returns;
      // g_spawn_async no longer needs them by then.
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    // DO_NOT_REAP_CHILD keeps the service a direct child, which waitpid() in end() depends on. No
    // environment is passed, so the child inherits ours and with it the bus addresses. PATH is not
    // searched either, hence the full path to python3.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                       &_pid, &error)) {
      ADD_FAILURE() << error->message;
      return;
    }
    EXPECT_TRUE(waitForOwner(busName, true)) << busName << " did not start";
  }
  ~ServiceMock() { end(SIGTERM); }
  // The source is left with pid 0, so its destructor ends nothing and the process has a single
  // owner.
  ServiceMock(ServiceMock&& other) noexcept : _pid(std::exchange(other._pid, 0)) {}
  ServiceMock& operator=(ServiceMock&& other) noexcept {
    if (this != &other) {
      // The replacement is already running when this is reached, since the right-hand side is
      // built first. The tests therefore call crash() beforehand: it frees the bus name for the
      // newcomer and leaves _pid at 0, so this does nothing.
      end(SIGTERM);
      _pid = std::exchange(other._pid, 0);
    }
    return *this;
  }
  ServiceMock(const ServiceMock&) = delete;
  ServiceMock& operator=(const ServiceMock&) = delete;

  // busName has to be the name that the template claims, because the constructor waits for exactly
  // that one.
  static ServiceMock dbusmockTemplate(const char* name, const char* busName) {
    return ServiceMock({"/usr/bin/python3", "-m", "dbusmock", "--template", name}, busName);
  }

  /// Kills the service as a crash would, and waits until the bus has seen it go.
  void crash(const char* busName) {
    // SIGKILL cannot be caught, so the service gets no chance to say goodbye on the bus.
    end(SIGKILL);
    // Without this wait, a replacement's constructor could take the dead service's name for its
    // own and return too early.
    EXPECT_TRUE(waitForOwner(busName, false)) << busName << " did not go";
  }

 private:
  // Nothing on the main loop wakes us for this: poll.
  static bool waitForOwner(const char* busName, bool owned) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (hasOwner(busName) != owned && std::chrono::steady_clock::now() < deadline) {
      g_usleep(20000);
    }
    // Asked once more, so that a change just at the deadline counts and running out of time gives
    // false.
    return hasOwner(busName) == owned;
  }

  void end(int signal) {
    // Also keeps kill() away from pid 0, which would signal our whole process group.
    if (_pid > 0) {
      kill(_pid, signal);
      // Reaps the child and blocks until it has really exited, so no zombie stays behind.
      waitpid(_pid, nullptr, 0);
      // Setting _pid to 0 makes a further end() harmless, as when the destructor runs after
      // crash().
      g_spawn_close_pid(std::exchange(_pid, 0));
    }
  }

  GPid _pid = 0;
};

// Waits until the devices have settled, so that a port's first current() can be checked without
// starting a watch. This also works with no service on the bus, which several tests rely on.
std::unique_ptr<LinuxDevices> settledDevices(std::filesystem::path sysfsRoot = "/sys") {
  auto devices =
      std::make_unique<LinuxDevices>(LinuxDevices::Options{std::move(sysfsRoot), "test"});
  EXPECT_TRUE(runUntil([&] { return devices->settled(); }));
  return devices;
}

// Both counts cover the whole process, not one port, so every port must have been stopped first.
// The tests call this while their ports still exist: stopping alone has to let go, not
// destruction.
void expectNothingLeftRunning() {
  EXPECT_EQ(SignalSubscription::live(), 0);
  EXPECT_EQ(runningLinuxSensors(), 0);
}

// User and system time of all threads together, in seconds: 1 s and 250000 µs make 1.25.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// While a service is gone nothing may retry in a loop: over a second of the main loop, it wakes
/// only a few times and the process (its bus thread too) uses little of the processor.
void expectQuietForASecond() {
  // The timer writes to this local through a pointer. That is valid because the function does not
  // return before the timer has fired.
  bool over = false;
  g_timeout_add_once(
      1000, [](gpointer over) { *static_cast<bool*>(over) = true; }, &over);
  const double cpuBefore = cpuSeconds();
  int wakeUps = 0;
  while (!over) {
    // TRUE blocks until some source is ready, so the count is one of real wake-ups. The timer
    // guarantees that the last one comes.
    g_main_context_iteration(nullptr, TRUE);
    ++wakeUps;
  }
  EXPECT_LT(wakeUps, 50);
  EXPECT_LT(cpuSeconds() - cpuBefore, 0.5);
}

// UPower

constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kDisplayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";

// In the tests below, state 1 reads as charging, 2 as unplugged and 4 as full. The arguments are
// variadic, so their widths must match the format: each "x" needs a 64-bit value, hence gint64{0}
// and not a plain 0.
GVariant* displayDevice(guint32 state, double percentage, bool present) {
  // type, state, percentage, energy, energy full, rate, time to empty, to full, present, icon,
  // warning level
  return g_variant_new("(uuddddxxbsu)", 2u, state, percentage, 0.0, 0.0, 0.0, gint64{0}, gint64{0},
                       present, "", 1u);
}

TEST(UPowerBattery, reads_the_display_device_and_hears_its_changes) {
  auto upower = ServiceMock::dbusmockTemplate("upower", kUPower);
  ASSERT_TRUE(callService(kUPower, "/org/freedesktop/UPower", kMockInterface, "SetupDisplayDevice",
                          displayDevice(1, 37.0, true)));
  auto devices = settledDevices();
  auto battery = devices->createBatteryPort();
  // UPower counts in percent and the port in fractions, so 37.0 arrives as 0.37.
  EXPECT_EQ(battery->current(), (BatteryStatus{BatteryState::Charging, 0.37}));

  int changes = 0;
  battery->onChange = [&] { ++changes; };
  battery->start();
  ASSERT_TRUE(runUntil([&] { return changes >= 1; }));  // known now: a change
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "State", g_variant_new_uint32(2));
  g_variant_builder_add(&properties, "{sv}", "Percentage", g_variant_new_double(80.0));
  // g_variant_new ends the builder and takes its contents, so the builder needs no clearing.
  ASSERT_TRUE(callService(kUPower, "/org/freedesktop/UPower", kMockInterface, "SetDeviceProperties",
                          g_variant_new("(oa{sv})", kDisplayDevice, &properties)));
  ASSERT_TRUE(runUntil([&] { return battery->current().level == 0.8; }));
  EXPECT_EQ(battery->current().state, BatteryState::Unplugged);
  EXPECT_GE(changes, 2);
  battery->stop();
  expectNothingLeftRunning();
}

TEST(UPowerBattery, a_watch_hears_upower_crash_once_and_its_return) {
  auto upower = ServiceMock::dbusmockTemplate("upower", kUPower);
  ASSERT_TRUE(callService(kUPower, "/org/freedesktop/UPower", kMockInterface, "SetupDisplayDevice",
                          displayDevice(1, 37.0, true)));
  auto devices = settledDevices();
  auto battery = devices->createBatteryPort();
  int changes = 0;
  battery->onChange = [&] { ++changes; };
  battery->start();
  // Exactly one: the first report of a known state, which the counts of 2 and 3 below build on.
  ASSERT_TRUE(runUntil([&] { return changes == 1; }));

  upower.crash(kUPower);
  // A default BatteryStatus is what the port gives while UPower is unknown; the last reading is
  // not kept.
  ASSERT_TRUE(runUntil([&] { return battery->current() == BatteryStatus{}; }));
  expectQuietForASecond();
  // Counted after the quiet second, so that a repeated report of the same crash would have had
  // time to arrive.
  EXPECT_EQ(changes, 2);

  upower = ServiceMock::dbusmockTemplate("upower", kUPower);
  // The replacement is a new process that knows nothing of the earlier setup. Its values differ
  // from the old ones, so an outdated reading cannot pass for the new one.
  ASSERT_TRUE(callService(kUPower, "/org/freedesktop/UPower", kMockInterface, "SetupDisplayDevice",
                          displayDevice(4, 100.0, true)));
  const BatteryStatus full{BatteryState::Full, 1.0};
  // Third change: known, gone, and back again, heard by the same watch without a restart.
  ASSERT_TRUE(runUntil([&] { return changes == 3 && battery->current() == full; }));
  battery->stop();
  int restarted = 0;
  battery->onChange = [&] { ++restarted; };
  battery->start();
  // A new watch reports the state once even though it has not changed since the last one stopped.
  ASSERT_TRUE(runUntil([&] { return restarted == 1; }));
  EXPECT_EQ(battery->current(), full);
  battery->stop();
  expectNothingLeftRunning();
}

TEST(UPowerBattery, upower_started_after_the_host_is_heard_by_a_new_watch) {
  auto devices = settledDevices();
  auto battery = devices->createBatteryPort();
  // The devices settled while nobody owned the name, so this is a finished answer and not one
  // still on its way.
  EXPECT_EQ(battery->current(), BatteryStatus{});
  auto upower = ServiceMock::dbusmockTemplate("upower", kUPower);
  ASSERT_TRUE(callService(kUPower, "/org/freedesktop/UPower", kMockInterface, "SetupDisplayDevice",
                          displayDevice(2, 50.0, true)));
  int changes = 0;
  battery->onChange = [&] { ++changes; };
  // UPower has appeared since the devices settled, and starting the watch is what has to find it.
  battery->start();
  ASSERT_TRUE(runUntil([&] { return changes >= 1 && battery->current().level == 0.5; }));
  EXPECT_EQ(battery->current().state, BatteryState::Unplugged);
  battery->stop();
  expectNothingLeftRunning();
}

TEST(UPowerBattery, a_display_device_that_is_not_present_is_unknown) {
  auto upower = ServiceMock::dbusmockTemplate("upower", kUPower);
  // Full at 100 percent but not present: the missing presence must outweigh both values.
  ASSERT_TRUE(callService(kUPower, "/org/freedesktop/UPower", kMockInterface, "SetupDisplayDevice",
                          displayDevice(4, 100.0, false)));
  auto devices = settledDevices();
  EXPECT_EQ(devices->createBatteryPort()->current(), BatteryStatus{});
}

TEST(UPowerBattery, without_upower_the_battery_is_unknown_and_starting_does_not_wait) {
  auto devices = settledDevices();
  auto battery = devices->createBatteryPort();
  battery->start();
  // There is no change to wait for here, so the loop only works off what is pending.
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(battery->current(), BatteryStatus{});
  battery->stop();
  expectNothingLeftRunning();
}

// NetworkManager

constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";

TEST(NetworkManagerNetwork, the_primary_connection_type_names_the_link_and_its_changes_are_heard) {
  auto manager = ServiceMock::dbusmockTemplate("networkmanager", kNetworkManager);
  // Added before the devices exist, so their first look at the manager already finds the wired
  // connection.
  ASSERT_TRUE(callService(kNetworkManager, kNetworkManagerPath, kMockInterface, "AddProperty",
                          g_variant_new("(ssv)", kNetworkManager, "PrimaryConnectionType",
                                        g_variant_new_string("802-3-ethernet"))));
  auto devices = settledDevices();
  auto network = devices->createNetworkPort();
  EXPECT_EQ(network->current(), (NetworkReading{kReachable, NetworkMedium::Ethernet}));

  int changes = 0;
  network->onChange = [&] { ++changes; };
  ASSERT_TRUE(network->startNotifier());
  // A mobile link adds kIsWWAN to the reachable flag. An empty type means no connection and clears
  // the flags, while a type without a medium of its own, such as "vpn", stays reachable with an
  // unknown medium.
  const struct {
    const char* type;
    NetworkReading reading;
  } cases[] = {
      {"gsm", {kReachable | kIsWWAN, NetworkMedium::Cellular}},
      {"802-11-wireless", {kReachable, NetworkMedium::Wifi}},
      {"", {ReachabilityFlags{0}, NetworkMedium::Unknown}},
      {"vpn", {kReachable, NetworkMedium::Unknown}},
  };
  for (const auto& change : cases) {
    // Taken before the property is set, so the wait needs a change that came after this row's call
    // and cannot be satisfied by an earlier one.
    const int before = changes;
    // The mock takes this call on a different object; the one to change is named in the first
    // argument.
    ASSERT_TRUE(
        callService(kNetworkManager, "/org/freedesktop", kMockInterface, "SetProperty",
                    g_variant_new("(sssv)", kNetworkManagerPath, kNetworkManager,
                                  "PrimaryConnectionType", g_variant_new_string(change.type))));
    ASSERT_TRUE(runUntil([&] { return changes > before && network->current() == change.reading; }))
        << change.type;
  }
  network->stopNotifier();
  expectNothingLeftRunning();
}

TEST(NetworkManagerNetwork, a_watch_falls_back_when_networkmanager_crashes_and_hears_its_return) {
  auto manager = ServiceMock::dbusmockTemplate("networkmanager", kNetworkManager);
  // Used twice, because the property lives in the mock's process and is lost when that is killed.
  const auto ethernet = [] {
    return callService(kNetworkManager, kNetworkManagerPath, kMockInterface, "AddProperty",
                       g_variant_new("(ssv)", kNetworkManager, "PrimaryConnectionType",
                                     g_variant_new_string("802-3-ethernet")));
  };
  ASSERT_TRUE(ethernet());
  auto devices = settledDevices();
  auto network = devices->createNetworkPort();
  int changes = 0;
  network->onChange = [&] { ++changes; };
  ASSERT_TRUE(network->startNotifier());
  const NetworkReading wired{kReachable, NetworkMedium::Ethernet};
  ASSERT_TRUE(runUntil([&] { return changes == 1 && network->current() == wired; }));

  manager.crash(kNetworkManager);
  // Only the medium is checked, since the flags now depend on whether the machine running the test
  // has a network.
  ASSERT_TRUE(runUntil([&] { return network->current().medium == NetworkMedium::Unknown; }));
  expectQuietForASecond();

  manager = ServiceMock::dbusmockTemplate("networkmanager", kNetworkManager);
  ASSERT_TRUE(ethernet());
  // How many changes the crash brought is not fixed, so the return is counted from here rather
  // than against an exact total.
  const int beforeReturn = changes;
  ASSERT_TRUE(runUntil([&] { return changes > beforeReturn && network->current() == wired; }));
  network->stopNotifier();
  expectNothingLeftRunning();
}

TEST(NetworkManagerNetwork, without_networkmanager_the_network_monitor_still_answers) {
  auto devices = settledDevices();
  auto network = devices->createNetworkPort();
  const auto reading = network->current();
  ASSERT_TRUE(reading.flags.has_value());
  EXPECT_EQ(reading.medium, NetworkMedium::Unknown);
  // The expected flags come from the same GLib monitor, so the test passes with or without a
  // network. The monitor does not name a link type, hence the unknown medium.
  EXPECT_EQ(*reading.flags, g_network_monitor_get_network_available(g_network_monitor_get_default())
                                ? kReachable
                                : 0u);
}

// iio-sensor-proxy's compass

constexpr const char* kSensorProxy = "net.hadess.SensorProxy";
constexpr const char* kCompassPath = "/net/hadess/SensorProxy/Compass";
constexpr const char* kCompassInterface = "net.hadess.SensorProxy.Compass";

/// iio-sensor-proxy's compass object. (The dbusmock template answers the compass interface on
/// the proxy's main object; the service has it on an object of its own, where this one is.)
class CompassTest : public ::testing::Test {
 protected:
  // The proxy member is built before this runs, so its bus name is already owned. A test creates
  // its devices afterwards and so finds the compass complete; a failed assertion here keeps the
  // test body from running.
  void SetUp() override {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "HasCompass", g_variant_new_boolean(TRUE));
    // A negative value, as no turn has been made yet; the headings expected below do not include
    // it.
    g_variant_builder_add(&properties, "{sv}", "CompassHeading", g_variant_new_double(-1));
    ASSERT_TRUE(callService(kSensorProxy, kCompassPath, kMockInterface, "AddProperties",
                            g_variant_new("(sa{sv})", kCompassInterface, &properties)));
    GVariantBuilder methods;
    g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
    // Name, input signature, output signature and code: the methods take nothing, return nothing
    // and do nothing. They exist so that the mock records their calls.
    g_variant_builder_add(&methods, "(ssss)", "ClaimCompass", "", "", "");
    g_variant_builder_add(&methods, "(ssss)", "ReleaseCompass", "", "", "");
    ASSERT_TRUE(callService(kSensorProxy, kCompassPath, kMockInterface, "AddMethods",
                            g_variant_new("(sa(ssss))", kCompassInterface, &methods)));
  }

  // UpdateProperties also announces the new value on the bus, which is how a running watch hears
  // of the turn.
  void turnTo(double degrees) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "CompassHeading", g_variant_new_double(degrees));
    ASSERT_TRUE(callService(kSensorProxy, kCompassPath, kMockInterface, "UpdateProperties",
                            g_variant_new("(sa{sv})", kCompassInterface, &properties)));
  }

  // The number of recorded calls, or -1 if the mock did not answer, so that an error is not
  // mistaken for zero calls.
  int callsOf(const char* method) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
        systemBus(), kSensorProxy, kCompassPath, kMockInterface, "GetMethodCalls",
        g_variant_new("(s)", method), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!answer) {
      return -1;
    }
    // The answer is a tuple holding the list; counting the tuple's own children would give 1
    // whatever the calls.
    g_autoptr(GVariant) calls = g_variant_get_child_value(answer, 0);
    return static_cast<int>(g_variant_n_children(calls));
  }

  // As a fixture member it outlives the locals of the test body, so ports and devices are gone
  // before the service ends.
  ServiceMock proxy{{"/usr/bin/python3", "-m", "dbusmock", "--system", kSensorProxy, kCompassPath,
                     kCompassInterface},
                    kSensorProxy};
};

TEST_F(CompassTest, claims_the_compass_reports_changes_beyond_the_filter_and_releases_it) {
  auto devices = settledDevices();
  auto compass = devices->createHeadingPort();
  ASSERT_TRUE(compass->available());
  std::vector<double> headings;
  compass->onHeading = [&](const Heading& heading) { headings.push_back(heading.magneticHeading); };
  compass->start(10);
  // The claim is sent asynchronously, so it is awaited before the first turn.
  ASSERT_TRUE(runUntil([&] { return callsOf("ClaimCompass") == 1; }));
  turnTo(271.5);
  ASSERT_TRUE(runUntil([&] { return headings.size() == 1; }));
  // 3.5 degrees from the reported 271.5, under the filter of 10. The next turn is 87.5 degrees
  // away and gets through.
  turnTo(275);  // within the filter
  turnTo(359);
  ASSERT_TRUE(runUntil([&] { return headings.size() == 2; }));
  compass->setFilter(5);
  // Measured from the last reported heading, 359, this is 4 degrees the short way round and is
  // held back by the filter of 5. A plain subtraction would give 356 and let it through.
  turnTo(3);
  turnTo(5);  // 6 degrees on, across north
  ASSERT_TRUE(runUntil([&] { return headings.size() >= 3; }));
  // The whole list is compared, so a reported 275 or 3 would fail here.
  EXPECT_EQ(headings, (std::vector<double>{271.5, 359, 5}));
  compass->stop();
  // The release also travels asynchronously and is therefore awaited, not expected at once.
  EXPECT_TRUE(runUntil([&] { return callsOf("ReleaseCompass") == 1; }));
  expectNothingLeftRunning();
}

TEST(Compass, without_the_sensor_proxy_there_is_no_compass_and_starting_fails_at_once) {
  auto devices = settledDevices();
  auto compass = devices->createHeadingPort();
  EXPECT_FALSE(compass->available());
  std::string failure;
  compass->onFailure = [&](const std::string& description) { failure = description; };
  compass->start(0);
  // The loop has not run since start(), so the failure must have been reported from within that
  // call.
  EXPECT_FALSE(failure.empty());
  compass->stop();
  expectNothingLeftRunning();
}

TEST_F(CompassTest, a_thousand_starts_and_stops_leave_no_subscription_behind) {
  auto devices = settledDevices();
  auto compass = devices->createHeadingPort();
  for (int i = 0; i < 1000; ++i) {
    // The loop does not run between start and stop, so answers to a start arrive when that watch
    // has already been stopped.
    compass->start(1);
    compass->stop();
  }
  // Neither UPower nor NetworkManager is mocked in this test, so these rounds cover starting and
  // stopping without a service.
  auto battery = devices->createBatteryPort();
  auto network = devices->createNetworkPort();
  for (int i = 0; i < 1000; ++i) {
    battery->start();
    network->startNotifier();
    battery->stop();
    network->stopNotifier();
  }
  // Lets outstanding answers arrive before counting, as a late one must not leave a subscription
  // behind either.
  RunLoop::main().runUntilIdle();
  expectNothingLeftRunning();
}

// The IIO accelerometer in sysfs

TEST(IioAccelerometer, raw_values_times_scale_are_read_in_g) {
  TempDir sysfs;
  const std::filesystem::path device = "bus/iio/devices/iio:device1";
  // A light sensor comes first, so the port has to pick the device by its acceleration files and
  // not just take device0.
  sysfs.write("bus/iio/devices/iio:device0/in_illuminance_raw", "12\n");
  sysfs.write(device / "in_accel_x_raw", "500\n");
  sysfs.write(device / "in_accel_y_raw", "0\n");
  sysfs.write(device / "in_accel_z_raw", "-1000\n");
  sysfs.write(device / "in_accel_scale", "0.009806650\n");
  // The offset is added to the raw value before scaling: y is (0 + 100) * 0.00980665 = 0.980665
  // m/s², or 0.1 g.
  sysfs.write(device / "in_accel_y_offset", "100\n");
  sysfs.write(device / "in_accel_sampling_frequency", "200\n");
  // Built without waiting for it to settle: the accelerometer comes from files, not from the bus.
  LinuxDevices devices({sysfs.path(), "test"});
  auto accelerometer = devices.createAccelerationPort();
  ASSERT_TRUE(accelerometer->available());
  std::vector<Acceleration> samples;
  accelerometer->onSample = [&](const Acceleration& sample) { samples.push_back(sample); };
  accelerometer->start();
  // Two samples show that reading goes on after the first.
  ASSERT_TRUE(runUntil([&] { return samples.size() >= 2; }));
  accelerometer->stop();
  // 500 * 0.00980665 is 4.903325 m/s², and divided by 9.80665 that gives 0.5 g.
  EXPECT_NEAR(samples[0].x, 0.5, 1e-9);
  EXPECT_NEAR(samples[0].y, 0.1, 1e-9);
  EXPECT_NEAR(samples[0].z, -1.0, 1e-9);
  expectNothingLeftRunning();
}

TEST(IioAccelerometer, a_tree_without_an_accelerometer_has_none) {
  TempDir sysfs;
  sysfs.write("bus/iio/devices/iio:device0/in_illuminance_raw", "12\n");
  LinuxDevices devices({sysfs.path(), "test"});
  EXPECT_FALSE(devices.createAccelerationPort()->available());
  // A root that does not exist counts as having no sensor rather than as an error.
  LinuxDevices nothing({sysfs.path() / "missing", "test"});
  EXPECT_FALSE(nothing.createAccelerationPort()->available());
}

// GeoClue

constexpr const char* kGeoClue = "org.freedesktop.GeoClue2";

// With deny, the mock is started so that authorization is refused; otherwise it is granted.
ServiceMock geoClue(bool deny) {
  std::vector<std::string> command = {MAVREL_GEOCLUE_MOCK};
  if (deny) {
    command.emplace_back("--deny");
  }
  return ServiceMock(command, kGeoClue);
}

// Collects what a port reports. The callbacks hold this object's address, so it must not be copied
// or moved once built, and it belongs before the first request or start, or early events are
// missed.
struct PositionEvents {
  explicit PositionEvents(PositionPort& port) {
    port.onPosition = [this](const Position& position) { positions.push_back(position); };
    port.onAuthorization = [this](LocationAuthorization status) {
      authorizations.push_back(status);
    };
    port.onFailure = [this](LocationFailure failure, const std::string&) {
      failures.push_back(failure);
    };
  }
  std::vector<Position> positions;
  std::vector<LocationAuthorization> authorizations;
  std::vector<LocationFailure> failures;
};

TEST(GeoCluePosition, the_agent_allows_and_positions_follow) {
  auto service = geoClue(false);
  auto devices = settledDevices();
  auto position = devices->createPositionPort();
  PositionEvents events(*position);
  EXPECT_TRUE(position->enabled());
  // Nothing has been asked yet; a service being there does not decide the authorization.
  EXPECT_EQ(position->authorization(), LocationAuthorization::Undetermined);
  position->requestAuthorization();
  ASSERT_TRUE(runUntil([&] { return !events.authorizations.empty(); }));
  EXPECT_EQ(events.authorizations.back(), LocationAuthorization::Granted);

  position->start(LocationAccuracy::High);
  ASSERT_TRUE(runUntil([&] { return !events.positions.empty(); }));
  EXPECT_DOUBLE_EQ(events.positions.back().latitude, 48.8584);
  EXPECT_DOUBLE_EQ(events.positions.back().accuracy, 5);
  EXPECT_DOUBLE_EQ(events.positions.back().altitude, 35);
  // The mock's position carries a fixed time, so the port must pass on the service's timestamp and
  // not the time of arrival.
  EXPECT_EQ(events.positions.back().timestamp,
            std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

  ASSERT_TRUE(callService(kGeoClue, "/org/freedesktop/GeoClue2/Manager", kMockInterface, "MoveTo",
                          g_variant_new("(ddd)", 51.5007, -0.1246, 10.0)));
  // back() is valid here because the list was seen to be non-empty above and is never cleared.
  ASSERT_TRUE(runUntil([&] { return events.positions.back().latitude == 51.5007; }));
  position->stop();
  expectNothingLeftRunning();
  EXPECT_TRUE(events.failures.empty());
}

// The accuracy level and distance threshold the mock was last asked for. A failed call gives {0,
// 0}, which matches neither expected pair.
std::pair<guint32, guint32> askedOfGeoClue() {
  g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
      systemBus(), kGeoClue, "/org/freedesktop/GeoClue2/Manager", kMockInterface, "Asked", nullptr,
      G_VARIANT_TYPE("(uu)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 level = 0;
  guint32 distance = 0;
  if (answer) {
    g_variant_get(answer, "(uu)", &level, &distance);
  }
  return {level, distance};
}

TEST(GeoCluePosition, high_accuracy_asks_for_exact_positions_and_a_5_metre_threshold) {
  auto service = geoClue(false);
  auto devices = settledDevices();
  auto position = devices->createPositionPort();
  PositionEvents events(*position);
  position->start(LocationAccuracy::High);
  // A position arrives only after the watch has made its request, so the mock's answer below is
  // settled by then.
  ASSERT_TRUE(runUntil([&] { return events.positions.size() == 1; }));
  EXPECT_EQ(askedOfGeoClue(), std::pair(8u, 5u));  // GCLUE_ACCURACY_LEVEL_EXACT
  // Started again without a stop: the new accuracy replaces the old one and brings a position of
  // its own.
  position->start(LocationAccuracy::Normal);
  ASSERT_TRUE(runUntil([&] { return events.positions.size() == 2; }));
  EXPECT_EQ(askedOfGeoClue(), std::pair(6u, 10u));  // GCLUE_ACCURACY_LEVEL_STREET
  position->stop();
  expectNothingLeftRunning();
}

TEST(GeoCluePosition, the_agent_refuses) {
  auto service = geoClue(true);
  auto devices = settledDevices();
  auto position = devices->createPositionPort();
  PositionEvents events(*position);
  position->requestAuthorization();
  ASSERT_TRUE(runUntil([&] { return !events.authorizations.empty(); }));
  EXPECT_EQ(position->authorization(), LocationAuthorization::Denied);
  // Being refused does not mean that location is switched off; the two are reported separately.
  EXPECT_TRUE(position->enabled());

  position->start(LocationAccuracy::Normal);
  // Starting after a refusal fails with Denied, unlike a missing or crashed service, which gives
  // Other.
  ASSERT_TRUE(runUntil([&] { return !events.failures.empty(); }));
  EXPECT_EQ(events.failures.back(), LocationFailure::Denied);
  position->stop();
}

// GeoClue missing fails that attempt only, asked or started: once it is there, the next one works.
TEST(GeoCluePosition, without_geoclue_an_attempt_fails_and_the_next_connects_again) {
  auto devices = settledDevices();
  auto position = devices->createPositionPort();
  PositionEvents events(*position);
  position->requestAuthorization();
  // One failure comes from the request and the second from the start, each awaited separately so
  // that both attempts are seen to report.
  ASSERT_TRUE(runUntil([&] { return events.failures.size() == 1; }));
  position->start(LocationAccuracy::Normal);
  ASSERT_TRUE(runUntil([&] { return events.failures.size() == 2; }));
  position->stop();
  EXPECT_EQ(events.failures, std::vector(2, LocationFailure::Other));
  EXPECT_TRUE(events.authorizations.empty());
  EXPECT_TRUE(position->enabled());
  // A missing service is not a refusal: the status stays open, so a later attempt can still be
  // granted.
  EXPECT_EQ(position->authorization(), LocationAuthorization::Undetermined);

  auto service = geoClue(false);
  // Uses the same port and devices, which settled without GeoClue; the start itself has to connect
  // again.
  position->start(LocationAccuracy::Normal);
  ASSERT_TRUE(runUntil([&] { return !events.positions.empty(); }));
  EXPECT_DOUBLE_EQ(events.positions.back().latitude, 48.8584);
  // Starting obtains the authorization by itself and announces it once, without a separate
  // request.
  EXPECT_EQ(events.authorizations, std::vector{LocationAuthorization::Granted});
  EXPECT_EQ(events.failures.size(), 2u);
  position->stop();
  expectNothingLeftRunning();
}

TEST(GeoCluePosition, a_watch_fails_once_when_geoclue_crashes_and_a_new_one_works_after_return) {
  auto service = geoClue(false);
  auto devices = settledDevices();
  auto position = devices->createPositionPort();
  PositionEvents events(*position);
  position->start(LocationAccuracy::Normal);
  ASSERT_TRUE(runUntil([&] { return !events.positions.empty(); }));

  service.crash(kGeoClue);
  ASSERT_TRUE(runUntil([&] { return !events.failures.empty(); }));
  expectQuietForASecond();
  // The quiet second before this gives a repeated failure time to show up; a single one is
  // expected.
  EXPECT_EQ(events.failures, std::vector{LocationFailure::Other});

  service = geoClue(false);
  const auto heard = events.positions.size();
  // The failed watch was not stopped in between: a new start has to be enough.
  position->start(LocationAccuracy::Normal);
  ASSERT_TRUE(runUntil([&] { return events.positions.size() > heard; }));
  EXPECT_EQ(events.failures.size(), 1u);
  position->stop();
  expectNothingLeftRunning();
}

// feedbackd

constexpr const char* kFeedback = "org.sigxcpu.Feedback";
constexpr const char* kFeedbackPath = "/org/sigxcpu/Feedback";

/// The calls a dbusmock stand-in has had of one method, each as its arguments' text.
std::vector<std::string> mockCalls(const char* name, const char* path, const char* method) {
  g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
      systemBus(), name, path, kMockInterface, "GetMethodCalls", g_variant_new("(s)", method),
      G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::vector<std::string> calls;
  if (!answer) {
    return calls;
  }
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(answer, "(a(tav))", &iter);
  guint64 time = 0;
  GVariant* arguments = nullptr;
  // The loop function releases the previous arguments on each round, so they must not be released
  // here, and their text is copied before the next round.
  while (g_variant_iter_loop(iter, "(t@av)", &time, &arguments)) {
    g_autofree char* text = g_variant_print(arguments, FALSE);
    calls.emplace_back(text);
  }
  return calls;
}

TEST(FeedbackVibration, a_vibration_is_a_quiet_rumble_ended_after_its_duration) {
  ServiceMock feedbackd({"/usr/bin/python3", "-m", "dbusmock", kFeedback, kFeedbackPath, kFeedback},
                        kFeedback);
  // Always answers with id 7, so the call that ends the feedback can be matched to the one that
  // began it.
  ASSERT_TRUE(callService(kFeedback, kFeedbackPath, kMockInterface, "AddMethod",
                          g_variant_new("(sssss)", kFeedback, "TriggerFeedback", "ssa{sv}i", "u",
                                        "ret = dbus.UInt32(7)")));
  ASSERT_TRUE(callService(kFeedback, kFeedbackPath, kMockInterface, "AddMethod",
                          g_variant_new("(sssss)", kFeedback, "EndFeedback", "u", "", "")));
  // Set up before the vibrator, so that a line logged at any point of its life is caught.
  LogCapture log;
  FeedbackVibrator vibrator("test");
  vibrator.vibrate(std::chrono::milliseconds(1200));
  // Each check asks the mock anew. The wait covers the vibration's 1.2 seconds and the calls
  // around it.
  ASSERT_TRUE(runUntil([] { return !mockCalls(kFeedback, kFeedbackPath, "EndFeedback").empty(); }));
  EXPECT_EQ(mockCalls(kFeedback, kFeedbackPath, "TriggerFeedback"),
            (std::vector<std::string>{
                "[<'test'>, <'phone-incoming-call'>, <{'profile': <'quiet'>}>, <2>]"}));
  EXPECT_EQ(mockCalls(kFeedback, kFeedbackPath, "EndFeedback"),
            (std::vector<std::string>{"[<uint32 7>]"}));
  // The device line belongs to the case without feedbackd, so it must be absent when the service
  // has done the work.
  EXPECT_FALSE(log.containsPrefix("[device] "));
}

TEST(FeedbackVibration, without_feedbackd_a_vibration_is_a_device_line) {
  LogCapture log;
  FeedbackVibrator vibrator("test");
  vibrator.vibrate(std::chrono::milliseconds(300));
  // The missing service may only be noticed once the loop runs, so the line is awaited.
  ASSERT_TRUE(runUntil([&] { return log.containsPrefix("[device] "); }));
  EXPECT_TRUE(log.contains("[device] vibration 300 ms"));
}

}  // namespace
}  // namespace mavrel::testing
