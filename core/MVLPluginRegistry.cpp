/*
 * Maps class names to constructor functions in one process-wide table, which is filled by
 * registration and then asked for new plugins by name.
 */
#include "core/MVLPluginRegistry.h"

namespace mavrel {

MVLPluginRegistry& MVLPluginRegistry::shared() {
  static MVLPluginRegistry registry;
  return registry;
}

void MVLPluginRegistry::registerClass(std::string className, Constructor constructor) {
  // A second registration under the same name replaces the first.
  _constructors.insert_or_assign(std::move(className), std::move(constructor));
}

bool MVLPluginRegistry::hasClass(std::string_view className) const {
  return _constructors.contains(className);
}

std::unique_ptr<MVLPlugin> MVLPluginRegistry::create(std::string_view className,
                                                     WebView* webView) const {
  const auto found = _constructors.find(className);
  return found == _constructors.end() ? nullptr : found->second(webView);
}

}  // namespace mavrel
