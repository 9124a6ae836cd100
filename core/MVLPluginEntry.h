#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/MVLPlugin.h"

/// The kit version a plugin library is built for. It changes with every change to a header a
/// plugin compiles against (kit/kit-version.txt records their hash); the host loads only libraries
/// built for its own.
#define MAVREL_KIT_VERSION 1

namespace mavrel {

/// Where a plugin library makes its classes known, under the names config.xml gives them.
class MVLPluginRegistrar {
 public:
  using Constructor = std::function<std::unique_ptr<MVLPlugin>(WebView*)>;

  virtual void registerClass(std::string className, Constructor constructor) = 0;
  template <typename Plugin>
  void registerClass(std::string className) {
    registerClass(std::move(className),
                  [](WebView* webView) { return std::make_unique<Plugin>(webView); });
  }

 protected:
  ~MVLPluginRegistrar() = default;
};

}  // namespace mavrel

extern "C" {

/// What a plugin library's entry point answers. The kit version comes first so that a host can
/// read it from a library of any other version before trusting the rest.
struct MavrelPluginEntry {
  std::uint32_t kitVersion;
  /// The plugin's own version, for listings.
  const char* pluginVersion;
  void (*registerClasses)(mavrel::MVLPluginRegistrar* registrar);
};

/// The one symbol the host looks up in a plugin library.
typedef const MavrelPluginEntry* (*MavrelPluginEntryFunction)(void);
}

#define MAVREL_PLUGIN_ENTRY_SYMBOL "mavrel_plugin_entry"

#ifndef MAVREL_PLUGIN_VERSION
#define MAVREL_PLUGIN_VERSION "0"
#endif

/// Exports a plugin library's entry point. The argument is a callable taking the registrar:
///   MAVREL_PLUGIN_ENTRY([](mavrel::MVLPluginRegistrar& registrar) {
///     registrar.registerClass<MVLSerial>("MVLSerial");
///   })
/// The entry has internal linkage: a static inside the exported function would be a process-wide
/// unique symbol, and every library loaded after the first would answer with the first's entry.
#define MAVREL_PLUGIN_ENTRY(...)                                                                  \
  namespace {                                                                                     \
  void mavrelRegisterPluginClasses(mavrel::MVLPluginRegistrar* registrar) {                       \
    (__VA_ARGS__)(*registrar);                                                                    \
  }                                                                                               \
  const MavrelPluginEntry mavrelPluginEntry{MAVREL_KIT_VERSION, MAVREL_PLUGIN_VERSION,            \
                                            &mavrelRegisterPluginClasses};                        \
  }                                                                                               \
  extern "C" __attribute__((visibility("default"))) const MavrelPluginEntry* mavrel_plugin_entry( \
      void) {                                                                                     \
    return &mavrelPluginEntry;                                                                    \
  }
