/*
 * Wraps GLib signals and D-Bus proxies so that ports can use system services without blocking. A
 * ServiceProxy starts Pending, and created(), or the timeout if it comes first, settles it once
 * and runs the waiting callbacks; afterwards ownerChanged() moves it between Ready and Missing.
 * Property reads come from GDBusProxy's cache, and method calls carry their callback on the heap
 * until the reply. GLib holds a bare pointer to the ServiceProxy, so the destructor cancels and
 * disconnects.
 */
#include "services/linux/ServiceProxy.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/RunLoop.h"

namespace mavrel {
namespace {

// A service whose name is taken but that does not answer must not keep a sensor waiting.
constexpr guint kAnswerTimeoutMs = 5000;

std::atomic<int> liveHandlers{0};

// Owns what an asynchronous call needs to find its caller again, unless the caller went.
struct PendingCall {
  std::function<void(GVariant*, std::string)> done;
};

}  // namespace

SignalSubscription::SignalSubscription(gpointer instance, gulong handler,
                                       std::unique_ptr<std::function<void()>> callback)
    : _instance(instance), _handler(handler), _callback(std::move(callback)) {
  // The reference keeps the instance valid until reset() has disconnected from it.
  g_object_ref(_instance);
  ++liveHandlers;
}

// The connection only changes hands, so the live count stays; the emptied source has nothing left
// to reset.
SignalSubscription::SignalSubscription(SignalSubscription&& other) noexcept
    : _instance(std::exchange(other._instance, nullptr)),
      _handler(std::exchange(other._handler, 0)),
      _callback(std::move(other._callback)) {}

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& other) noexcept {
  if (this != &other) {
    // Our own handler has to go first, or its id would be overwritten and the connection left
    // behind.
    reset();
    _instance = std::exchange(other._instance, nullptr);
    _handler = std::exchange(other._handler, 0);
    _callback = std::move(other._callback);
  }
  return *this;
}

SignalSubscription::~SignalSubscription() {
  reset();
}

// The handler goes before its callback, so no emission can reach a freed callback.
void SignalSubscription::reset() {
  if (!_instance) {
    return;
  }
  g_signal_handler_disconnect(_instance, _handler);
  g_object_unref(std::exchange(_instance, nullptr));
  _callback.reset();
  --liveHandlers;
}

int SignalSubscription::live() {
  return liveHandlers;
}

ServiceProxy::ServiceProxy(GBusType bus, std::string name, std::string path, std::string interface)
    : _cancellable(g_cancellable_new()) {
  // A service that is not running stays "not available" rather than being started for us.
  g_dbus_proxy_new_for_bus(bus, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, name.c_str(),
                           path.c_str(), interface.c_str(), _cancellable.get(), &created, this);
  _timeout = RunLoop::main().startTimer(std::chrono::milliseconds(kAnswerTimeoutMs), [this] {
    // The cancelled creation ends in created(), which leaves _proxy empty, so a proxy that timed
    // out stays Missing.
    g_cancellable_cancel(_cancellable.get());
    settle(State::Missing);
  });
}

ServiceProxy::~ServiceProxy() {
  g_cancellable_cancel(_cancellable.get());
  if (_ownerHandler) {
    // Subscriptions may keep the GDBusProxy alive longer than this object, so the handler must not
    // stay connected with a pointer to it.
    g_signal_handler_disconnect(_proxy.get(), _ownerHandler);
  }
}

void ServiceProxy::created(GObject*, GAsyncResult* result, gpointer self) {
  g_autoptr(GError) error = nullptr;
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, &error);
  // Cancelled by the destructor or by the timeout; in the first case self is already gone, so it
  // must not be touched.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return;
  }
  auto& owner = *static_cast<ServiceProxy*>(self);
  owner._proxy = GObjectPtr<GDBusProxy>(proxy);
  if (proxy) {
    // Connected before any port's handler, so they read the state this one has set.
    owner._ownerHandler =
        g_signal_connect(proxy, "notify::g-name-owner", G_CALLBACK(&ownerChanged), self);
  }
  // A proxy is also made when nobody owns the name, so it takes an owner to tell that the service
  // runs.
  g_autofree char* nameOwner = proxy ? g_dbus_proxy_get_name_owner(proxy) : nullptr;
  owner.settle(nameOwner ? State::Ready : State::Missing);
}

// GDBusProxy drops its cached properties when the service goes and reads them all again before
// it announces the new owner, so a service that restarts is ready again with fresh values.
void ServiceProxy::ownerChanged(GObject* proxy, GParamSpec*, gpointer self) {
  auto& owner = *static_cast<ServiceProxy*>(self);
  g_autofree char* nameOwner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy));
  if (owner._state == State::Pending) {
    owner.settle(nameOwner ? State::Ready : State::Missing);
    return;
  }
  owner._state = nameOwner ? State::Ready : State::Missing;
}

void ServiceProxy::settle(State state) {
  if (_state != State::Pending) {
    return;
  }
  // State first, then the list is emptied: a callback that calls whenSettled() again runs at once
  // and doesn't alter the list being walked.
  _state = state;
  _timeout.cancel();
  for (auto& settled : std::exchange(_settled, {})) {
    settled();
  }
}

void ServiceProxy::whenSettled(std::function<void()> settled) {
  if (_state != State::Pending) {
    settled();
    return;
  }
  _settled.push_back(std::move(settled));
}

// The caller owns the returned reference. The type check matters because GVariant's typed getters
// may not be used on a value of another type.
GVariant* ServiceProxy::property(const char* name, const GVariantType* type) const {
  if (_state != State::Ready) {
    return nullptr;
  }
  GVariant* value = g_dbus_proxy_get_cached_property(_proxy.get(), name);
  if (value && !g_variant_is_of_type(value, type)) {
    g_variant_unref(value);
    return nullptr;
  }
  return value;
}

std::optional<double> ServiceProxy::doubleProperty(const char* name) const {
  g_autoptr(GVariant) value = property(name, G_VARIANT_TYPE_DOUBLE);
  return value ? std::optional(g_variant_get_double(value)) : std::nullopt;
}

std::optional<guint32> ServiceProxy::uintProperty(const char* name) const {
  g_autoptr(GVariant) value = property(name, G_VARIANT_TYPE_UINT32);
  return value ? std::optional(g_variant_get_uint32(value)) : std::nullopt;
}

std::optional<bool> ServiceProxy::boolProperty(const char* name) const {
  g_autoptr(GVariant) value = property(name, G_VARIANT_TYPE_BOOLEAN);
  return value ? std::optional<bool>(g_variant_get_boolean(value)) : std::nullopt;
}

std::optional<std::string> ServiceProxy::stringProperty(const char* name) const {
  g_autoptr(GVariant) value = property(name, G_VARIANT_TYPE_STRING);
  return value ? std::optional<std::string>(g_variant_get_string(value, nullptr)) : std::nullopt;
}

SignalSubscription ServiceProxy::onPropertiesChanged(std::function<void()> changed) {
  if (!_proxy) {
    return {};
  }
  // The argument types must match the signal's, or the callback pointer would be read from the
  // wrong place.
  return SignalSubscription::connect<GDBusProxy*, GVariant*, GStrv>(
      _proxy.get(), "g-properties-changed", std::move(changed));
}

SignalSubscription ServiceProxy::onOwnerChanged(std::function<void()> changed) {
  if (!_proxy) {
    return {};
  }
  return SignalSubscription::connect<GObject*, GParamSpec*>(_proxy.get(), "notify::g-name-owner",
                                                            std::move(changed));
}

void ServiceProxy::call(const char* method, GVariant* parameters,
                        std::function<void(std::string)> done) {
  // An empty done stays empty; wrapped in a lambda it would look callable and throw when run.
  callForAnswer(method, parameters,
                done ? [done = std::move(done)](GVariant*, std::string error) { done(error); }
                     : std::function<void(GVariant*, std::string)>{});
}

void ServiceProxy::callForAnswer(const char* method, GVariant* parameters,
                                 std::function<void(GVariant*, std::string)> done) {
  if (!_proxy) {
    if (parameters) {
      // A call would have consumed a floating variant; sinking and releasing it does the same
      // here.
      g_variant_unref(g_variant_ref_sink(parameters));
    }
    if (done) {
      done(nullptr, "The service is not available.");
    }
    return;
  }
  auto pending = std::make_unique<PendingCall>(PendingCall{std::move(done)});
  g_dbus_proxy_call(
      _proxy.get(), method, parameters, G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs,
      _cancellable.get(),
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) answer = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
        // Cancelled means the ServiceProxy was destroyed, and what done refers to may have gone
        // with it.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) || !pending->done) {
          return;
        }
        // The answer is released when this function returns, so done must take a reference to keep
        // it.
        pending->done(answer, error ? error->message : "");
      },
      pending.release());
}

}  // namespace mavrel
