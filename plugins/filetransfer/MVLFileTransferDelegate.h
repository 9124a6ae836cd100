#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <curl/curl.h>

#include "base/Json.h"
#include "core/MVLFileSystems.h"
#include "core/MVLPluginResult.h"
#include "plugins/filetransfer/TransferRequest.h"

namespace mavrel {

class MVLFileTransfer;
class MVLFileTransferEntityLengthRequest;
class TransferQueue;

enum class TransferDirection { Upload = 1, Download = 2 };

/// One upload or download: the handler of its connection. It writes a download to a temporary
/// file beside the target and renames it over the target only when the whole body has come, sends
/// progress events, and sends the transfer's one final result. Its callbacks run on the plugin's
/// queue; `cancelTransfer` and `updateBytesExpected` may come from any thread.
class MVLFileTransferDelegate : public std::enable_shared_from_this<MVLFileTransferDelegate> {
 public:
  MVLFileTransferDelegate(MVLFileTransfer& command, TransferDirection direction,
                          std::string callbackId, std::string objectId, std::string source,
                          std::string target);
  ~MVLFileTransferDelegate();
  MVLFileTransferDelegate(const MVLFileTransferDelegate&) = delete;
  MVLFileTransferDelegate& operator=(const MVLFileTransferDelegate&) = delete;

  void setTargetFile(MVLWritableFile target) { _targetFile = std::move(target); }

  /// Starts the connection on the queue; the result comes through the command's callback.
  void start(TransferRequest request, TransferQueue& queue);
  /// Stops the transfer without a result; false when it had already ended.
  bool cancelTransfer();
  /// The length the HEAD request learnt (-1 when none).
  void updateBytesExpected(std::int64_t bytesExpected);

  TransferDirection direction() const { return _direction; }
  const std::string& callbackId() const { return _callbackId; }
  const std::string& objectId() const { return _objectId; }
  const std::string& source() const { return _source; }
  const std::string& target() const { return _target; }

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  static int onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloaded,
                        curl_off_t uploadTotal, curl_off_t uploaded);

  // The connection's events, on the queue, with `_lock` held.
  bool connectionDidReceiveResponse(long responseCode);
  bool connectionDidReceiveData(std::span<const char> bytes);
  /// Writes the bytes gathered for the target and reports them; false on a write failure.
  bool writeReceivedBytes();
  void connectionDidSendBodyData(std::int64_t totalWritten, std::int64_t totalExpected);
  void connectionDidEnd(CURLcode code);
  MVLPluginResult finishedResult();
  MVLPluginResult failedResult(CURLcode code);
  MVLPluginResult fileErrorResult(const std::string& message);

  void updateProgress();
  void sendProgress(bool lengthComputable, std::int64_t loaded, std::int64_t total);
  /// Stops the connection from inside one of its callbacks; the result follows at its end.
  void stopWithFileError(std::string message);
  bool openTemporaryFile();
  void removeTemporaryFile();
  void stopConnections();
  std::optional<std::string> responseText() const;

  MVLFileTransfer& _command;
  const TransferDirection _direction;
  const std::string _callbackId;
  const std::string _objectId;
  const std::string _source;
  const std::string _target;
  std::optional<MVLWritableFile> _targetFile;

  // Guards everything below against a cancel from another thread.
  std::mutex _lock;
  bool _ended = false;
  TransferQueue* _queue = nullptr;
  std::uint64_t _connectionId = 0;
  TransferRequest _request;
  CurlList _headerList;
  CurlHandle _connection;
  std::array<char, CURL_ERROR_SIZE> _errorText{};

  bool _responded = false;
  long _responseCode = 0;
  Json _responseHeaders = Json::object();
  ResponseHeaderReader _receivingHeaders;
  Bytes _responseData;
  std::int64_t _bytesReceived = 0;
  std::int64_t _bytesTransfered = 0;
  std::int64_t _bytesExpected = -1;
  std::int64_t _bytesSentReported = 0;
  int _targetFileHandle = -1;
  // Body bytes for the target, gathered while they come faster than the worker turns.
  Bytes _receivedBytes;
  std::string _temporaryPath;
  std::optional<std::string> _fileError;
  std::shared_ptr<MVLFileTransferEntityLengthRequest> _entityLengthRequest;
};

}  // namespace mavrel
