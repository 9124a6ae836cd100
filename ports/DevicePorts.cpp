/*
 * Supplies the fallback side of the device ports: inert objects for hardware a backend lacks, and
 * facts about the machine read from system files. The factories hand callers a working interface
 * whose queries report absence and whose commands do nothing, so no null checks are needed for a
 * missing device. The facts are gathered by trying sources in order of preference, each helper
 * turning an unreadable file into an empty result that moves the search on to the next source.
 */
#include "ports/DevicePorts.h"

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>

namespace mavrel {
namespace {

// Reports Denied from the outset, and requestAuthorization does nothing, so neither
// onAuthorization nor onFailure is ever called from here; a caller must check enabled() or
// authorization() rather than wait for an answer.
class UnavailablePositionPort final : public PositionPort {
 public:
  bool enabled() const override { return false; }
  LocationAuthorization authorization() const override { return LocationAuthorization::Denied; }
  void requestAuthorization() override {}
  void start(LocationAccuracy) override {}
  void stop() override {}
};

class UnavailableHeadingPort final : public HeadingPort {
 public:
  bool available() const override { return false; }
  void start(double) override {}
  void setFilter(double) override {}
  void stop() override {}
};

class UnavailableAccelerationPort final : public AccelerationPort {
 public:
  bool available() const override { return false; }
  void start() override {}
  void stop() override {}
};

class UnavailableBatteryPort final : public BatteryPort {
 public:
  // The default status means Unknown with level -1, which keeps a missing battery distinct from an
  // empty one at level 0.
  BatteryStatus current() const override { return {}; }
  void start() override {}
  void stop() override {}
};

class UnavailableNetworkPort final : public NetworkPort {
 public:
  // Empty flags say that reachability cannot be read, which differs from flags of 0, a reading
  // with no bit set.
  NetworkReading current() const override { return {}; }
  bool startNotifier() override { return false; }
  void stopNotifier() override {}
};

// A file that cannot be opened leaves the line empty, so absent and blank files look the same to
// the caller. Only trailing blanks are trimmed.
std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  const auto end = line.find_last_not_of(" \t\r");
  return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

// os-release: KEY=value lines, values optionally quoted.
std::map<std::string, std::string, std::less<>> osRelease(const std::filesystem::path& root) {
  std::map<std::string, std::string, std::less<>> values;
  // The first file that yields any value wins outright; the two are never merged.
  for (const auto& file : {root / "etc/os-release", root / "usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const auto equals = line.find('=');
      if (line.empty() || line[0] == '#' || equals == std::string::npos) {
        continue;
      }
      std::string value = line.substr(equals + 1);
      // The length check keeps a lone quote character from counting as both opening and closing
      // quote. For example, "12" in quotes becomes 12.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      values.emplace(line.substr(0, equals), std::move(value));
    }
    if (!values.empty()) {
      break;
    }
  }
  return values;
}

// Firmware fills unset DMI fields with placeholders rather than leaving them empty.
bool isPlaceholder(std::string_view value) {
  return value.empty() || value == "To Be Filled By O.E.M." || value == "System manufacturer" ||
         value == "System Product Name" || value == "Default string" || value == "Not Specified";
}

// Names are tried in the order given, so list the preferred field first.
std::string dmi(const std::filesystem::path& root, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto value = firstLine(root / "sys/class/dmi/id" / name);
    if (!isPlaceholder(value)) {
      return value;
    }
  }
  return {};
}

}  // namespace

LocationAuthorization locationAuthorizationNamed(std::string_view name) {
  if (name == "denied") {
    return LocationAuthorization::Denied;
  }
  if (name == "restricted") {
    return LocationAuthorization::Restricted;
  }
  if (name == "undetermined") {
    return LocationAuthorization::Undetermined;
  }
  return LocationAuthorization::Granted;
}

std::unique_ptr<PositionPort> unavailablePositionPort() {
  return std::make_unique<UnavailablePositionPort>();
}
std::unique_ptr<HeadingPort> unavailableHeadingPort() {
  return std::make_unique<UnavailableHeadingPort>();
}
std::unique_ptr<AccelerationPort> unavailableAccelerationPort() {
  return std::make_unique<UnavailableAccelerationPort>();
}
std::unique_ptr<BatteryPort> unavailableBatteryPort() {
  return std::make_unique<UnavailableBatteryPort>();
}
std::unique_ptr<NetworkPort> unavailableNetworkPort() {
  return std::make_unique<UnavailableNetworkPort>();
}

DeviceFacts machineDeviceFacts(const std::string& root) {
  utsname names{};
  // uname describes the running kernel whatever root is, so the fallbacks below ignore root.
  const bool haveNames = uname(&names) == 0;
  DeviceFacts facts;
  facts.platform = "Linux";
  facts.manufacturer = dmi(root, {"sys_vendor", "board_vendor"});
  if (facts.manufacturer.empty()) {
    facts.manufacturer = "unknown";
  }
  facts.model = dmi(root, {"product_name", "board_name"});
  if (facts.model.empty()) {
    facts.model = haveNames ? names.machine : "unknown";
  }
  const auto release = osRelease(root);
  const auto versionId = release.find("VERSION_ID");
  // An empty VERSION_ID counts as missing, and the kernel release stands in for it.
  if (versionId != release.end() && !versionId->second.empty()) {
    facts.version = versionId->second;
  } else {
    facts.version = haveNames ? names.release : "unknown";
  }
  return facts;
}

}  // namespace mavrel
