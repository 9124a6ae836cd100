#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Url.h"
#include "core/MVLPluginResult.h"
#include "plugins/file/MVLFilesystemURL.h"

namespace mavrel {

/// The W3C file error numbers that every file failure reaches the page as.
enum class FileError : std::int32_t {
  None = 0,
  NotFound = 1,
  Security = 2,
  Abort = 3,
  NotReadable = 4,
  Encoding = 5,
  NoModificationAllowed = 6,
  InvalidState = 7,
  Syntax = 8,
  InvalidModification = 9,
  QuotaExceeded = 10,
  TypeMismatch = 11,
  PathExists = 12,
};

/// A result carrying a file error code as its integer message.
inline MVLPluginResult fileErrorResult(FileError error,
                                       MVLCommandStatus status = MVLCommandStatus::IOError) {
  return MVLPluginResult::resultWithStatusMessageAsInt(status, static_cast<std::int32_t>(error));
}

/// What a whole or partial read of a file gives: the bytes (none on failure), the MIME type and
/// the error code.
struct FileReadResult {
  std::optional<Bytes> data;
  std::string mimeType;
  FileError error = FileError::None;
};

class MVLFileSystem;

/// A file a plugin may write for the page: its URL, the file system holding it and its disk path.
struct WritableFile {
  MVLFilesystemURL url;
  std::shared_ptr<const MVLFileSystem> fileSystem;
  std::string path;
};

/// A file the page named for writing, or the file error that refuses it.
struct [[nodiscard]] WriteTarget {
  std::optional<WritableFile> file;
  FileError refusal = FileError::None;
};

/// A named tree of files and directories reachable through `mvlfile` URLs. Every operation
/// answers with a result the page receives unchanged; none throws.
class MVLFileSystem {
 public:
  using ResultCallback = std::function<void(MVLPluginResult)>;
  using ReadCallback = std::function<void(FileReadResult)>;
  using URLTransformer = std::function<Url(const Url&)>;

  explicit MVLFileSystem(std::string name) : _name(std::move(name)) {}
  virtual ~MVLFileSystem() = default;
  MVLFileSystem(const MVLFileSystem&) = delete;
  MVLFileSystem& operator=(const MVLFileSystem&) = delete;

  virtual MVLPluginResult entryForLocalURI(const MVLFilesystemURL& url) const = 0;
  virtual MVLPluginResult getFileForURL(const MVLFilesystemURL& url, std::string_view requestedPath,
                                        const Json& options) const = 0;
  virtual MVLPluginResult getParentForURL(const MVLFilesystemURL& url) const = 0;
  virtual MVLPluginResult setMetadataForURL(const MVLFilesystemURL& url,
                                            const Json& metadata) const = 0;
  virtual MVLPluginResult removeFileAtURL(const MVLFilesystemURL& url) const = 0;
  virtual MVLPluginResult recursiveRemoveFileAtURL(const MVLFilesystemURL& url) const = 0;
  virtual MVLPluginResult readEntriesAtURL(const MVLFilesystemURL& url) const = 0;
  virtual MVLPluginResult truncateFileAtURL(const MVLFilesystemURL& url,
                                            std::uint64_t position) const = 0;
  virtual MVLPluginResult writeToFileAtURL(const MVLFilesystemURL& url, const Bytes& data,
                                           bool append) const = 0;
  /// Replaces everything from `position` to the end of the file by `data`: a truncation followed
  /// by an appending write. File systems that can do it without losing the old content on failure
  /// override it.
  virtual MVLPluginResult writeAtPosition(const MVLFilesystemURL& url, const Bytes& data,
                                          std::int64_t position) const {
    (void)truncateFileAtURL(url, static_cast<std::uint64_t>(std::max<std::int64_t>(position, 0)));
    return writeToFileAtURL(url, data, true);
  }
  /// Copies or moves the source item into the directory `destination` of this file system under
  /// `newName`; the completion is called exactly once. A copy stops, leaving nothing behind, once
  /// `stop` reads true.
  virtual void copyFileToURL(const MVLFilesystemURL& destination, std::string_view newName,
                             const MVLFileSystem& sourceFileSystem, const MVLFilesystemURL& source,
                             bool copy, const ResultCallback& completion,
                             const std::atomic<bool>* stop = nullptr) const = 0;
  /// Reads bytes [start, end) of a file, up to its end when `end` is negative; the completion is
  /// called exactly once.
  virtual void readFileAtURL(const MVLFilesystemURL& url, std::int64_t start, std::int64_t end,
                             const ReadCallback& completion) const = 0;
  virtual void getFileMetadataForURL(const MVLFilesystemURL& url,
                                     const ResultCallback& completion) const = 0;
  /// The file entry of the URL, or none.
  virtual std::optional<Json> makeEntryForLocalURL(const MVLFilesystemURL& url) const = 0;
  virtual Json makeEntryForPath(std::string_view fullPath, bool isDirectory) const = 0;

  /// The disk path of a URL; none when this file system has no disk paths or the URL is not
  /// inside it.
  virtual std::optional<std::string> filesystemPathForURL(const MVLFilesystemURL&) const {
    return std::nullopt;
  }
  /// The URL of a disk path inside this file system, or none.
  virtual std::optional<MVLFilesystemURL> URLforFilesystemPath(std::string_view) const {
    return std::nullopt;
  }
  /// Whether items live on the local disk (copies from elsewhere are read through the source).
  virtual bool isLocal() const { return false; }

  const std::string& name() const { return _name; }
  /// Set only while the owner registers the file system, before any other thread sees it.
  void setUrlTransformer(URLTransformer transformer) { _urlTransformer = std::move(transformer); }

 protected:
  Url transformed(const Url& url) const { return _urlTransformer ? _urlTransformer(url) : url; }

 private:
  std::string _name;
  URLTransformer _urlTransformer;
};

}  // namespace mavrel
