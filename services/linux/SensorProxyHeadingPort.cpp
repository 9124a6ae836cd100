/*
 * Delivers compass headings from iio-sensor-proxy. start() waits for the shared proxy to settle,
 * then claim() subscribes to property changes and asks for the compass; heard() reads the cached
 * heading, filters it and passes it to onHeading. stop() ends the subscription and releases the
 * claim. The callbacks that wait for the proxy to settle or reply check _alive and _running,
 * because the proxy can outlive both the port and its run.
 */
#include <cmath>
#include <optional>

#include "services/linux/LinuxPorts.h"

namespace mavrel {
namespace {

// The shorter way round the circle: 350 and 10 differ by 340, which gives 20.
double angleBetween(double a, double b) {
  const double difference = std::fmod(std::abs(a - b), 360.0);
  return difference > 180.0 ? 360.0 - difference : difference;
}

// iio-sensor-proxy's compass: claimed while it runs, its heading heard as a property change.
class SensorProxyHeadingPort final : public HeadingPort {
 public:
  explicit SensorProxyHeadingPort(std::shared_ptr<ServiceProxy> compass)
      : _compass(std::move(compass)) {}
  ~SensorProxyHeadingPort() override { stop(); }

  // Until the service answers, the compass is taken to be there; starting then reports it.
  bool available() const override {
    switch (_compass->state()) {
      case ServiceProxy::State::Pending:
        return true;
      case ServiceProxy::State::Ready:
        return _compass->boolProperty("HasCompass") == true;
      case ServiceProxy::State::Missing:
        return false;
    }
    return false;
  }

  void start(double filterDegrees) override {
    // Set before the check, so starting a running port still changes its filter.
    _filter = filterDegrees;
    if (_running) {
      return;
    }
    _running.emplace();
    _last.reset();
    _compass->whenSettled([this, alive = std::weak_ptr<int>(_alive)] {
      if (!alive.expired() && _running) {
        claim();
      }
    });
  }

  void setFilter(double filterDegrees) override { _filter = filterDegrees; }

  void stop() override {
    if (!_running) {
      return;
    }
    _changes = {};
    if (_claimed) {
      _compass->call("ReleaseCompass", nullptr);
      _claimed = false;
    }
    _running.reset();
  }

 private:
  void claim() {
    if (!available()) {
      failed("This machine has no compass.");
      return;
    }
    // Subscribed before the claim is sent, so a heading that arrives ahead of the reply is heard.
    _changes = _compass->onPropertiesChanged([this] { heard(); });
    // Set without waiting for the reply, so a stop() in between still sends the release.
    _claimed = true;
    _compass->call("ClaimCompass", nullptr,
                   [this, alive = std::weak_ptr<int>(_alive)](const std::string& error) {
                     if (alive.expired() || !_running) {
                       return;
                     }
                     if (!error.empty()) {
                       failed(error);
                       return;
                     }
                     heard();
                   });
  }

  void heard() {
    const auto value = _compass->doubleProperty("CompassHeading");
    // The proxy answers -1 until it has a reading.
    if (!value || *value < 0) {
      return;
    }
    // Compared with the last heading delivered, not the last heard, so slow turning adds up: with
    // a filter of 5, after 10 a 13 is dropped and a 16 goes out.
    if (_last && angleBetween(*_last, *value) < _filter) {
      return;
    }
    _last = *value;
    if (onHeading) {
      onHeading(Heading{*value, -1, -1, std::chrono::system_clock::now()});
    }
  }

  void failed(const std::string& description) {
    if (onFailure) {
      onFailure(description);
    }
  }

  std::shared_ptr<ServiceProxy> _compass;
  double _filter = 0;
  std::optional<double> _last;
  std::optional<RunningSensor> _running;
  bool _claimed = false;
  SignalSubscription _changes;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace

std::unique_ptr<HeadingPort> sensorProxyHeadingPort(std::shared_ptr<ServiceProxy> compass) {
  return std::make_unique<SensorProxyHeadingPort>(std::move(compass));
}

}  // namespace mavrel
