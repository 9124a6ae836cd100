/*
 * Works out the five folders an application keeps its data in, and makes them on disk. Computing
 * the paths creates nothing: `forRun` passes the identifier to `forApplication` and then keeps
 * that answer or switches to the layout of `under`. `create` is the step that touches the disk, so
 * it has to run before a folder is used.
 */
#include "host/AppDirectories.h"

#include <string>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "base/FatalError.h"
#include "host/LeftoverFiles.h"

namespace mavrel {
namespace {

constexpr std::size_t kMaxIdentifierLength = 255;

// The test for emptiness comes first because `front` and `back` need at least one character.
bool isNamePart(std::string_view part) {
  return !part.empty() && part.front() != '-' && part.back() != '-' &&
         part.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") ==
             std::string_view::npos;
}

}  // namespace

bool isReverseDomainName(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kMaxIdentifierLength) {
    return false;
  }
  // `start` may equal the size, so that a trailing dot is caught. "org." has size 4: the first
  // part ends at 3, `start` becomes 4, and the empty part found there is refused. For "org.a"
  // `start` ends at 6, past the size of 5, and the loop stops.
  std::size_t start = 0;
  while (start <= identifier.size()) {
    const auto end = std::min(identifier.find('.', start), identifier.size());
    if (!isNamePart(identifier.substr(start, end - start))) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

AppDirectories AppDirectories::forApplication(const std::optional<std::string>& identifier) {
  // GLib answers the cache folder for the runtime one when the session has none.
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  // An empty or relative XDG_RUNTIME_DIR counts as no runtime folder, which moves the temporary
  // folder below the data folder.
  return forApplication(identifier, BaseFolders{g_get_user_data_dir(), g_get_user_cache_dir(),
                                                g_get_user_config_dir(),
                                                runtime && *runtime && g_path_is_absolute(runtime)
                                                    ? std::optional<std::filesystem::path>(runtime)
                                                    : std::nullopt});
}

AppDirectories AppDirectories::forApplication(const std::optional<std::string>& identifier,
                                              const BaseFolders& base) {
  // An empty identifier is given, not missing: it would share the folders of applications
  // without one.
  if (identifier && !isReverseDomainName(*identifier)) {
    throw FatalError(fmt::format(
        "CFBundleIdentifier \"{}\" of Info.plist is not a reverse-domain name (such as "
        "org.example.app: dot-separated letters, digits and hyphens); no folder was made for it.",
        *identifier));
  }
  const std::string id = identifier.value_or("mavrel-app");
  const std::filesystem::path data = base.data / "mavrel" / id;
  AppDirectories dirs;
  dirs.documents = data / "Documents";
  dirs.library = data / "Library";
  dirs.caches = base.cache / "mavrel" / id;
  // Without a runtime folder the temporary one sits beside Documents, as on a phone, and stays
  // apart from the caches, which outlive a run.
  dirs.temporary = base.runtime ? *base.runtime / "mavrel" / id : data / "tmp";
  dirs.preferences = base.config / "mavrel" / id;
  return dirs;
}

AppDirectories AppDirectories::under(const std::filesystem::path& root) {
  // Caches and Preferences lie inside Library here, while `forApplication` puts them below
  // separate base folders.
  AppDirectories dirs;
  dirs.documents = root / "Documents";
  dirs.library = root / "Library";
  dirs.caches = root / "Library" / "Caches";
  dirs.temporary = root / "tmp";
  dirs.preferences = root / "Library" / "Preferences";
  return dirs;
}

AppDirectories AppDirectories::forRun(const std::optional<std::string>& identifier,
                                      const std::optional<std::filesystem::path>& dataFolder) {
  auto own = forApplication(identifier);
  if (!dataFolder) {
    return own;
  }
  // WebKit's own processes are given these folders too, and need not share our working folder.
  std::error_code error;
  const auto absolute = std::filesystem::absolute(*dataFolder, error);
  // When no absolute path can be worked out, the folder is used as it was given.
  return under(error ? *dataFolder : absolute);
}

bool AppDirectories::create(std::string* failure) const {
  for (const auto* folder : {&documents, &library, &caches, &temporary, &preferences}) {
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    // An error alone is no failure: a folder that is there after all, perhaps made by another
    // process in between, will do.
    if (error && !std::filesystem::is_directory(*folder)) {
      if (failure) {
        *failure = fmt::format("{}: {}", folder->string(), error.message());
      }
      return false;
    }
  }
  // Comes after the loop because the claim is a lock on the temporary folder, which must exist to
  // be opened.
  claimFoldersAndSweep(*this);
  return true;
}

}  // namespace mavrel
