/*
 * Turns GeoClue's location client into a PositionPort. A start or an authorization request opens
 * an asynchronous connection, which ends in an answer, an error or a timeout; an answered client
 * is what listen() subscribes to, and location changes run through deliver() and positionOf() to
 * onPosition. _simple holds the client, _cancellable marks an attempt under way, and _running says
 * that somebody wants positions. Work posted to the run loop checks _alive first, since the port
 * may be gone by then.
 */
#include <optional>
#include <string_view>

#include <geoclue.h>

#include "base/RunLoop.h"
#include "services/linux/LinuxPorts.h"

namespace mavrel {
namespace {

// GeoClue may wait for its agent to ask the user; past this we take it to be missing.
constexpr std::chrono::milliseconds kAnswerTimeout(30000);

// GLib maps the standard D-Bus refusal to its own code; a service's own error name is kept as
// text, so the end of that name decides the rest.
bool isAccessDenied(const GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
    return true;
  }
  g_autofree char* remote = g_dbus_error_get_remote_error(error);
  return remote && std::string_view(remote).ends_with("AccessDenied");
}

Position positionOf(GClueLocation* location) {
  Position position;
  position.latitude = gclue_location_get_latitude(location);
  position.longitude = gclue_location_get_longitude(location);
  position.accuracy = gclue_location_get_accuracy(location);
  // GeoClue marks an unknown altitude with the lowest double.
  const double altitude = gclue_location_get_altitude(location);
  // The lowest double, about -1.8e308, fails this test and gives 0, while a real -430 m passes
  // unchanged.
  position.altitude = altitude > -1e300 ? altitude : 0;
  position.speed = gclue_location_get_speed(location);
  position.heading = gclue_location_get_heading(location);
  position.timestamp = std::chrono::system_clock::now();
  // A missing stamp, or one of zero seconds, leaves the time of delivery set above. A stamp of
  // (100, 500000) is 100.5 s after the epoch.
  if (GVariant* stamp = gclue_location_get_timestamp(location)) {
    guint64 seconds = 0;
    guint64 micros = 0;
    g_variant_get(stamp, "(tt)", &seconds, &micros);
    if (seconds > 0) {
      position.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                                                 std::chrono::microseconds(micros));
    }
  }
  return position;
}

// GeoClue 2 through libgeoclue's simple client. Making the client asks GeoClue's agent, so it is
// also how authorization is asked for: a refusal comes back as AccessDenied.
class GeoCluePositionPort final : public PositionPort {
 public:
  explicit GeoCluePositionPort(std::string desktopId) : _desktopId(std::move(desktopId)) {}
  ~GeoCluePositionPort() override {
    // The pending connection holds a bare pointer to this port, so it has to be cancelled before
    // the port goes.
    cancelConnecting();
    stopClient();
  }

  bool enabled() const override { return true; }
  LocationAuthorization authorization() const override { return _authorization; }

  void requestAuthorization() override {
    // An attempt under way already asks the question, so a second request joins it.
    if (!_cancellable) {
      connect(_accuracy);
    }
  }

  void start(LocationAccuracy accuracy) override {
    _running.emplace();
    if (_simple && _accuracy == accuracy) {
      listen();
      return;
    }
    // The attempt under way will find _running set when it is answered, and listens then.
    if (_cancellable && _accuracy == accuracy) {
      return;
    }
    stopClient();
    connect(accuracy);
  }

  void stop() override {
    _running.reset();
    _locationChanges = {};
    _serviceChanges = {};
    cancelConnecting();
    stopClient();
  }

 private:
  void connect(LocationAccuracy accuracy) {
    cancelConnecting();
    _accuracy = accuracy;
    _cancellable = GObjectPtr<GCancellable>(g_cancellable_new());
    const bool high = accuracy == LocationAccuracy::High;
    // The last two numbers are the time and distance thresholds: no minimum time, and 5 m of
    // movement for high accuracy or 10 m otherwise.
    gclue_simple_new_with_thresholds(
        _desktopId.c_str(), high ? GCLUE_ACCURACY_LEVEL_EXACT : GCLUE_ACCURACY_LEVEL_STREET, 0,
        high ? 5 : 10, _cancellable.get(), &connected, this);
    _timeout = RunLoop::main().startTimer(kAnswerTimeout, [this] { timedOut(); });
  }

  void cancelConnecting() {
    _timeout.cancel();
    if (_cancellable) {
      g_cancellable_cancel(_cancellable.get());
      // An empty pointer is what start() and requestAuthorization() read as no attempt under way.
      _cancellable.reset();
    }
  }

  void stopClient() {
    _serviceChanges = {};
    if (!_simple) {
      return;
    }
    if (GClueClient* client = gclue_simple_get_client(_simple.get())) {
      gclue_client_call_stop(client, nullptr, nullptr, nullptr);
    }
    _simple.reset();
  }

  static void connected(GObject*, GAsyncResult* result, gpointer self) {
    g_autoptr(GError) error = nullptr;
    GClueSimple* simple = gclue_simple_new_with_thresholds_finish(result, &error);
    // Has to come before self is used: the destructor cancels too, so the port may no longer
    // exist.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return;
    }
    auto& port = *static_cast<GeoCluePositionPort*>(self);
    port.cancelConnecting();
    if (simple) {
      port.answered(GObjectPtr<GClueSimple>(simple));
      return;
    }
    port.refused(isAccessDenied(error) ? LocationFailure::Denied : LocationFailure::Other,
                 error ? error->message : "GeoClue is not available.");
  }

  void timedOut() {
    // The cancelled call still ends in connected(), which ignores it, so the failure is told once.
    cancelConnecting();
    refused(LocationFailure::Other, "GeoClue did not answer.");
  }

  void answered(GObjectPtr<GClueSimple> simple) {
    _simple = std::move(simple);
    if (_authorization != LocationAuthorization::Granted) {
      _authorization = LocationAuthorization::Granted;
      if (onAuthorization) {
        onAuthorization(_authorization);
      }
    }
    // Without a running watch the connection served to ask for authorization, and the client is
    // not kept.
    if (_running) {
      listen();
    } else {
      stopClient();
    }
  }

  void refused(LocationFailure failure, const std::string& description) {
    if (failure != LocationFailure::Denied) {
      // GeoClue missing or its agent silent fails this attempt only: the next one connects again.
      if (onFailure) {
        onFailure(failure, description);
      }
      return;
    }
    _authorization = LocationAuthorization::Denied;
    // A watch hears the refusal as its failure; without one it is told as a change of
    // authorization.
    if (_running && onFailure) {
      onFailure(failure, description);
    } else if (onAuthorization) {
      onAuthorization(_authorization);
    }
  }

  void listen() {
    // Assigning drops the earlier subscription, so after a repeated start() one change is not
    // delivered twice.
    _locationChanges = SignalSubscription::connect<GObject*, GParamSpec*>(
        _simple.get(), "notify::location", [this] { deliver(); });
    if (GClueClient* client = gclue_simple_get_client(_simple.get())) {
      _serviceChanges = SignalSubscription::connect<GObject*, GParamSpec*>(
          client, "notify::g-name-owner", [this, alive = std::weak_ptr<int>(_alive)] {
            // On a later turn: ending the client inside its own signal would free the handler
            // that runs.
            RunLoop::main().post([this, alive] {
              if (!alive.expired()) {
                serviceChanged();
              }
            });
          });
    }
    // The fix already there is news to the new listener, on a later turn as any update.
    RunLoop::main().post([this, alive = std::weak_ptr<int>(_alive)] {
      if (!alive.expired() && _running) {
        deliver();
      }
    });
  }

  // GeoClue gone ends the client, which would never hear from it again: the watch fails once,
  // and the next start connects to GeoClue anew.
  void serviceChanged() {
    GClueClient* client = _simple ? gclue_simple_get_client(_simple.get()) : nullptr;
    g_autofree char* owner = client ? g_dbus_proxy_get_name_owner(G_DBUS_PROXY(client)) : nullptr;
    if (!client || owner) {
      return;
    }
    _locationChanges = {};
    _serviceChanges = {};
    // No stop call is sent, as nobody is left to take it; with _simple empty, the next start()
    // connects.
    _simple.reset();
    if (_running && onFailure) {
      onFailure(LocationFailure::Other, "GeoClue is not available.");
    }
  }

  void deliver() {
    GClueLocation* location = _simple ? gclue_simple_get_location(_simple.get()) : nullptr;
    if (location && onPosition) {
      onPosition(positionOf(location));
    }
  }

  std::string _desktopId;
  LocationAuthorization _authorization = LocationAuthorization::Undetermined;
  LocationAccuracy _accuracy = LocationAccuracy::Normal;
  GObjectPtr<GClueSimple> _simple;
  GObjectPtr<GCancellable> _cancellable;
  RunLoop::Timer _timeout;
  std::optional<RunningSensor> _running;
  SignalSubscription _locationChanges;
  SignalSubscription _serviceChanges;
  // Weak copies expire with the port, which is how posted work tells that it is gone.
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace

std::unique_ptr<PositionPort> geoCluePositionPort(std::string desktopId) {
  return std::make_unique<GeoCluePositionPort>(std::move(desktopId));
}

}  // namespace mavrel
