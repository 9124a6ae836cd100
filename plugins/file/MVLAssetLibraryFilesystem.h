#pragma once

#include "plugins/file/MVLFileSystem.h"

namespace mavrel {

/// The read-only file system "assets-library" of the photo library's items
/// (ports/PhotoLibrary.h): entries for any asset URL, reads and metadata of the items that
/// exist, and every change refused. No disk path maps into it.
class MVLAssetLibraryFilesystem final : public MVLFileSystem {
 public:
  explicit MVLAssetLibraryFilesystem(std::string name = "assets-library")
      : MVLFileSystem(std::move(name)) {}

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
  /// The URL's path as text; it names no disk file.
  std::optional<std::string> filesystemPathForURL(const MVLFilesystemURL& url) const override;

  /// The platform asset URL of an `mvlfile` URL of this file system; other URLs unchanged.
  static std::string assetLibraryURLForLocalURL(const MVLFilesystemURL& url);
};

}  // namespace mavrel
