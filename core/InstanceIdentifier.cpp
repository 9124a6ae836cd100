#include "core/InstanceIdentifier.h"

#include <mutex>

#include <glib.h>

#include "host/Platform.h"

namespace mavrel {

std::string uniqueAppInstanceIdentifier() {
  // Asked from workers too: two first askers must not each make one.
  static std::mutex making;
  const std::lock_guard lock(making);
  auto& defaults = currentPlatform().userDefaults();
  if (auto stored = defaults.stringForKey("MVLUUID")) {
    return *stored;
  }
  g_autofree char* uuid = g_uuid_string_random();
  // Upper case, as the platform's UUIDs print.
  g_autofree char* upper = g_ascii_strup(uuid, -1);
  defaults.setString("MVLUUID", upper);
  defaults.synchronize();
  return upper;
}

}  // namespace mavrel
