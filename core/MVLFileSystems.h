#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"

namespace mavrel {

/// What a whole read of a file gives: the bytes (none on failure) and the file error number
/// (0 for none).
struct MVLFileContent {
  std::optional<Bytes> data;
  std::int32_t error = 0;
};

/// One file of the page's file systems as another plugin holds it. Its file system stays usable
/// while the file is held, also once the file plugin has gone.
class MVLFileSystemFile {
 public:
  virtual ~MVLFileSystemFile() = default;

  /// Whether its file system keeps its files on the local disk.
  virtual bool isLocal() const = 0;
  /// The disk path the file has now, beneath its file system's root; none outside it.
  virtual std::optional<std::string> localPath() const = 0;
  /// The whole file, read through its file system (for files without a disk path). Waits for the
  /// file system, which answers without the main loop.
  virtual MVLFileContent readWhole() const = 0;
  /// The page's entry of the file.
  virtual std::optional<Json> entry() const = 0;
};

/// A file another plugin may write for the page, downloads and recordings among them.
struct MVLWritableFile {
  /// Its disk path when the file plugin allowed the write.
  std::string path;
  /// Its URL as the page may name it.
  std::optional<std::string> url;
  std::shared_ptr<const MVLFileSystemFile> file;
};

/// What plugins other than the file plugin need of the page's file systems: files that URLs
/// name, disk paths and back. Served by the file plugin; reached through the command delegate.
class MVLFileSystems {
 public:
  virtual ~MVLFileSystems() = default;

  /// The scheme of the file systems' URLs.
  static constexpr std::string_view kScheme = "mvlfile";

  /// The file a text names: an `mvlfile` URL, or a `file` URL of a disk path inside a registered
  /// file system; none when it names no registered file system.
  virtual std::shared_ptr<const MVLFileSystemFile> fileForArg(std::string_view text) const = 0;
  /// The file a text names for another plugin to write; none where the file plugin refuses the
  /// write (a file system the page may only read, a file system's root, no local file), so no
  /// such write reaches the application package.
  virtual std::optional<MVLWritableFile> fileToWrite(std::string_view text) const = 0;
  /// The disk path an `mvlfile` URL names in its file system; none when it names none.
  virtual std::optional<std::string> pathForURL(std::string_view url) const = 0;
  /// The `mvlfile` URL of a disk path inside a registered file system (the one with the shortest
  /// full path), or none.
  virtual std::optional<std::string> urlForLocalPath(std::string_view path) const = 0;
  /// The MIME type a file's name suggests, or none.
  virtual std::optional<std::string> mimeTypeOfPath(std::string_view path) const = 0;
};

}  // namespace mavrel
