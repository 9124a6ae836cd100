#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/file/MVLFileSystem.h"

namespace mavrel {

/// Whether a local file system accepts changes.
enum class FilesystemAccess { ReadWrite, ReadOnly };

/// A file system on a directory of the local disk. Full paths map below the root and never
/// outside it: a path with a ".." segment has no disk path at all, nor has one that a symbolic
/// link leads out of the root.
class MVLLocalFilesystem final : public MVLFileSystem {
 public:
  /// The most bytes one read hands to the page.
  static constexpr std::int64_t kMaxReadLength = std::int64_t{256} << 20;

  MVLLocalFilesystem(std::string name, std::string root,
                     FilesystemAccess access = FilesystemAccess::ReadWrite);

  const std::string& fsRoot() const { return _fsRoot; }
  FilesystemAccess access() const { return _access; }

  MVLPluginResult entryForLocalURI(const MVLFilesystemURL& url) const override;
  MVLPluginResult getFileForURL(const MVLFilesystemURL& url, std::string_view requestedPath,
                                const Json& options) const override;
  MVLPluginResult getParentForURL(const MVLFilesystemURL& url) const override;
  MVLPluginResult setMetadataForURL(const MVLFilesystemURL& url,
                                    const Json& metadata) const override;
  MVLPluginResult removeFileAtURL(const MVLFilesystemURL& url) const override;
  MVLPluginResult recursiveRemoveFileAtURL(const MVLFilesystemURL& url) const override;
  MVLPluginResult readEntriesAtURL(const MVLFilesystemURL& url) const override;
  MVLPluginResult truncateFileAtURL(const MVLFilesystemURL& url,
                                    std::uint64_t position) const override;
  MVLPluginResult writeToFileAtURL(const MVLFilesystemURL& url, const Bytes& data,
                                   bool append) const override;
  /// Builds the new content beside the file and renames it into place when bytes before the end
  /// are replaced, so a failure leaves the earlier content intact.
  MVLPluginResult writeAtPosition(const MVLFilesystemURL& url, const Bytes& data,
                                  std::int64_t position) const override;
  void copyFileToURL(const MVLFilesystemURL& destination, std::string_view newName,
                     const MVLFileSystem& sourceFileSystem, const MVLFilesystemURL& source,
                     bool copy, const ResultCallback& completion,
                     const std::atomic<bool>* stop = nullptr) const override;
  void readFileAtURL(const MVLFilesystemURL& url, std::int64_t start, std::int64_t end,
                     const ReadCallback& completion) const override;
  void getFileMetadataForURL(const MVLFilesystemURL& url,
                             const ResultCallback& completion) const override;
  std::optional<Json> makeEntryForLocalURL(const MVLFilesystemURL& url) const override;
  Json makeEntryForPath(std::string_view fullPath, bool isDirectory) const override;
  std::optional<std::string> filesystemPathForURL(const MVLFilesystemURL& url) const override;
  std::optional<MVLFilesystemURL> URLforFilesystemPath(std::string_view path) const override;
  bool isLocal() const override { return true; }

  /// The disk path of a full path: below the root, query dropped; none for a path that could step
  /// out of the root.
  std::optional<std::string> filesystemPathForFullPath(std::string_view fullPath) const;
  /// The full path of a disk path inside the root ("" for the root itself), or none.
  std::optional<std::string> fullPathForFileSystemPath(std::string_view path) const;
  /// The file system URL of a full path, percent-escaped.
  MVLFilesystemURL URLforFullPath(std::string_view fullPath) const;

  static std::string stripQueryParametersFromPath(std::string_view path);
  /// Resolves ".." segments; leading ones are dropped, "." segments kept.
  static std::string normalizePath(std::string_view path);
  /// The MIME type of a file name's extension from the system's type database, with fallbacks for
  /// MPEG-4 audio, WAV and CSS; none when nothing is known.
  static std::optional<std::string> getMimeTypeFromPath(std::string_view path);
  /// Marks an item as one that backups leave out (an extended attribute); false when refused.
  static bool setExcludedFromBackup(const std::string& path, bool excluded);
  /// The file error of a failure reason that reads the same in every operation (no space left,
  /// not allowed to change), or `otherwise`.
  static FileError fileErrorForErrno(int error, FileError otherwise);
  /// Free bytes of the volume holding a path; none when it cannot be examined.
  static std::optional<std::uint64_t> freeDiskSpace(const std::string& path);

 private:
  MVLPluginResult removeItem(const std::string& path, bool recursive) const;
  MVLPluginResult writeNewContent(const std::string& path, const Bytes& data,
                                  std::int64_t keep) const;
  MVLPluginResult copyOrMoveLocal(const std::string& sourcePath, const std::string& newPath,
                                  const std::string& newFullPath, bool copy,
                                  const MVLFileSystem& sourceFileSystem,
                                  const MVLFilesystemURL& source,
                                  const std::atomic<bool>* stop) const;
  bool isRootPath(const std::string& path) const { return path == _fsRoot; }

  std::string _fsRoot;
  FilesystemAccess _access;
};

}  // namespace mavrel
