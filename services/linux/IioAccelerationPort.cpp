/*
 * Polls an accelerometer through its sysfs files and reports samples in units of standard gravity.
 * The device is looked up once, when the port is made; from start() to stop() a run loop timer
 * calls sample(), which reads the three axes and hands them to onSample. Without a device the port
 * is unavailable and start() does nothing.
 */
#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

#include <glib.h>

#include "base/RunLoop.h"
#include "services/linux/LinuxPorts.h"

namespace mavrel {
namespace {

constexpr double kStandardGravity = 9.80665;
// Polling rate when the device does not say its own.
constexpr double kDefaultHertz = 100;

// None when the file is missing, unreadable or does not begin with a number.
std::optional<double> readNumber(const std::filesystem::path& file) {
  std::ifstream in(file);
  double value = 0;
  if (in >> value) {
    return value;
  }
  return std::nullopt;
}

// The first IIO device with an accelerometer's raw channels.
std::optional<std::filesystem::path> findAccelerometer(const std::filesystem::path& sysfsRoot) {
  std::error_code error;
  std::filesystem::directory_iterator devices(sysfsRoot / "bus/iio/devices", error);
  if (error) {
    return std::nullopt;
  }
  std::vector<std::filesystem::path> found;
  for (const auto& device : devices) {
    if (std::filesystem::exists(device.path() / "in_accel_x_raw", error)) {
      found.push_back(device.path());
    }
  }
  if (found.empty()) {
    return std::nullopt;
  }
  // Directory order is unspecified, so the lowest path is taken to settle on one device. Paths
  // compare as text: iio:device10 comes before iio:device2.
  return *std::min_element(found.begin(), found.end());
}

// The kernel's IIO accelerometer in sysfs: (raw + offset) × scale is m/s², polled at the
// device's sampling frequency.
class IioAccelerationPort final : public AccelerationPort {
 public:
  explicit IioAccelerationPort(std::optional<std::filesystem::path> device)
      : _device(std::move(device)) {}
  ~IioAccelerationPort() override { stop(); }

  bool available() const override { return _device.has_value(); }

  void start() override {
    if (!_device || _timer.active()) {
      return;
    }
    // A file that reads 0 is held to 1 Hz, which avoids a division by zero; 62.5 Hz gives 16 ms,
    // and the 1000 Hz ceiling keeps the interval at 1 ms or more.
    const double hertz = std::clamp(
        readNumber(*_device / "in_accel_sampling_frequency").value_or(kDefaultHertz), 1.0, 1000.0);
    const auto interval = std::chrono::milliseconds(static_cast<long>(1000.0 / hertz));
    _timer = RunLoop::main().startTimer(
        interval, [this] { sample(); }, true);
    _running.emplace();
  }

  void stop() override {
    _timer.cancel();
    _running.reset();
  }

 private:
  std::optional<double> axis(char name) const {
    const std::string prefix = std::string("in_accel_") + name;
    const auto raw = readNumber(*_device / (prefix + "_raw"));
    // The axis's own file wins, then the one shared by the axes, then a neutral value.
    const auto scale = readNumber(*_device / (prefix + "_scale"))
                           .value_or(readNumber(*_device / "in_accel_scale").value_or(1.0));
    const auto offset = readNumber(*_device / (prefix + "_offset"))
                            .value_or(readNumber(*_device / "in_accel_offset").value_or(0.0));
    if (!raw) {
      return std::nullopt;
    }
    // Raw 1000, offset 0 and scale 0.00980665 make 9.80665 m/s², which is 1 g.
    return (*raw + offset) * scale / kStandardGravity;
  }

  void sample() {
    const auto x = axis('x');
    const auto y = axis('y');
    const auto z = axis('z');
    // One unreadable axis drops the whole sample rather than passing on a partial one.
    if (x && y && z && onSample) {
      onSample(Acceleration{*x, *y, *z});
    }
  }

  std::optional<std::filesystem::path> _device;
  RunLoop::Timer _timer;
  std::optional<RunningSensor> _running;
};

}  // namespace

std::unique_ptr<AccelerationPort> iioAccelerationPort(const std::filesystem::path& sysfsRoot) {
  return std::make_unique<IioAccelerationPort>(findAccelerometer(sysfsRoot));
}

}  // namespace mavrel
