/*
 * Carries one upload or download from its connection's callbacks to a single final result. `start`
 * sets up the libcurl handle and gives it to the queue; the callbacks then take `_lock` and feed
 * headers, body bytes and progress to the private steps. A successful download gathers in
 * `_receivedBytes`, goes to a temporary file and is renamed over the target at the end, while
 * other bodies gather in `_responseData` for the result. The transfer ends once, through
 * `cancelTransfer` or `connectionDidEnd`, whichever sets `_ended` first; both take the plugin's
 * table lock before `_lock`.
 */
#include "plugins/filetransfer/MVLFileTransferDelegate.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

#include "base/Files.h"
#include "base/Log.h"
#include "plugins/filetransfer/MVLFileTransfer.h"
#include "plugins/filetransfer/MVLFileTransferEntityLengthRequest.h"
#include "plugins/filetransfer/TransferQueue.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// Bytes that arrive back to back are written and reported together, up to this much: one
// progress event per network read would cost the page more than the transfer itself.
constexpr std::size_t kWriteChunk = 256 * 1024;

// An error page is kept for the result; beyond this its tail is dropped rather than held in memory.
constexpr std::size_t kMaxResponseData = 16 * 1024 * 1024;

// Both ends count, so 204 is a success, while 304 is not and leaves a download without a target
// file.
bool isSuccess(long code) {
  return code >= 200 && code <= 299;
}

}  // namespace

MVLFileTransferDelegate::MVLFileTransferDelegate(MVLFileTransfer& command,
                                                 TransferDirection direction,
                                                 std::string callbackId, std::string objectId,
                                                 std::string source, std::string target)
    : _command(command),
      _direction(direction),
      _callbackId(std::move(callbackId)),
      _objectId(std::move(objectId)),
      _source(std::move(source)),
      _target(std::move(target)) {}

// Closes only a file still open here: a cancel or a normal end has already closed it and set the
// handle to -1.
MVLFileTransferDelegate::~MVLFileTransferDelegate() {
  if (_targetFileHandle >= 0) {
    ::close(_targetFileHandle);
  }
}

// Holds `_lock` throughout, so a callback or a cancel on another thread sees either no connection
// or one that is fully set up.
void MVLFileTransferDelegate::start(TransferRequest request, TransferQueue& queue) {
  const std::lock_guard lock(_lock);
  // Aborted before the worker came to it.
  if (_ended) {
    return;
  }
  _queue = &queue;
  // Kept as a member because the body is read from it, piece by piece, long after this call has
  // returned.
  _request = std::move(request);
  _connection = makeConnection(_request, queue.share(), _headerList);
  CURL* connection = _connection.get();
  curl_easy_setopt(connection, CURLOPT_ERRORBUFFER, _errorText.data());
  curl_easy_setopt(connection, CURLOPT_HEADERFUNCTION, &MVLFileTransferDelegate::onHeader);
  curl_easy_setopt(connection, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(connection, CURLOPT_WRITEFUNCTION, &MVLFileTransferDelegate::onWrite);
  curl_easy_setopt(connection, CURLOPT_WRITEDATA, this);
  // libcurl has progress off by default, and without this line `onProgress` would not be called.
  curl_easy_setopt(connection, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(connection, CURLOPT_XFERINFOFUNCTION, &MVLFileTransferDelegate::onProgress);
  curl_easy_setopt(connection, CURLOPT_XFERINFODATA, this);
  if (_request.body) {
    curl_easy_setopt(connection, CURLOPT_READFUNCTION, &MVLFileTransferDelegate::onRead);
    curl_easy_setopt(connection, CURLOPT_READDATA, this);
    // libcurl rewinds the body through this when it has to send it again, for instance after a
    // redirect.
    curl_easy_setopt(connection, CURLOPT_SEEKFUNCTION, &MVLFileTransferDelegate::onSeek);
    curl_easy_setopt(connection, CURLOPT_SEEKDATA, this);
  }
  // The queue keeps the transfer alive until its connection has ended or been stopped.
  // The idle handler lives in the queue beside the completion, which keeps this transfer alive.
  _connectionId = queue.start(
      connection, [self = shared_from_this()](CURLcode code) { self->connectionDidEnd(code); },
      [this] {
        const std::lock_guard lock(_lock);
        if (!_ended) {
          (void)writeReceivedBytes();
        }
      });
}

bool MVLFileTransferDelegate::cancelTransfer() {
  // Same order as in `connectionDidEnd`. Taking `_lock` first here could deadlock a cancel against
  // a connection that is just ending.
  const std::lock_guard tableLock(_command.activeTransfersLock());
  const std::lock_guard lock(_lock);
  if (_ended) {
    return false;
  }
  // From here on the callbacks return their abort values, and `connectionDidEnd` returns without
  // sending a result.
  _ended = true;
  _command.removeActiveTransfer(*this);
  stopConnections();
  removeTemporaryFile();
  return true;
}

// Reports at once with the bytes written so far, as progress may have been held back while the
// length was awaited.
void MVLFileTransferDelegate::updateBytesExpected(std::int64_t bytesExpected) {
  const std::lock_guard lock(_lock);
  if (_ended) {
    return;
  }
  _bytesExpected = bytesExpected;
  updateProgress();
}

// Returning fewer bytes than were given makes libcurl stop the transfer, so 0 is the stop signal
// here and in `onWrite`.
std::size_t MVLFileTransferDelegate::onHeader(char* data, std::size_t size, std::size_t count,
                                              void* self) {
  auto& delegate = *static_cast<MVLFileTransferDelegate*>(self);
  const std::lock_guard lock(delegate._lock);
  if (delegate._ended) {
    return 0;
  }
  // Nothing is left to do until the reader reports a finished header block. Once the response is
  // taken, later header lines, such as trailers after the body, must not start it again.
  if (delegate._responded ||
      !delegate._receivingHeaders.feed(std::string_view(data, size * count))) {
    return size * count;
  }
  long code = 0;
  curl_easy_getinfo(delegate._connection.get(), CURLINFO_RESPONSE_CODE, &code);
  // Code 0: the header lines of a local file, which answers with its first bytes instead.
  if (code == 0 || delegate._receivingHeaders.isInterim(code)) {
    return size * count;
  }
  // A refused response, such as a target that cannot be created, stops the connection before its
  // body is fetched.
  return delegate.connectionDidReceiveResponse(code) ? size * count : 0;
}

std::size_t MVLFileTransferDelegate::onWrite(char* data, std::size_t size, std::size_t count,
                                             void* self) {
  auto& delegate = *static_cast<MVLFileTransferDelegate*>(self);
  const std::lock_guard lock(delegate._lock);
  if (delegate._ended) {
    return 0;
  }
  // Local files have no header block: their response is their first bytes.
  if (!delegate._responded && !delegate.connectionDidReceiveResponse(200)) {
    return 0;
  }
  return delegate.connectionDidReceiveData(std::span(data, size * count)) ? size * count : 0;
}

std::size_t MVLFileTransferDelegate::onRead(char* buffer, std::size_t size, std::size_t count,
                                            void* self) {
  auto& delegate = *static_cast<MVLFileTransferDelegate*>(self);
  const std::lock_guard lock(delegate._lock);
  if (delegate._ended || !delegate._request.body) {
    return CURL_READFUNC_ABORT;
  }
  // Running out of bytes early aborts the upload, so the server does not take a shortened file for
  // the whole one.
  const auto read = delegate._request.body->read(std::span(buffer, size * count));
  if (!read) {
    logf("Error reading file {}: it ended before the bytes the upload announced", delegate._source);
    return CURL_READFUNC_ABORT;
  }
  return *read;
}

int MVLFileTransferDelegate::onSeek(void* self, curl_off_t offset, int origin) {
  auto& delegate = *static_cast<MVLFileTransferDelegate*>(self);
  const std::lock_guard lock(delegate._lock);
  // Only offsets counted from the start of the body are taken; a refusal makes libcurl fail the
  // transfer instead of sending from the wrong place.
  if (origin != SEEK_SET || offset < 0 || !delegate._request.body ||
      !delegate._request.body->seek(static_cast<std::uint64_t>(offset))) {
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

// libcurl calls this often, even when no bytes move, so a nonzero return also stops a transfer
// that is idle.
int MVLFileTransferDelegate::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t,
                                        curl_off_t uploaded) {
  auto& delegate = *static_cast<MVLFileTransferDelegate*>(self);
  const std::lock_guard lock(delegate._lock);
  if (delegate._ended) {
    return 1;
  }
  // Only a new highest count is reported: 65536 seen twice gives one event, and a body sent again
  // stays silent until it passes the earlier mark.
  if (delegate._request.body && uploaded > delegate._bytesSentReported) {
    delegate._bytesSentReported = uploaded;
    delegate.connectionDidSendBodyData(uploaded,
                                       static_cast<std::int64_t>(delegate._request.body->length()));
  }
  return 0;
}

// Runs once per transfer, guarded by `_responded`: from the header block, from the first bytes of
// a local file, or at the end when neither came. For a successful download it also readies the
// folder and the temporary file. False means `_fileError` is set and the caller must stop the
// connection.
bool MVLFileTransferDelegate::connectionDidReceiveResponse(long responseCode) {
  _responded = true;
  _receivedBytes.clear();
  if (_targetFileHandle >= 0) {
    ::close(_targetFileHandle);
    _targetFileHandle = -1;
  }
  // Stays -1 when the server names no length, and `updateProgress` relies on that value.
  curl_off_t length = -1;
  curl_easy_getinfo(_connection.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  _responseCode = responseCode;
  _bytesExpected = length;
  _responseHeaders = _receivingHeaders.fields();
  // The prefix matches https as well, but not file URLs, which cannot answer a HEAD request.
  const bool isHttp = _request.url.starts_with("http");
  if (_direction == TransferDirection::Download && isHttp && responseCode == 200 && length < 0) {
    TransferRequest head;
    char* effective = nullptr;
    curl_easy_getinfo(_connection.get(), CURLINFO_EFFECTIVE_URL, &effective);
    // The address after redirects, so the HEAD request asks about the resource that is really
    // being sent.
    head.url = effective ? effective : _request.url;
    head.headers = _request.headers;
    head.trustAllHosts = _request.trustAllHosts;
    head.cookies = _request.cookies;
    head.timeout = _request.timeout;
    _entityLengthRequest =
        MVLFileTransferEntityLengthRequest::start(head, weak_from_this(), *_queue);
  }
  // Uploads and error answers need no target file: their bodies are kept in memory for the result.
  if (_direction != TransferDirection::Download || !isSuccess(responseCode)) {
    return true;
  }
  if (!_targetFile) {
    stopWithFileError("Could not create target file");
    return false;
  }
  // Asked again now, and once more after making folders: a link placed meanwhile must not lead
  // the download out of its file system.
  const auto resolved = [this] { return _targetFile->file->localPath(); };
  if (resolved() != _targetFile->path) {
    stopWithFileError("Could not create target file");
    return false;
  }
  const fs::path path(_targetFile->path);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) {
    stopWithFileError(
        fmt::format("Could not create path to save downloaded file: {}", error.message()));
    return false;
  }
  if (resolved() != _targetFile->path) {
    stopWithFileError("Could not create target file");
    return false;
  }
  // A folder at the target would only make the final rename fail, so it is refused before the body
  // is downloaded.
  if (fs::is_directory(path, error) || !openTemporaryFile()) {
    stopWithFileError("Could not create target file");
    return false;
  }
  return true;
}

// Tries up to 16 random names and leaves the open handle and its path in the members. For target
// `a.jpg` and random value 42 the name is `.a.jpg.0000002a.download`.
bool MVLFileTransferDelegate::openTemporaryFile() {
  // A name of our own beside the target, so the rename at the end stays on one file system. The
  // mode given to open lets the process umask apply as for any new file.
  const fs::path target(_targetFile->path);
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto candidate = target.parent_path() /
                           fmt::format(".{}.{:08x}.download", target.filename().string(), random());
    // O_EXCL makes open fail on a name that exists, even a link, so no other file is ever written
    // through this handle.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      _targetFileHandle = fd;
      _temporaryPath = candidate.string();
      return true;
    }
    // Only a name already taken is worth another try; a missing permission or a full disk would
    // fail the same way again.
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

// An open target handle marks a successful download. Any other body, from an upload's answer or an
// error page, goes to `_responseData`.
bool MVLFileTransferDelegate::connectionDidReceiveData(std::span<const char> bytes) {
  _bytesReceived += static_cast<std::int64_t>(bytes.size());
  if (_fileError) {
    return false;
  }
  if (_targetFileHandle >= 0) {
    _receivedBytes.insert(_receivedBytes.end(), bytes.begin(), bytes.end());
    // With 250000 bytes gathered, 16384 more make 266384, which passes the 262144 limit, so all of
    // them are written now. Smaller amounts wait for the idle handler or the end of the
    // connection.
    return _receivedBytes.size() < kWriteChunk || writeReceivedBytes();
  }
  _bytesTransfered += static_cast<std::int64_t>(bytes.size());
  if (_responseData.size() < kMaxResponseData) {
    // With 16777000 bytes kept and 1000 arriving, only 216 still fit. The rest is dropped, but the
    // transfer goes on.
    const auto kept = std::min(bytes.size(), kMaxResponseData - _responseData.size());
    _responseData.insert(_responseData.end(), bytes.begin(),
                         bytes.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  updateProgress();
  return true;
}

// Called when a chunk is full, when the queue is idle and at the end. A failure stays in
// `_fileError`, so even if the caller ignores the return value, the next bytes are refused and the
// final result reports it.
bool MVLFileTransferDelegate::writeReceivedBytes() {
  if (_fileError) {
    return false;
  }
  if (_receivedBytes.empty() || _targetFileHandle < 0) {
    return true;
  }
  const std::span bytes(reinterpret_cast<const char*>(_receivedBytes.data()),
                        _receivedBytes.size());
  if (writeAll(_targetFileHandle, std::as_bytes(bytes)) != 0) {
    stopWithFileError(fmt::format("Could not write to target file: {}", std::strerror(errno)));
    return false;
  }
  // Counted only after the write, so download progress tells what has reached the file, not what
  // is still in memory.
  _bytesTransfered += static_cast<std::int64_t>(bytes.size());
  _receivedBytes.clear();
  updateProgress();
  return true;
}

void MVLFileTransferDelegate::connectionDidSendBodyData(std::int64_t totalWritten,
                                                        std::int64_t totalExpected) {
  if (_direction == TransferDirection::Upload) {
    sendProgress(true, totalWritten, totalExpected);
  }
  _bytesTransfered = totalWritten;
}

void MVLFileTransferDelegate::updateProgress() {
  if (_direction != TransferDirection::Download) {
    return;
  }
  // Without a length, the HEAD request's answer is awaited (and if it has none either, the
  // transfer goes without progress events).
  if (_bytesExpected == -1 && _entityLengthRequest) {
    return;
  }
  // Without a length and without a HEAD request, as for a local file of unknown size, the event
  // carries -1 as total and says it is not computable.
  sendProgress(_bytesExpected != -1, _bytesTransfered, _bytesExpected);
}

void MVLFileTransferDelegate::sendProgress(bool lengthComputable, std::int64_t loaded,
                                           std::int64_t total) {
  auto result = MVLPluginResult::resultWithStatusMessageAsDictionary(
      MVLCommandStatus::OK,
      Json{{"lengthComputable", lengthComputable}, {"loaded", loaded}, {"total", total}});
  // More progress events and the final result go to the same callback id, so it must outlive this
  // one.
  result.setKeepCallbackAsBool(true);
  _command.sendPluginResult(result, _callbackId);
}

// Only records the message. The callback then returns its stop value, and `connectionDidEnd` turns
// the message into the result.
void MVLFileTransferDelegate::stopWithFileError(std::string message) {
  _fileError = std::move(message);
}

void MVLFileTransferDelegate::connectionDidEnd(CURLcode code) {
  // Held until the result is sent, so a cancel from another thread waits and then finds the
  // transfer ended. `_lock` is released before the send.
  const std::lock_guard tableLock(_command.activeTransfersLock());
  MVLPluginResult result;
  {
    const std::lock_guard lock(_lock);
    if (_ended) {
      return;
    }
    _ended = true;
    // A response without a body may never have reached `onWrite`, as with an empty local file.
    // Taking it here creates the temporary file, so an empty download still yields an empty
    // target.
    if (!_fileError && code == CURLE_OK && !_responded) {
      long responseCode = 0;
      curl_easy_getinfo(_connection.get(), CURLINFO_RESPONSE_CODE, &responseCode);
      (void)connectionDidReceiveResponse(responseCode == 0 ? 200 : responseCode);
    }
    // The last bytes are usually fewer than a full chunk and still in memory; they must be written
    // before the rename.
    if (code == CURLE_OK) {
      (void)writeReceivedBytes();
    }
    // Checked before the code, because a stop from a callback also makes libcurl report an error,
    // which would hide the real cause.
    if (_fileError) {
      result = fileErrorResult(*_fileError);
    } else if (code != CURLE_OK) {
      result = failedResult(code);
    } else {
      result = finishedResult();
    }
    _command.removeActiveTransfer(*this);
    stopConnections();
    // Comes after the result is built: a finished download has cleared its temporary path by then,
    // while a failed one still has a file to delete.
    removeTemporaryFile();
  }
  _command.sendPluginResult(result, _callbackId);
}

MVLPluginResult MVLFileTransferDelegate::finishedResult() {
  logf("File Transfer Finished with response code {}", _responseCode);
  const auto text = responseText();
  if (_direction == TransferDirection::Upload) {
    if (!isSuccess(_responseCode)) {
      return {MVLCommandStatus::Error, MVLFileTransfer::createFileTransferError(
                                           FileTransferErrorCode::TransferConnectionError, _source,
                                           _target, _responseCode, text)};
    }
    curl_off_t sent = 0;
    curl_easy_getinfo(_connection.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
    Json message{{"bytesSent", static_cast<std::int64_t>(sent) + _bytesReceived},
                 {"responseCode", _responseCode}};
    // An answer that is not valid text leaves out both the response and the headers; the byte
    // count and the code are still reported.
    if (text) {
      message["response"] = *text;
      message["headers"] = _responseHeaders;
    }
    return MVLPluginResult::resultWithStatusMessageAsDictionary(MVLCommandStatus::OK,
                                                                std::move(message));
  }
  // No open file after a clean end means the status was not a success, so the error carries that
  // status and the server's page.
  if (_targetFileHandle < 0) {
    return {MVLCommandStatus::Error,
            MVLFileTransfer::createFileTransferError(FileTransferErrorCode::TransferConnectionError,
                                                     _source, _target, _responseCode, text)};
  }
  ::close(std::exchange(_targetFileHandle, -1));
  // The rename replaces an old target in one step. If it fails, the temporary path stays set and
  // `removeTemporaryFile` deletes the partial file.
  if (::rename(_temporaryPath.c_str(), _targetFile->path.c_str()) != 0) {
    return fileErrorResult("Could not create target file");
  }
  _temporaryPath.clear();
  // Built after the rename, when the new file already stands at the target path.
  auto entry = _targetFile->file->entry();
  return {MVLCommandStatus::OK, std::move(entry)};
}

MVLPluginResult MVLFileTransferDelegate::failedResult(CURLcode code) {
  // libcurl's message for this connection is more precise than the general text for the code, but
  // the buffer can be empty.
  const std::string description =
      _errorText[0] != '\0' ? _errorText.data() : curl_easy_strerror(code);
  auto error =
      MVLFileTransfer::createFileTransferError(FileTransferErrorCode::TransferConnectionError,
                                               _source, _target, _responseCode, responseText());
  logf("File Transfer Error: {}", description);
  return {MVLCommandStatus::Error, std::move(error)};
}

// The message takes the place of the response body in the error dictionary, and the status is
// IOError rather than Error.
MVLPluginResult MVLFileTransferDelegate::fileErrorResult(const std::string& message) {
  auto error = MVLFileTransfer::createFileTransferError(FileTransferErrorCode::TransferFileError,
                                                        _source, _target, _responseCode, message);
  logf("File Transfer Error: {}", message);
  return {MVLCommandStatus::IOError, std::move(error)};
}

// A cancel may come before `start`, when there is no queue and the id is still 0. The HEAD request
// is stopped too, since its answer is of no more use.
void MVLFileTransferDelegate::stopConnections() {
  if (_queue && _connectionId != 0) {
    _queue->stop(_connectionId);
  }
  if (_entityLengthRequest) {
    _entityLengthRequest->stop();
  }
}

void MVLFileTransferDelegate::removeTemporaryFile() {
  _receivedBytes = {};
  if (_targetFileHandle >= 0) {
    ::close(std::exchange(_targetFileHandle, -1));
  }
  // Only the partial download goes: whatever was at the target before stays untouched.
  if (!_temporaryPath.empty()) {
    ::unlink(_temporaryPath.c_str());
    _temporaryPath.clear();
  }
}

// None when the bytes are not valid UTF-8, which includes a zero byte. An empty body gives an
// empty string, not none.
std::optional<std::string> MVLFileTransferDelegate::responseText() const {
  const auto* data = reinterpret_cast<const char*>(_responseData.data());
  if (!g_utf8_validate_len(data, static_cast<gssize>(_responseData.size()), nullptr)) {
    return std::nullopt;
  }
  return std::string(data, _responseData.size());
}

}  // namespace mavrel
