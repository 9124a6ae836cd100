// What the plugins make of the ports' values: reachability flags, battery levels, machine facts.
#include <gtest/gtest.h>

#include "host/Platform.h"
#include "plugins/battery/MVLBattery.h"
#include "plugins/network-information/MVLConnection.h"
#include "ports/DevicePorts.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

// Feeds fixed inputs to the plugins' conversions and compares what comes out. A network reading
// goes through MVLReachability to a connection type, a battery status becomes a JSON dictionary,
// and files under a temporary root become machine facts. The network port here never changes its
// reading, so each row of the reachability table depends on its own flags and medium alone.
class FixedNetwork final : public NetworkPort {
 public:
  explicit FixedNetwork(NetworkReading reading) : _reading(reading) {}
  NetworkReading current() const override { return _reading; }
  bool startNotifier() override { return true; }
  void stopNotifier() override {}

 private:
  NetworkReading _reading;
};

TEST(Reachability, flags_map_to_connection_types) {
  // By these rows, 0x4 turns a reachable link into "none" unless 0x20 or 0x8 is set too, and 0x10
  // makes it "none" again. The medium picks the word only once the flags allow a connection: 0x2 |
  // 0x40000 is "cellular", but adding 0x4 gives "none".
  const struct {
    std::optional<ReachabilityFlags> flags;
    NetworkMedium medium;
    std::string_view type;
  } cases[] = {
      {0x2, NetworkMedium::Wifi, "wifi"},
      {0x2 | 0x40000, NetworkMedium::Cellular, "cellular"},
      {0x2 | 0x40000 | 0x4, NetworkMedium::Cellular, "none"},
      {0x2 | 0x4, NetworkMedium::Wifi, "none"},
      {0x2 | 0x4 | 0x20, NetworkMedium::Wifi, "wifi"},
      {0x2 | 0x4 | 0x8, NetworkMedium::Wifi, "wifi"},
      {0x2 | 0x4 | 0x20 | 0x10, NetworkMedium::Wifi, "none"},
      {0, NetworkMedium::Wifi, "none"},
      {std::nullopt, NetworkMedium::Wifi, "none"},
      {0x2, NetworkMedium::Ethernet, "ethernet"},
      {0x2, NetworkMedium::Unknown, "unknown"},
  };
  for (const auto& reading : cases) {
    // Missing flags have no number to print, so a failure in that row is traced as 0xffffffff.
    SCOPED_TRACE(reading.flags.value_or(0xffffffff));
    const MVLReachability reachability(
        std::make_unique<FixedNetwork>(NetworkReading{reading.flags, reading.medium}));
    EXPECT_EQ(MVLConnection::w3cConnectionTypeFor(reachability), reading.type);
  }
}

TEST(Battery, levels_are_percent_and_unknown_is_null) {
  // The port gives a fraction and the dictionary a percentage: 0.37 becomes 37.
  EXPECT_EQ(MVLBattery::batteryDictionary({BatteryState::Charging, 0.37}),
            Json::parse(R"({"isPlugged": true, "level": 37})"));
  EXPECT_EQ(MVLBattery::batteryDictionary({BatteryState::Full, 1}),
            Json::parse(R"({"isPlugged": true, "level": 100})"));
  EXPECT_EQ(MVLBattery::batteryDictionary({BatteryState::Unplugged, 0.5}),
            Json::parse(R"({"isPlugged": false, "level": 50})"));
  // An unknown state discards the level, even a plausible 0.5.
  EXPECT_EQ(MVLBattery::batteryDictionary({BatteryState::Unknown, 0.5}),
            Json::parse(R"({"isPlugged": false, "level": null})"));
  // A negative level becomes null while the state is still used.
  EXPECT_EQ(MVLBattery::batteryDictionary({BatteryState::Unplugged, -1}),
            Json::parse(R"({"isPlugged": false, "level": null})"));
}

TEST(MachineFacts, dmi_and_os_release_name_the_machine) {
  testing::TempDir root;
  root.write("sys/class/dmi/id/sys_vendor", "LENOVO\n");
  // A vendor's placeholder does not count as a model, so board_name is used instead.
  root.write("sys/class/dmi/id/product_name", "To Be Filled By O.E.M.\n");
  root.write("sys/class/dmi/id/board_name", "20HRCTO1WW\n");
  root.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  const auto facts = machineDeviceFacts(root.path().string());
  EXPECT_EQ(facts.manufacturer, "LENOVO");
  EXPECT_EQ(facts.model, "20HRCTO1WW");
  EXPECT_EQ(facts.platform, "Linux");
  EXPECT_EQ(facts.version, "12");
}

TEST(MachineFacts, without_dmi_or_os_release_uname_answers) {
  testing::TempDir root;
  const auto facts = machineDeviceFacts(root.path().string());
  EXPECT_EQ(facts.manufacturer, "unknown");
  // Compared with the functions' own answers, so the test holds on whatever machine runs it.
  EXPECT_EQ(facts.model, machineModel());
  EXPECT_EQ(facts.version, machineSystemVersion());
}

}  // namespace
}  // namespace mavrel
