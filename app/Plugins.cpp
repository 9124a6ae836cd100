#include "app/Run.h"
#include "core/MVLLocalStorage.h"
#include "core/MVLPluginRegistry.h"
#include "plugins/console/MVLLogger.h"
#include "plugins/contacts/MVLContacts.h"
#include "plugins/file/MVLFile.h"
#include "plugins/filetransfer/MVLFileTransfer.h"

namespace mavrel {

void registerPluginClasses() {
  auto& registry = MVLPluginRegistry::shared();
  registry.registerClass<MVLLogger>("MVLLogger");
  registry.registerClass<MVLLocalStorage>("MVLLocalStorage");
  registry.registerClass<MVLFile>("MVLFile");
  registry.registerClass<MVLFileTransfer>("MVLFileTransfer");
  registry.registerClass<MVLContacts>("MVLContacts");
}

std::vector<PluginDescription> pluginDescriptions() {
  std::vector<PluginDescription> plugins = {
      {"MVLLogger", "Console", "mavrel.js", {}},
      {"MVLLocalStorage", "", "", {"BackupWebStorage"}},
      {"MVLFile", "File", "mavrel-file.js", {"iosPersistentFileLocation", "iosExtraFilesystems"}},
      {"MVLFileTransfer", "FileTransfer", "mavrel-filetransfer.js", {}},
      {"MVLContacts", "Contacts", "mavrel-contacts.js", {"ContactsStore"}},
  };
  for (auto& example : examplePluginDescriptions()) {
    plugins.push_back(std::move(example));
  }
  return plugins;
}

}  // namespace mavrel
