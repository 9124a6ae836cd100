#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Json.h"
#include "core/MVLPlugin.h"
#include "plugins/filetransfer/MVLFileTransferDelegate.h"

namespace mavrel {

class MVLFileSystems;
class TransferQueue;

enum class FileTransferErrorCode : std::int32_t {
  TransferFileError = 1,
  TransferUrlError = 2,
  TransferConnectionError = 3,
  TransferAborted = 4,
};

/// Uploads files to HTTP servers and downloads URLs into files ("upload", "download", "abort"),
/// all connections on one worker of its own.
class MVLFileTransfer final : public MVLPlugin {
 public:
  static constexpr std::string_view kBoundary = "+++++mavrelcore.formBoundary";

  explicit MVLFileTransfer(WebView* webView);
  /// Stops the worker first: no callback runs once the plugin starts going.
  ~MVLFileTransfer() override;
  std::string_view className() const override { return "MVLFileTransfer"; }
  /// Loads the TLS library now rather than in the first transfer's action.
  void pluginInitialize() override;
  /// Cancels every running transfer without a result.
  void onReset() override;
  /// The host goes: transfers stop, and the worker with them, before the links are cleared.
  void dispose() override;

  /// The short and the long form of the error dictionary; each is logged.
  static Json createFileTransferError(FileTransferErrorCode code,
                                      const std::optional<std::string>& source,
                                      const std::optional<std::string>& target);
  static Json createFileTransferError(FileTransferErrorCode code,
                                      const std::optional<std::string>& source,
                                      const std::optional<std::string>& target, long httpStatus,
                                      const std::optional<std::string>& body);

  /// Re-entrant: abort and reset hold it while the cancel they call takes it again.
  std::recursive_mutex& activeTransfersLock() { return _activeTransfersLock; }
  /// Removes the transfer's entry, if the entry is still that transfer.
  void removeActiveTransfer(const MVLFileTransferDelegate& transfer);
  std::size_t activeTransferCount();

  /// How long a connection may take to open, and how long a transfer may go without a byte
  /// received (60 seconds unless set).
  void setTimeout(std::chrono::seconds timeout) { _timeout = timeout; }

 private:
  void upload(const MVLInvokedUrlCommand& command);
  void download(const MVLInvokedUrlCommand& command);
  void abort(const MVLInvokedUrlCommand& command);

  const MVLFileSystems* fileSystems();
  /// The header fields every request starts with, then the page's; none (logged) when one of the
  /// page's cannot be sent as it is.
  std::optional<HeaderFields> requestHeaders(const Json& pageHeaders, HeaderFields fields);
  /// The file of a registered file system that a source text names.
  std::shared_ptr<const MVLFileSystemFile> fileOfSource(const std::string& source);
  /// The disk path of a source text, inside a registered file system on the local disk.
  std::optional<std::string> localPathForSource(const std::string& source);
  /// Where a download may go: a file of a file system that takes changes.
  std::optional<MVLWritableFile> targetForDownload(const std::string& target);
  /// The source file, opened to be read as the connection sends it (an item of a file system
  /// without disk paths read whole); none (logged) when it is not a readable file inside a file
  /// system.
  std::optional<UploadBody> fileDataForUploadCommand(const std::string& source);
  void startTransfer(std::shared_ptr<MVLFileTransferDelegate> transfer, TransferRequest request);
  void sendError(const MVLInvokedUrlCommand& command, MVLCommandStatus status, Json error);

  std::recursive_mutex _activeTransfersLock;
  std::map<std::string, std::shared_ptr<MVLFileTransferDelegate>> _activeTransfers;
  std::chrono::seconds _timeout{60};
  bool _curlInitialized = false;
  // Last, so that it goes first: its worker uses everything above.
  std::unique_ptr<TransferQueue> _queue;
};

}  // namespace mavrel
