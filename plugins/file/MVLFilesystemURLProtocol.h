#pragma once

#include <memory>
#include <vector>

#include "base/Url.h"
#include "plugins/file/MVLFileSystem.h"
#include "ports/URLSchemes.h"

namespace mavrel {

/// Serves `mvlfile` URLs as resources of the page: 200 with the file's type and
/// "Cache-Control: no-cache", 404 with no body otherwise. Backend-neutral; a backend reaches it
/// through the URL scheme handler table under "mvlfile".
class MVLFilesystemURLProtocol {
 public:
  using FileSystems = std::vector<std::shared_ptr<const MVLFileSystem>>;

  /// Whether a URL is one this handler serves.
  static bool canInitWithRequest(const Url& url);
  /// The answer to a request; callable from any thread. A local file comes back as a file to
  /// stream, other items as bytes.
  static URLSchemeResponse respond(const Url& url);

  /// Makes the file systems of one file plugin the ones requests are served from, and installs the
  /// handler for "mvlfile".
  static void setFileSystems(const void* owner, FileSystems fileSystems);
  /// Forgets the file systems, if they are still those of `owner`.
  static void clearFileSystems(const void* owner);
};

}  // namespace mavrel
