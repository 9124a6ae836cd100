/*
 * Computes the folders an application keeps its files in, either from GLib's per-user directories
 * or below one given root. Only paths are built here; no folder is created.
 */
#include "platform/AppDirectories.h"

#include <string>

#include <glib.h>

namespace mavrel {

AppDirectories AppDirectories::forApplication(std::string_view identifier) {
  // Without a name of its own, the application would put its files straight into the shared
  // "mavrel" folder.
  const std::string id = identifier.empty() ? std::string("mavrel-app") : std::string(identifier);
  const std::filesystem::path data = std::filesystem::path(g_get_user_data_dir()) / "mavrel" / id;
  const char* runtime = g_get_user_runtime_dir();
  AppDirectories dirs;
  dirs.documents = data / "Documents";
  dirs.library = data / "Library";
  dirs.caches = std::filesystem::path(g_get_user_cache_dir()) / "mavrel" / id;
  dirs.temporary = std::filesystem::path(runtime ? runtime : g_get_tmp_dir()) / "mavrel" / id;
  dirs.preferences = std::filesystem::path(g_get_user_config_dir()) / "mavrel" / id;
  return dirs;
}

AppDirectories AppDirectories::under(const std::filesystem::path& root) {
  AppDirectories dirs;
  dirs.documents = root / "Documents";
  dirs.library = root / "Library";
  // Caches and preferences lie inside the library folder here, whereas forApplication takes them
  // from separate XDG directories.
  dirs.caches = root / "Library" / "Caches";
  dirs.temporary = root / "tmp";
  dirs.preferences = root / "Library" / "Preferences";
  return dirs;
}

}  // namespace mavrel
