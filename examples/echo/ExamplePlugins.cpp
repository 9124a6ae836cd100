#include "app/Run.h"
#include "core/MVLPluginRegistry.h"
#include "examples/echo/MVLEcho.h"

namespace mavrel {

void registerExamplePluginClasses() {
  MVLPluginRegistry::shared().registerClass<MVLEcho>("MVLEcho");
}

}  // namespace mavrel
