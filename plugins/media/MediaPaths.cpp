/*
 * Decides which local paths a page may read, and creates media files without leaving failed ones
 * behind. The path checks resolve links and ".." before they compare, so the spelling of a path
 * cannot carry it out of a folder. Writing claims a name first and fills it afterwards. A
 * recording instead grows under a hidden name in the target's own folder until settle() renames or
 * removes it, and the destructor removes whatever was never settled.
 */
#include "plugins/media/MediaPaths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/FileDescriptor.h"
#include "base/Files.h"
#include "base/Log.h"
#include "core/MVLCommandDelegate.h"
#include "core/MVLFileSystems.h"

namespace mavrel {
namespace fs = std::filesystem;

bool liesInside(const fs::path& path, const fs::path& root) {
  std::error_code error;
  const auto resolved = fs::weakly_canonical(path, error);
  const auto base = fs::weakly_canonical(root, error);
  // An unset root resolves to an empty base and holds nothing. The second call overwrites the
  // first one's error, but a path that failed to resolve is empty and is refused below.
  if (error || base.empty()) {
    return false;
  }
  // Whole components are compared, not characters: against "/data/docs", "/data/docs2" gives
  // "../docs2" and is refused, while the root itself gives "." and counts as inside.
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
    // The claimed name is given up, so that a failed write leaves no file under it.
    std::error_code ignored;
    fs::remove(*path, ignored);
    return std::nullopt;
  }
  return path;
}

std::unique_ptr<PendingFile> PendingFile::beside(const fs::path& target, std::string& error) {
  constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kAttempts = 100;
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  // For "/a/take.wav" the names are "/a/.take.wav.mvl-" and six random characters.
  const auto stem = target.parent_path() / ("." + target.filename().string() + ".mvl-");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = stem.string();
    for (int i = 0; i < 6; ++i) {
      name += kLetters[pick(random)];
    }
    // Not mkostemp: its 0600 would stay on the kept file, where a new one gets 0666 less the umask.
    const FileDescriptor file(
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
      // O_EXCL refuses a name already taken, which is worth another draw; any other error would
      // meet the next name too, so it ends the search.
      if (errno == EEXIST) {
        continue;
      }
      error = std::error_code(errno, std::generic_category()).message();
      return nullptr;
    }
    // A recording over an earlier file keeps that file's mode, as one written in place did.
    struct stat earlier {};
    if (::stat(target.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) {
      (void)::fchmod(file.get(), earlier.st_mode & 07777);
    }
    return std::make_unique<PendingFile>(Claimed{}, name, target);
  }
  error = "no free hidden name";
  return nullptr;
}

PendingFile::PendingFile(Claimed, fs::path path, fs::path target)
    : _path(std::move(path)), _target(std::move(target)) {}

PendingFile::~PendingFile() {
  if (!_path.empty()) {
    std::error_code ignored;
    fs::remove(_path, ignored);
  }
}

bool PendingFile::settle(bool complete) {
  if (_path.empty()) {
    return false;
  }
  // Emptied before the rename, so that a second call and the destructor find nothing to do; path()
  // is empty from here on.
  const auto path = std::exchange(_path, {});
  // The rename replaces the target in one step. If it fails, the recording is removed below and
  // the target keeps its earlier bytes.
  if (complete && ::rename(path.c_str(), _target.c_str()) == 0) {
    return true;
  }
  if (complete) {
    logf("The recording cannot take the name {}: {}", _target.string(),
         std::error_code(errno, std::generic_category()).message());
  }
  std::error_code ignored;
  fs::remove(path, ignored);
  return false;
}

}  // namespace mavrel
