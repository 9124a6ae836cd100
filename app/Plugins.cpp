#include "app/Run.h"
#include "core/MVLLocalStorage.h"
#include "core/MVLPluginRegistry.h"
#include "plugins/console/MVLLogger.h"
#include "plugins/file/MVLFile.h"
#include "plugins/filetransfer/MVLFileTransfer.h"

namespace mavrel {

void registerPluginClasses() {
  auto& registry = MVLPluginRegistry::shared();
  registry.registerClass<MVLLogger>("MVLLogger");
  registry.registerClass<MVLLocalStorage>("MVLLocalStorage");
  registry.registerClass<MVLFile>("MVLFile");
  registry.registerClass<MVLFileTransfer>("MVLFileTransfer");
}

}  // namespace mavrel
