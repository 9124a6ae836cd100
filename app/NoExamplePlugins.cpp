#include "app/Plugins.h"

namespace mavrel {

// The shipped program serves only its own plugins.
void registerExamplePluginClasses() {}
std::vector<PluginDescription> examplePluginDescriptions() {
  return {};
}

}  // namespace mavrel
