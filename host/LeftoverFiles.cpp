#include "host/LeftoverFiles.h"

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/Log.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

bool allOf(std::string_view text, std::string_view characters) {
  return text.find_first_not_of(characters) == std::string_view::npos;
}

bool endsWithRandomPart(std::string_view name, std::string_view marker) {
  // mkstemp's six letters or digits.
  constexpr std::size_t kRandomLength = 6;
  const auto at = name.rfind(marker);
  return at != std::string_view::npos && at > 1 &&
         name.size() == at + marker.size() + kRandomLength &&
         allOf(name.substr(at + marker.size()),
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}

bool isDownloadName(std::string_view name) {
  constexpr std::string_view kSuffix = ".download";
  constexpr std::size_t kHexLength = 8;
  if (!name.ends_with(kSuffix) || name.size() < 2 + 1 + kHexLength + kSuffix.size()) {
    return false;
  }
  const auto stem = name.substr(0, name.size() - kSuffix.size());
  const auto hex = stem.substr(stem.size() - kHexLength);
  return stem[stem.size() - kHexLength - 1] == '.' && allOf(hex, "0123456789abcdef");
}

// The process's one claim: a shared lock on the temporary folder itself, which every run of the
// application holds while it lives. The folder, not a file in it: the page sees and may delete
// what its temporary file system holds, and the host empties it at the end of a run.
struct Claim {
  std::mutex lock;
  fs::path folder;
  FileDescriptor file;
};

Claim& claim() {
  static Claim held;
  return held;
}

std::vector<fs::path> leftoversIn(const AppDirectories& directories) {
  std::set<fs::path> roots;
  for (const auto* folder : {&directories.documents, &directories.library, &directories.caches,
                             &directories.temporary}) {
    roots.insert(folder->lexically_normal());
  }
  std::vector<fs::path> found;
  for (const auto& root : roots) {
    std::error_code error;
    // Links are not followed: only the application's own items are looked at.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (isLeftoverName(it->path().filename().string())) {
        found.push_back(it->path());
        it.disable_recursion_pending();
      }
    }
  }
  return found;
}

}  // namespace

bool isLeftoverName(std::string_view name) {
  if (!name.starts_with('.')) {
    return false;
  }
  return endsWithRandomPart(name, ".mvl-") || endsWithRandomPart(name, ".mvl-copy-") ||
         isDownloadName(name);
}

std::size_t claimFoldersAndSweep(const AppDirectories& directories) {
  auto& held = claim();
  const std::lock_guard guard(held.lock);
  const auto folder = directories.temporary.lexically_normal();
  if (held.file && held.folder == folder) {
    return 0;
  }
  held.file = FileDescriptor();
  held.folder = folder;
  FileDescriptor file(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) {
    // A folder this run cannot open holds nothing it could remove either.
    return 0;
  }
  std::size_t removed = 0;
  // Only when no other run holds the folders, so no live writer loses its work in progress.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
    for (const auto& item : leftoversIn(directories)) {
      std::error_code error;
      if (fs::remove_all(item, error) > 0 && !error) {
        ++removed;
      }
    }
    if (removed > 0) {
      logf("Removed {} unfinished file(s) of an earlier run", removed);
    }
  }
  ::flock(file.get(), LOCK_SH);
  held.file = std::move(file);
  return removed;
}

}  // namespace mavrel
