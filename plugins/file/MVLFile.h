#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileWorker.h"
#include "core/MVLFileSystems.h"
#include "core/MVLPlugin.h"
#include "plugins/file/MVLFileSystem.h"
#include "plugins/file/MVLFilesystemURL.h"

namespace mavrel {

/// The page's file system, served as "File": the registry of named file systems, set up from the
/// preferences, and every file action, forwarded to the file system a URL names. The actions run
/// one after the other on the plugin's own worker, in the order the page issued them, and answer
/// from there. Other plugins reach its file systems as `MVLFileSystems`.
class MVLFile final : public MVLPlugin, public MVLFileSystems {
 public:
  explicit MVLFile(WebView* webView);
  ~MVLFile() override;
  std::string_view className() const override { return "MVLFile"; }

  /// Registers the file systems the preferences ask for; a persistent location other than
  /// "library" or "compatibility" is a `FatalError`.
  void pluginInitialize() override;
  const MVLFileSystems* servedFileSystems() const override { return this; }

  std::shared_ptr<const MVLFileSystemFile> fileForArg(std::string_view text) const override;
  std::optional<MVLWritableFile> fileToWrite(std::string_view text) const override;
  std::optional<std::string> pathForURL(std::string_view url) const override;
  std::optional<std::string> urlForLocalPath(std::string_view path) const override;
  std::optional<std::string> mimeTypeOfPath(std::string_view path) const override;

  // The registry, for this plugin and others.
  void registerFilesystem(std::shared_ptr<MVLFileSystem> fileSystem);
  std::shared_ptr<const MVLFileSystem> fileSystemByName(std::string_view name) const;
  std::shared_ptr<const MVLFileSystem> filesystemForURL(const MVLFilesystemURL& url) const;
  /// A file system URL of text: a "file" URL of a disk path inside a registered file system, or
  /// any text `MVLFilesystemURL` understands; none for a "file" URL that does not parse.
  std::optional<MVLFilesystemURL> fileSystemURLforArg(std::string_view text) const;
  /// The URL with the shortest full path among the file systems holding a disk path, or none.
  std::optional<MVLFilesystemURL> fileSystemURLforLocalPath(std::string_view path) const;
  std::optional<std::string> filesystemPathForURL(const MVLFilesystemURL& url) const;
  /// The file that text (as `fileSystemURLforArg` reads it) names for another plugin to write,
  /// downloads and recordings among them, or why not: NO_MODIFICATION_ALLOWED_ERR in a file
  /// system the page may only read, TYPE_MISMATCH_ERR for a file system's root, NOT_FOUND_ERR
  /// when it names no file on the local disk. Every such write asks here, so none of them can
  /// reach the application package.
  WriteTarget writableFileForArg(std::string_view text) const;
  std::optional<Json> makeEntryForPath(std::string_view fullPath, std::string_view fileSystemName,
                                       bool isDirectory) const;
  std::optional<Json> makeEntryForLocalURL(const MVLFilesystemURL& url) const;
  std::optional<Json> makeEntryForURL(const Url& url) const;
  std::optional<Json> getDirectoryEntry(std::string_view path, bool isDirectory) const;
  static std::optional<std::string> getMimeTypeFromPath(std::string_view path);

  const std::vector<std::shared_ptr<MVLFileSystem>>& fileSystems() const { return _fileSystems; }
  const std::string& rootDocsPath() const { return _rootDocsPath; }
  const std::string& appDocsPath() const { return _appDocsPath; }
  const std::string& appLibraryPath() const { return _appLibraryPath; }
  const std::string& appTempPath() const { return _appTempPath; }

 private:
  void requestFileSystem(const MVLInvokedUrlCommand& command);
  void requestAllFileSystems(const MVLInvokedUrlCommand& command);
  void requestAllPaths(const MVLInvokedUrlCommand& command);
  void resolveLocalFileSystemURI(const MVLInvokedUrlCommand& command);
  void getFile(const MVLInvokedUrlCommand& command);
  void getDirectory(const MVLInvokedUrlCommand& command);
  void getParent(const MVLInvokedUrlCommand& command);
  void setMetadata(const MVLInvokedUrlCommand& command);
  void remove(const MVLInvokedUrlCommand& command);
  void removeRecursively(const MVLInvokedUrlCommand& command);
  void copyTo(const MVLInvokedUrlCommand& command);
  void moveTo(const MVLInvokedUrlCommand& command);
  void getFileMetadata(const MVLInvokedUrlCommand& command);
  void readEntries(const MVLInvokedUrlCommand& command);
  void readAsText(const MVLInvokedUrlCommand& command);
  void readAsDataURL(const MVLInvokedUrlCommand& command);
  void readAsArrayBuffer(const MVLInvokedUrlCommand& command);
  void readAsBinaryString(const MVLInvokedUrlCommand& command);
  void write(const MVLInvokedUrlCommand& command);
  void truncate(const MVLInvokedUrlCommand& command);
  void testFileExists(const MVLInvokedUrlCommand& command);
  void testDirectoryExists(const MVLInvokedUrlCommand& command);
  void getFreeDiskSpace(const MVLInvokedUrlCommand& command);
  void getLocalFilesystemPath(const MVLInvokedUrlCommand& command);

  enum class ReadKind { Text, DataURL, ArrayBuffer, BinaryString };
  void readFile(const MVLInvokedUrlCommand& command, ReadKind kind);
  static MVLPluginResult readResult(FileReadResult read, ReadKind kind);
  /// Serves an action on the worker.
  void addAction(std::string name, void (MVLFile::*method)(const MVLInvokedUrlCommand&));
  /// Sends a result from any thread, while the host is there.
  void answer(const MVLPluginResult& result, const MVLInvokedUrlCommand& command) const;
  void doCopyMove(const MVLInvokedUrlCommand& command, bool isCopy);
  /// The URL of argument 0 and its file system, or none when it names no registered one.
  std::optional<std::pair<MVLFilesystemURL, std::shared_ptr<const MVLFileSystem>>> target(
      const MVLInvokedUrlCommand& command) const;
  void registerStandardFilesystems(const std::vector<std::string>& names);

  // Shared: background reads and writes and the URL handler keep a file system alive while they
  // use it, even when the plugin has gone meanwhile.
  std::vector<std::shared_ptr<MVLFileSystem>> _fileSystems;
  std::string _rootDocsPath;
  std::string _appDocsPath;
  std::string _appLibraryPath;
  std::string _appTempPath;
  std::string _libraryPath;
  std::string _cachesPath;
  std::string _packagePath;
  std::string _storagePath;
  // Set once by `pluginInitialize`, before any action; the worker reads it, the host may go.
  std::weak_ptr<MVLCommandDelegate> _delegate;
  // Last: it goes first, while everything its work uses is still there.
  std::unique_ptr<FileWorker> _worker;
};

}  // namespace mavrel
