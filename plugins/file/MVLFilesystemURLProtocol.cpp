/*
 * Answers `mvlfile` requests from one process-wide list of file systems, which setFileSystems
 * replaces and clearFileSystems empties. A request goes from URL to file system name to a lookup
 * under the registry's mutex; the reading itself happens after the lock is released. A local item
 * is answered with a path, another item with its bytes read in full. An unknown name, an unusable
 * path and a failed read end in the same 404.
 */
#include "plugins/file/MVLFilesystemURLProtocol.h"

#include <future>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugins/file/MVLLocalFilesystem.h"

namespace mavrel {
namespace {

struct Registry {
  std::mutex mutex;
  // Compared with a caller's pointer and never dereferenced here.
  const void* owner = nullptr;
  MVLFilesystemURLProtocol::FileSystems fileSystems;
};

Registry& registry() {
  static Registry shared;
  return shared;
}

// Returns its own shared_ptr, so a request keeps its file system alive even when clearFileSystems
// empties the list meanwhile.
std::shared_ptr<const MVLFileSystem> fileSystemNamed(const std::string& name) {
  auto& shared = registry();
  const std::lock_guard lock(shared.mutex);
  for (const auto& fileSystem : shared.fileSystems) {
    if (fileSystem->name() == name) {
      return fileSystem;
    }
  }
  return nullptr;
}

URLSchemeResponse notFound() {
  return URLSchemeResponse{404, {{"Cache-Control", "no-cache"}}, {}, std::nullopt};
}

URLSchemeResponse found(std::string mimeType) {
  return URLSchemeResponse{200,
                           {{"Cache-Control", "no-cache"}, {"Content-Type", std::move(mimeType)}},
                           {},
                           std::nullopt};
}

bool isReadableRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer and hold the request.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular;
}

}  // namespace

bool MVLFilesystemURLProtocol::canInitWithRequest(const Url& url) {
  return url.absoluteString().starts_with("mvlfile:");
}

URLSchemeResponse MVLFilesystemURLProtocol::respond(const Url& url) {
  const auto fileSystemURL = MVLFilesystemURL::fileSystemURLWithURL(url);
  const auto fileSystem =
      fileSystemURL.fileSystemName() ? fileSystemNamed(*fileSystemURL.fileSystemName()) : nullptr;
  if (!canInitWithRequest(url) || !fileSystem) {
    return notFound();
  }
  // A local file is streamed by the backend rather than read into memory here.
  if (fileSystem->isLocal()) {
    const auto path = fileSystem->filesystemPathForURL(fileSystemURL);
    if (!path || !isReadableRegularFile(*path)) {
      return notFound();
    }
    auto response = found(MVLLocalFilesystem::getMimeTypeFromPath(*path).value_or("*/*"));
    response.file = *path;
    return response;
  }
  std::promise<FileReadResult> answered;
  auto answer = answered.get_future();
  // The range 0 to -1 asks for the whole item. The get() below blocks until the callback has run,
  // which keeps the captured reference valid.
  fileSystem->readFileAtURL(fileSystemURL, 0, -1, [&answered](FileReadResult read) {
    answered.set_value(std::move(read));
  });
  auto read = answer.get();
  if (read.error != FileError::None || !read.data) {
    return notFound();
  }
  auto response = found(read.mimeType.empty() ? "*/*" : read.mimeType);
  response.body = std::move(*read.data);
  return response;
}

void MVLFilesystemURLProtocol::setFileSystems(const void* owner, FileSystems fileSystems) {
  {
    auto& shared = registry();
    const std::lock_guard lock(shared.mutex);
    shared.owner = owner;
    shared.fileSystems = std::move(fileSystems);
  }
  registerURLSchemeHandler(std::string(MVLFilesystemURL::kScheme),
                           &MVLFilesystemURLProtocol::respond);
}

void MVLFilesystemURLProtocol::clearFileSystems(const void* owner) {
  auto& shared = registry();
  const std::lock_guard lock(shared.mutex);
  // If plugin A installs its list and B then replaces it, a late clear by A finds B as owner and
  // changes nothing.
  if (shared.owner == owner) {
    shared.owner = nullptr;
    shared.fileSystems.clear();
  }
}

}  // namespace mavrel
