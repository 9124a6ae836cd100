#include "plugins/media/MediaPaths.h"

#include <system_error>

#include <fmt/format.h>

#include "base/Files.h"
#include "core/MVLCommandDelegate.h"
#include "core/MVLFileSystems.h"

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

bool isApplicationPath(const fs::path& path, MVLCommandDelegate* delegate) {
  if (!path.is_absolute() || !delegate) {
    return false;
  }
  const auto& directories = delegate->directories();
  for (const auto& root :
       {directories.documents, directories.library, directories.caches, directories.temporary}) {
    if (liesInside(path, root)) {
      return true;
    }
  }
  if (delegate->packageRoot() && liesInside(path, *delegate->packageRoot())) {
    return true;
  }
  std::error_code error;
  const auto resolved = fs::weakly_canonical(path, error);
  const MVLFileSystems* files = delegate->fileSystems();
  return files && !error && files->urlForLocalPath(resolved.string()).has_value();
}

std::optional<fs::path> writeUnderFreeName(const fs::path& folder, std::string_view prefix,
                                           std::string_view extension,
                                           std::span<const std::uint8_t> bytes,
                                           std::string& error) {
  auto path = claimFreeName(folder, prefix, extension, error);
  if (!path) {
    return std::nullopt;
  }
  if (const auto failure = writeFileAtomically(*path, std::as_bytes(bytes))) {
    error = failure->step == FileWriteFailure::Step::Write ? "the file could not be written"
                                                           : failure->error.message();
    std::error_code ignored;
    fs::remove(*path, ignored);
    return std::nullopt;
  }
  return path;
}

}  // namespace mavrel
