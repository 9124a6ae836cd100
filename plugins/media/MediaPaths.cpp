#include "plugins/media/MediaPaths.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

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

std::optional<fs::path> claimFreeName(const fs::path& folder, std::string_view prefix,
                                      std::string_view extension, std::string& error) {
  std::error_code failure;
  fs::create_directories(folder, failure);
  for (int i = 1; i < 100000; ++i) {
    auto candidate = folder / fmt::format("{}_{:03d}.{}", prefix, i, extension);
    const int claimed = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (claimed >= 0) {
      ::close(claimed);
      return candidate;
    }
    if (errno != EEXIST) {
      error = std::error_code(errno, std::generic_category()).message();
      return std::nullopt;
    }
  }
  error = "no free file name";
  return std::nullopt;
}

std::optional<fs::path> writeUnderFreeName(const fs::path& folder, std::string_view prefix,
                                           std::string_view extension,
                                           std::span<const std::uint8_t> bytes,
                                           std::string& error) {
  auto path = claimFreeName(folder, prefix, extension, error);
  if (!path) {
    return std::nullopt;
  }
  auto partial = *path;
  partial += ".partial";
  std::error_code failure;
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out.flush()) {
      error = "the file could not be written";
    }
  }
  if (error.empty()) {
    fs::rename(partial, *path, failure);
    error = failure ? failure.message() : std::string();
  }
  if (!error.empty()) {
    fs::remove(partial, failure);
    fs::remove(*path, failure);
    return std::nullopt;
  }
  return path;
}

}  // namespace mavrel
