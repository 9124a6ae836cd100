#pragma once

#include <utility>

#include <glib-object.h>

namespace mavrel {

/// Owns one reference to a GObject (a JSC value, a web view, a network session ...) and drops it
/// when it goes away. Move-only.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  /// Takes over a reference the caller owns (a "transfer full" answer).
  explicit GObjectPtr(T* adopted) : _object(adopted) {}
  /// Adds a reference of its own to an object owned elsewhere (a "transfer none" answer).
  static GObjectPtr retain(T* object) {
    if (object) {
      g_object_ref(object);
    }
    return GObjectPtr(object);
  }

  GObjectPtr(GObjectPtr&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      _object = std::exchange(other._object, nullptr);
    }
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  T* get() const { return _object; }
  explicit operator bool() const { return _object != nullptr; }
  void reset() {
    if (_object) {
      g_object_unref(std::exchange(_object, nullptr));
    }
  }

 private:
  T* _object = nullptr;
};

}  // namespace mavrel
