/*
 * Registers the echo plugin's class and describes it under the same class name, "MVLEcho".
 */
#include "app/Plugins.h"
#include "core/MVLPluginRegistry.h"
#include "examples/echo/MVLEcho.h"

namespace mavrel {

void registerExamplePluginClasses() {
  MVLPluginRegistry::shared().registerClass<MVLEcho>("MVLEcho");
}

std::vector<PluginDescription> examplePluginDescriptions() {
  return {{"MVLEcho", "Echo", "mavrel.js", {}}};
}

}  // namespace mavrel
