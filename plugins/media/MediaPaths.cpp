#include "plugins/media/MediaPaths.h"

#include <system_error>

#include <fmt/format.h>

#include "core/MVLCommandDelegate.h"
#include "platform/Platform.h"
#include "plugins/file/MVLFile.h"

namespace mavrel {
namespace fs = std::filesystem;

bool liesInside(const fs::path& path, const fs::path& root) {
  std::error_code error;
  const auto resolved = fs::weakly_canonical(path, error);
  const auto base = fs::weakly_canonical(root, error);
  if (error || base.empty()) {
    return false;
  }
  const auto relative = resolved.lexically_relative(base);
  return !relative.empty() && *relative.begin() != "..";
}

bool isApplicationPath(const fs::path& path, const MVLCommandDelegate* delegate,
                       const MVLFile* file) {
  if (!path.is_absolute()) {
    return false;
  }
  const auto& directories = currentPlatform().directories();
  for (const auto& root :
       {directories.documents, directories.library, directories.caches, directories.temporary}) {
    if (liesInside(path, root)) {
      return true;
    }
  }
  if (delegate && delegate->packageRoot() && liesInside(path, *delegate->packageRoot())) {
    return true;
  }
  std::error_code error;
  const auto resolved = fs::weakly_canonical(path, error);
  return file && !error && file->fileSystemURLforLocalPath(resolved.string()).has_value();
}

fs::path firstFreeName(const fs::path& folder, std::string_view prefix,
                       std::string_view extension) {
  for (int i = 1;; ++i) {
    auto candidate = folder / fmt::format("{}_{:03d}.{}", prefix, i, extension);
    std::error_code error;
    if (!fs::exists(candidate, error)) {
      return candidate;
    }
  }
}

}  // namespace mavrel
