#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/MVLPlugin.h"

namespace mavrel {

/// Plugin class names (as config.xml gives them in "ios-package") to their constructors: the
/// run-time class lookup that C++ lacks.
class MVLPluginRegistry {
 public:
  using Constructor = std::function<std::unique_ptr<MVLPlugin>(WebView*)>;

  static MVLPluginRegistry& shared();

  void registerClass(std::string className, Constructor constructor);
  template <typename Plugin>
  void registerClass(std::string className) {
    registerClass(std::move(className),
                  [](WebView* webView) { return std::make_unique<Plugin>(webView); });
  }

  bool hasClass(std::string_view className) const;
  /// A new plugin of the class, or null when no class of that name exists.
  std::unique_ptr<MVLPlugin> create(std::string_view className, WebView* webView) const;

 private:
  std::map<std::string, Constructor, std::less<>> _constructors;
};

}  // namespace mavrel
