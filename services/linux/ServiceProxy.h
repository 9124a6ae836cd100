#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "base/GObjectPtr.h"
#include "base/RunLoop.h"

namespace mavrel {

/// Keeps a signal handler connected while it lives.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  /// Connects `callback` to a signal whose handler takes `Args` before the user data.
  template <typename... Args>
  static SignalSubscription connect(gpointer instance, const char* signal,
                                    std::function<void()> callback) {
    auto owned = std::make_unique<std::function<void()>>(std::move(callback));
    const gulong handler = g_signal_connect(
        instance, signal,
        G_CALLBACK(+[](Args..., gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
        owned.get());
    return SignalSubscription(instance, handler, std::move(owned));
  }
  SignalSubscription(SignalSubscription&& other) noexcept;
  SignalSubscription& operator=(SignalSubscription&& other) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;
  ~SignalSubscription();

  explicit operator bool() const { return _instance != nullptr; }
  /// Handlers connected now, over all subscriptions: tests check that none is left behind.
  static int live();

 private:
  SignalSubscription(gpointer instance, gulong handler,
                     std::unique_ptr<std::function<void()>> callback);
  void reset();
  gpointer _instance = nullptr;
  gulong _handler = 0;
  std::unique_ptr<std::function<void()>> _callback;
};

/// A proxy of one object of a system service, made without blocking: pending at first, then
/// ready, or missing when the service is not there or does not answer in time. Once made, it
/// follows the service's name: missing while the service is gone, ready again when it is back.
class ServiceProxy {
 public:
  enum class State { Pending, Ready, Missing };

  ServiceProxy(GBusType bus, std::string name, std::string path, std::string interface);
  ~ServiceProxy();
  ServiceProxy(const ServiceProxy&) = delete;
  ServiceProxy& operator=(const ServiceProxy&) = delete;

  State state() const { return _state; }
  GDBusProxy* get() const { return _proxy.get(); }
  /// Runs `settled` once the proxy is ready or missing (at once when it is already).
  void whenSettled(std::function<void()> settled);

  /// A cached property of the given type; none when absent, of another type, or not ready.
  std::optional<double> doubleProperty(const char* name) const;
  std::optional<guint32> uintProperty(const char* name) const;
  std::optional<bool> boolProperty(const char* name) const;
  std::optional<std::string> stringProperty(const char* name) const;

  /// Hears property changes while the answer lives.
  [[nodiscard]] SignalSubscription onPropertiesChanged(std::function<void()> changed);
  /// Hears the service going away or coming back (its properties already read), while the answer
  /// lives.
  [[nodiscard]] SignalSubscription onOwnerChanged(std::function<void()> changed);
  /// Calls a method of the proxy's interface without waiting; `done` hears the error text, empty
  /// on success, unless the proxy went first.
  void call(const char* method, GVariant* parameters, std::function<void(std::string)> done = {});
  /// The same, with the method's answer (null on an error) for `done`.
  void callForAnswer(const char* method, GVariant* parameters,
                     std::function<void(GVariant* answer, std::string error)> done);

 private:
  static void created(GObject* source, GAsyncResult* result, gpointer self);
  static void ownerChanged(GObject* proxy, GParamSpec*, gpointer self);
  void settle(State state);
  GVariant* property(const char* name, const GVariantType* type) const;

  State _state = State::Pending;
  GObjectPtr<GDBusProxy> _proxy;
  GObjectPtr<GCancellable> _cancellable;
  gulong _ownerHandler = 0;
  RunLoop::Timer _timeout;
  std::vector<std::function<void()>> _settled;
};

}  // namespace mavrel
