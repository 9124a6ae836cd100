/*
 * Carries the uploads and downloads a page asks for and answers through the command's callback id.
 * upload and download check their arguments first, then build a TransferRequest and pass it with a
 * delegate to startTransfer, which enters the delegate in a table under the page's id and posts
 * its start to a queue made on first use. abort and onReset reach running transfers through that
 * table, and removeActiveTransfer takes one out, so the table is touched under its lock. That lock
 * must be free while the queue is torn down, and libcurl is cleaned up after the queue is gone.
 */
#include "plugins/filetransfer/MVLFileTransfer.h"

#include <future>
#include <utility>

#include <fmt/format.h>

#include "base/Json.h"
#include "base/Log.h"
#include "base/Url.h"
#include "core/MVLFileSystems.h"
#include "plugins/filetransfer/TransferQueue.h"

namespace mavrel {
namespace {

/// Text of an argument: a text as it is, a number in its text form, otherwise the default.
std::optional<std::string> textArgument(const MVLInvokedUrlCommand& command, std::size_t index) {
  // The id arguments pass through here too, so a transfer started with the number 7 is found by an
  // abort given the text "7". A missing argument, a boolean, null, a list or an object gives none,
  // and the caller decides what stands in for it.
  const Json* value = command.argumentPointer(index);
  if (!value) {
    return std::nullopt;
  }
  if (value->is_string()) {
    return value->get<std::string>();
  }
  if (value->is_number()) {
    return jsonText(*value);
  }
  return std::nullopt;
}

// Accepts a real boolean or a number, where 0 is false and 1 or 0.5 is true. The text "true" is
// neither, so it yields the fallback; for trustAllHosts that means false.
bool booleanArgument(const MVLInvokedUrlCommand& command, std::size_t index, bool fallback) {
  const Json* value = command.argumentPointer(index);
  if (value && value->is_boolean()) {
    return value->get<bool>();
  }
  if (value && value->is_number()) {
    return value->get<double>() != 0;
  }
  return fallback;
}

/// A form or header value as text: numbers (and booleans, numbers too on the page's side) in
/// their text form; other kinds have none.
std::optional<std::string> valueText(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_boolean()) {
    return value.get<bool>() ? "1" : "0";
  }
  if (value.is_number()) {
    return jsonText(value);
  }
  return std::nullopt;
}

/// Every "//" replaced by "/" in one pass from the left, so "///" becomes "//".
std::string collapseDoubleSlashes(std::string path) {
  // The search resumes one place after the slash that was kept, so that slash is not paired again:
  // "/a//b" gives "/a/b", and "////" shrinks to "///", then to "//".
  for (std::size_t at = path.find("//"); at != std::string::npos; at = path.find("//", at + 1)) {
    path.erase(at, 1);
  }
  return path;
}

bool isHttp(const Url& url) {
  return url.scheme() == "http" || url.scheme() == "https";
}

/// A name or file name as a form-data parameter: quoted, with '"' escaped as "%22" the way
/// browsers send form fields; a backslash stays as it is.
std::string formDataParameter(std::string_view text) {
  // The result carries its own quotes, so the format strings in multipartFrame add none: a"b comes
  // out as "a%22b". Line ends are not handled here, which is why uploadRefusal must run before the
  // frame is built.
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') {
      quoted += "%22";
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

/// Whether a name or type may go into a header line of a part: like a request header value, it
/// may not end that line and start another.
bool fitsPartHeader(std::string_view text) {
  if (HeaderFields::isValidValue(text)) {
    return true;
  }
  logf("File Transfer Error: Invalid multipart field {}", jsonText(Json(std::string(text))));
  return false;
}

/// Why an upload's method, cookie or form fields cannot go on the wire as the page gave them
/// (logged), or none.
std::optional<std::string> uploadRefusal(const std::string& method, const Json& params,
                                         bool multipart, const std::string& fileKey,
                                         const std::string& fileName,
                                         const std::optional<std::string>& mimeType) {
  // The method is the request line's first word: anything but a token could end that line.
  if (!isHttpToken(method)) {
    logf("File Transfer Error: Invalid HTTP method {}", jsonText(Json(method)));
    return "Invalid HTTP method";
  }
  if (!params.is_object()) {
    return std::nullopt;
  }
  // A cookie that is not text is let through unchecked because upload sends "__cookie" just when
  // it is text.
  const auto cookie = params.find("__cookie");
  if (cookie != params.end() && cookie->is_string() &&
      !HeaderFields::isValidValue(cookie->get<std::string>())) {
    log("File Transfer Error: Invalid request header field \"Cookie\"");
    return "Invalid request header field";
  }
  // Without multipart framing the form fields, file name and MIME type are not written to the
  // body, so there is nothing more to check.
  if (!multipart) {
    return std::nullopt;
  }
  for (const auto& [key, value] : params.items()) {
    // The same two conditions as in multipartFrame: a field it would leave out cannot cause a
    // refusal. The key is checked because it lands in a part's header lines; the value goes after
    // the blank line, where line ends are allowed. Keep both loops in step when changing either.
    if (key != "__cookie" && valueText(value) && !fitsPartHeader(key)) {
      return "Invalid multipart field";
    }
  }
  if (!fitsPartHeader(fileKey) || !fitsPartHeader(fileName) ||
      (mimeType && !fitsPartHeader(*mimeType))) {
    return "Invalid multipart field";
  }
  return std::nullopt;
}

/// The multipart pieces around the file bytes.
std::pair<std::string, std::string> multipartFrame(const Json& params, std::string_view fileKey,
                                                   std::string_view fileName,
                                                   const std::optional<std::string>& mimeType,
                                                   std::uint64_t fileLength) {
  // The boundary is fixed, and upload announces the same constant in the Content-Type header; the
  // two must match or the server cannot split the body.
  const auto boundary = MVLFileTransfer::kBoundary;
  std::string head;
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) {
      if (key == "__cookie") {
        continue;
      }
      // A field whose value is null, a list or an object produces no part at all, while true is
      // sent as "1" and 2 as "2".
      if (const auto text = valueText(value)) {
        head += fmt::format("--{}\r\nContent-Disposition: form-data; name={}\r\n\r\n{}\r\n",
                            boundary, formDataParameter(key), *text);
      }
    }
  }
  // The file part comes last, so its header can end the head and the file bytes can follow
  // directly.
  head += fmt::format("--{}\r\nContent-Disposition: form-data; name={}; filename={}\r\n", boundary,
                      formDataParameter(fileKey), formDataParameter(fileName));
  if (mimeType) {
    head += fmt::format("Content-Type: {}\r\n", *mimeType);
  }
  // This length counts the file bytes alone, not the whole request body. The blank line after it
  // ends the part's header, and the tail opens with a line break because the file bytes bring none
  // before the closing boundary.
  head += fmt::format("Content-Length: {}\r\n\r\n", fileLength);
  return {std::move(head), fmt::format("\r\n--{}--\r\n", boundary)};
}

}  // namespace

MVLFileTransfer::MVLFileTransfer(WebView* webView) : MVLPlugin(webView) {
  addAction("upload", &MVLFileTransfer::upload);
  addAction("download", &MVLFileTransfer::download);
  addAction("abort", &MVLFileTransfer::abort);
}

MVLFileTransfer::~MVLFileTransfer() {
  // Transfers hold connections that use the worker's cookie store: they go before it does.
  {
    const std::lock_guard lock(_activeTransfersLock);
    _activeTransfers.clear();
  }
  _queue.reset();
  // libcurl has to be cleaned up after its last handle is gone, hence after the queue, and once
  // per successful initialization, hence the flag.
  if (_curlInitialized) {
    curl_global_cleanup();
  }
}

void MVLFileTransfer::pluginInitialize() {
  // The flag keeps a second call from initializing again, which would need a second cleanup. After
  // a failure it stays false, so a later call tries again.
  if (!_curlInitialized) {
    _curlInitialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }
}

// The short form, for failures reported without an HTTP status. A source or target that is not
// given is left out of the object rather than set to null. Both forms also log the error they
// build.
Json MVLFileTransfer::createFileTransferError(FileTransferErrorCode code,
                                              const std::optional<std::string>& source,
                                              const std::optional<std::string>& target) {
  Json error{{"code", static_cast<std::int32_t>(code)}};
  if (source) {
    error["source"] = *source;
  }
  if (target) {
    error["target"] = *target;
  }
  logf("FileTransferError {}", jsonText(error));
  return error;
}

// The long form sets "http_status" even when it is 0, the value passed in this code when a request
// is refused before it is sent. The body is added when there is one and also carries the refusal
// texts, such as "Invalid HTTP method".
Json MVLFileTransfer::createFileTransferError(FileTransferErrorCode code,
                                              const std::optional<std::string>& source,
                                              const std::optional<std::string>& target,
                                              long httpStatus,
                                              const std::optional<std::string>& body) {
  Json error{{"code", static_cast<std::int32_t>(code)}};
  if (source) {
    error["source"] = *source;
  }
  if (target) {
    error["target"] = *target;
  }
  error["http_status"] = httpStatus;
  if (body) {
    error["body"] = *body;
  }
  logf("FileTransferError {}", jsonText(error));
  return error;
}

void MVLFileTransfer::removeActiveTransfer(const MVLFileTransferDelegate& transfer) {
  const std::lock_guard lock(_activeTransfersLock);
  // A page may reuse an id: a later transfer under it keeps its entry.
  const auto found = _activeTransfers.find(transfer.objectId());
  if (found != _activeTransfers.end() && found->second.get() == &transfer) {
    _activeTransfers.erase(found);
  }
}

std::size_t MVLFileTransfer::activeTransferCount() {
  const std::lock_guard lock(_activeTransfersLock);
  return _activeTransfers.size();
}

// Cancels from the front of the table until it is empty. An entry is erased here when
// cancelTransfer returns false; after true it is left in place, and the next pass takes whichever
// entry is then first. The copied pointer keeps the transfer alive while its entry is erased.
void MVLFileTransfer::onReset() {
  const std::lock_guard lock(_activeTransfersLock);
  while (!_activeTransfers.empty()) {
    const auto transfer = _activeTransfers.begin()->second;
    if (!transfer->cancelTransfer()) {
      _activeTransfers.erase(_activeTransfers.begin());
    }
  }
}

void MVLFileTransfer::dispose() {
  onReset();
  // Not under the table's lock: an ending transfer's last callback may be waiting for it.
  _queue.reset();
  MVLPlugin::dispose();
}

// Null when there is no command delegate. The callers treat that like a path outside the file
// systems, so an upload ends in a file error and a download in "Could not create target file".
const MVLFileSystems* MVLFileTransfer::fileSystems() {
  const auto delegate = commandDelegate();
  return delegate ? delegate->fileSystems() : nullptr;
}

// Fields are set in a fixed order: those the caller passed in, then X-Requested-With and
// User-Agent, then the page's own headers. The page's values are therefore the last to be set for
// a name.
std::optional<HeaderFields> MVLFileTransfer::requestHeaders(const Json& pageHeaders,
                                                            HeaderFields fields) {
  fields.set("X-Requested-With", {"XMLHttpRequest"});
  if (const auto delegate = commandDelegate()) {
    if (auto agent = delegate->userAgent(); !agent.empty()) {
      fields.set("User-Agent", {std::move(agent)});
    }
  }
  if (!pageHeaders.is_object()) {
    return fields;
  }
  for (const auto& [name, value] : pageHeaders.items()) {
    // A single value is treated as a list of one, and a bare null becomes the text "null". Inside
    // a list null has no text and drops out: [1, null, "x"] gives "1" and "x".
    const Json list =
        value.is_array() ? value : Json::array({value.is_null() ? Json("null") : value});
    std::vector<std::string> values;
    for (const auto& element : list) {
      if (auto text = valueText(element)) {
        values.push_back(std::move(*text));
      }
    }
    // Name and values are tested before they are set, since a line end in one could start another
    // header. One bad field refuses the whole transfer instead of being dropped, so a request is
    // not sent with fewer headers than the page asked for.
    const bool valid = HeaderFields::isValidName(name) &&
                       std::all_of(values.begin(), values.end(), HeaderFields::isValidValue);
    if (!valid) {
      logf("File Transfer Error: Invalid request header field {}", jsonText(Json(name)));
      return std::nullopt;
    }
    fields.set(name, std::move(values));
  }
  return fields;
}

std::shared_ptr<const MVLFileSystemFile> MVLFileTransfer::fileOfSource(const std::string& source) {
  const MVLFileSystems* files = fileSystems();
  if (!files) {
    return nullptr;
  }
  // Disk paths and "file" URLs count only inside a registered file system, like mvlfile URLs.
  const auto text = source.starts_with('/') ? Url::fileURL(source).absoluteString() : source;
  return files->fileForArg(text);
}

// None both for a source outside the file systems and for an item that is not local. download
// needs a real path because it builds a "file" URL from it, whereas upload can also read items
// without one.
std::optional<std::string> MVLFileTransfer::localPathForSource(const std::string& source) {
  const auto file = fileOfSource(source);
  if (!file || !file->isLocal()) {
    return std::nullopt;
  }
  return file->localPath();
}

std::optional<MVLWritableFile> MVLFileTransfer::targetForDownload(const std::string& target) {
  const MVLFileSystems* files = fileSystems();
  if (!files) {
    return std::nullopt;
  }
  // A bare disk path is turned into a "file" URL as in fileOfSource, so both spellings pass
  // through the same lookup.
  const auto text = target.starts_with('/') ? Url::fileURL(target).absoluteString() : target;
  return files->fileToWrite(text);
}

// For refusals made before a delegate exists; later reports take the callback id from the
// delegate.
void MVLFileTransfer::sendError(const MVLInvokedUrlCommand& command, MVLCommandStatus status,
                                Json error) {
  sendPluginResult(MVLPluginResult(status, std::move(error)), command.callbackIdText());
}

void MVLFileTransfer::startTransfer(std::shared_ptr<MVLFileTransferDelegate> transfer,
                                    TransferRequest request) {
  request.timeout = _timeout;
  // A lock that can be released early: the duplicate check, the creation of the queue and the new
  // entry need it, the refusal below does not.
  std::unique_lock lock(_activeTransfersLock);
  // The id is how abort and reset reach a transfer: one that shared it with a running transfer
  // would be out of their reach.
  if (_activeTransfers.contains(transfer->objectId())) {
    lock.unlock();
    logf("File Transfer Error: a transfer with id {} is running",
         jsonText(Json(transfer->objectId())));
    sendPluginResult(
        MVLPluginResult(MVLCommandStatus::Error,
                        createFileTransferError(FileTransferErrorCode::TransferConnectionError,
                                                transfer->source(), transfer->target(), 0,
                                                "A transfer with this id is running")),
        transfer->callbackId());
    return;
  }
  if (!_queue) {
    _queue = std::make_unique<TransferQueue>();
  }
  // The entry and the post share one hold of the lock. A transfer that ends at once therefore
  // cannot get through removeActiveTransfer before its entry exists, which would leave the id
  // taken.
  _activeTransfers[transfer->objectId()] = transfer;
  // The connection is made on the worker, which may still be starting libcurl. The request
  // (with its body) is held by a copyable handle, as posted work must be.
  _queue->post([transfer, held = std::make_shared<TransferRequest>(std::move(request)),
                queue = _queue.get()] { transfer->start(std::move(*held), *queue); });
}

std::optional<UploadBody> MVLFileTransfer::fileDataForUploadCommand(const std::string& source) {
  const auto file = fileOfSource(source);
  if (file && !file->isLocal()) {
    // An item without a disk path of its own (a photo library's) comes whole through its file
    // system, which keeps the item's own checks.
    auto read = file->readWhole();
    // The file system reports failure by leaving the data empty, with a file error for the log;
    // the page sees the general TransferFileError from upload.
    if (!read.data) {
      logf("Error opening file {}: file error {}", source, read.error);
      return std::nullopt;
    }
    return UploadBody::fromBytes(std::move(*read.data));
  }
  // A source that matched no file and a local file without a path both end up here as none and
  // share the same refusal.
  const auto path = file ? file->localPath() : std::nullopt;
  if (!path) {
    logf("Error opening file {}: not inside a file system", source);
    return std::nullopt;
  }
  std::string failure;
  auto body = UploadBody::fromFile(*path, &failure);
  if (!body) {
    logf("Error opening file {}: {}", source, failure);
  }
  return body;
}

void MVLFileTransfer::upload(const MVLInvokedUrlCommand& command) {
  const auto source = textArgument(command, 0).value_or("");
  const auto server = textArgument(command, 1).value_or("");
  const auto fileKey = textArgument(command, 2).value_or("file");
  const auto fileName = textArgument(command, 3).value_or("no-filename");
  const auto mimeType = textArgument(command, 4);
  const Json params = command.argumentAtIndex(5, Json::object(), ArgumentType::Dictionary);
  const bool trustAllHosts = booleanArgument(command, 6, false);
  const Json pageHeaders = command.argumentAtIndex(8, Json::object(), ArgumentType::Dictionary);
  // Without an id the key is the empty text, which counts like any other id: a second transfer
  // without one is refused while the first is running.
  const auto objectId = textArgument(command, 9).value_or("");
  const auto method = textArgument(command, 10).value_or("POST");
  // chunkedMode (argument 7) changes nothing on the wire: the body is always streamed from the
  // file with its exact length, never held whole in memory.

  auto body = fileDataForUploadCommand(source);
  // The source is opened before the server is looked at, so a call with both wrong reports
  // TransferFileError.
  if (!body) {
    sendError(command, MVLCommandStatus::Error,
              createFileTransferError(FileTransferErrorCode::TransferFileError, source, server));
    return;
  }
  const auto url = Url::parse(server);
  if (!url) {
    logf("File Transfer Error: Invalid server URL {}", server);
    sendError(command, MVLCommandStatus::Error,
              createFileTransferError(FileTransferErrorCode::TransferUrlError, source, server));
    return;
  }
  // A URL that parses but has another scheme, such as ftp, is a connection error with status 0;
  // text that does not parse at all is a URL error without a status.
  if (!isHttp(*url)) {
    logf("File Transfer Error: unsupported URL {}", server);
    sendError(command, MVLCommandStatus::Error,
              createFileTransferError(FileTransferErrorCode::TransferConnectionError, source,
                                      server, 0, std::nullopt));
    return;
  }

  // A "Content-Type" key in the page's headers switches the framing off: the file bytes are then
  // the whole body, and the form fields, file key and file name are not sent.
  const bool multipart = !pageHeaders.contains("Content-Type");
  if (auto refusal = uploadRefusal(method, params, multipart, fileKey, fileName, mimeType)) {
    sendError(command, MVLCommandStatus::Error,
              createFileTransferError(FileTransferErrorCode::TransferConnectionError, source,
                                      server, 0, std::move(refusal)));
    return;
  }

  TransferRequest request;
  request.url = url->absoluteString();
  request.method = method;
  request.trustAllHosts = trustAllHosts;
  HeaderFields fields;
  // With a cookie given by the page, cookie handling is turned off for this request. These fields
  // are set before requestHeaders runs, so a header from the page is set after them.
  if (const auto cookie = params.find("__cookie"); cookie != params.end() && cookie->is_string()) {
    fields.set("Cookie", {cookie->get<std::string>()});
    request.cookies = CookieHandling::Off;
  }
  if (multipart) {
    fields.set("Content-Type", {fmt::format("multipart/form-data; boundary={}", kBoundary)});
  }
  auto headers = requestHeaders(pageHeaders, std::move(fields));
  if (!headers) {
    sendError(command, MVLCommandStatus::Error,
              createFileTransferError(FileTransferErrorCode::TransferConnectionError, source,
                                      server, 0, "Invalid request header field"));
    return;
  }
  request.headers = std::move(*headers);
  if (multipart) {
    // Built once the request can no longer be refused here, and while body is still ours: the
    // frame needs the file length, and the body is moved into the request just below.
    auto [head, tail] = multipartFrame(params, fileKey, fileName, mimeType, body->fileLength());
    body->setHead(std::move(head));
    body->setTail(std::move(tail));
  }
  request.body = std::move(body);

  auto transfer = std::make_shared<MVLFileTransferDelegate>(
      *this, TransferDirection::Upload, command.callbackIdText(), objectId, source, server);
  startTransfer(std::move(transfer), std::move(request));
}

void MVLFileTransfer::download(const MVLInvokedUrlCommand& command) {
  const auto source = textArgument(command, 0).value_or("");
  auto targetText = textArgument(command, 1).value_or("");
  const bool trustAllHosts = booleanArgument(command, 2, false);
  const auto objectId = textArgument(command, 3).value_or("");
  const Json pageHeaders = command.argumentAtIndex(4, Json::object(), ArgumentType::Dictionary);
  // Restricted to disk paths, because collapsing would break the "//" after the scheme of a URL.
  if (targetText.starts_with('/')) {
    targetText = collapseDoubleSlashes(std::move(targetText));
  }

  const auto url = Url::parse(source);
  if (!url) {
    logf("File Transfer Error: Invalid server URL {}", source);
    sendError(command, MVLCommandStatus::Error,
              createFileTransferError(FileTransferErrorCode::TransferUrlError, source, targetText));
    return;
  }
  // Bytes go only to a file of a registered file system that takes changes: never to any other
  // disk path, nor into the application package.
  auto target = targetForDownload(targetText);
  // From here on, errors and the delegate name the target by the file system's URL when it has
  // one; otherwise the page's text is kept.
  if (target && target->url) {
    targetText = *target->url;
  }
  if (!target) {
    logf("File Transfer Error: {}", "Could not create target file");
    // This refusal carries the status IOError, unlike the others in this method, which use Error.
    // Scripts can see the difference.
    sendError(command, MVLCommandStatus::IOError,
              createFileTransferError(FileTransferErrorCode::TransferFileError, source, targetText,
                                      0, "Could not create target file"));
    return;
  }

  TransferRequest request;
  request.trustAllHosts = trustAllHosts;
  if (isHttp(*url)) {
    request.url = url->absoluteString();
  } else if (url->scheme() == "file" || url->scheme() == MVLFileSystems::kScheme) {
    // A local source is also fetched by URL, but it must first be found in a registered file
    // system. The URL is rebuilt from the path that lookup returned, so the page's own text is not
    // what gets opened.
    const auto path = localPathForSource(source);
    if (!path) {
      logf("Error opening file {}: not inside a file system", source);
      sendError(
          command, MVLCommandStatus::Error,
          createFileTransferError(FileTransferErrorCode::TransferFileError, source, targetText));
      return;
    }
    request.url = Url::fileURL(*path).absoluteString();
  } else {
    logf("File Transfer Error: unsupported URL {}", source);
    sendError(command, MVLCommandStatus::Error,
              createFileTransferError(FileTransferErrorCode::TransferConnectionError, source,
                                      targetText, 0, std::nullopt));
    return;
  }
  // Runs for local sources as well, so an invalid header refuses a copy from disk too.
  auto headers = requestHeaders(pageHeaders, {});
  if (!headers) {
    sendError(command, MVLCommandStatus::Error,
              createFileTransferError(FileTransferErrorCode::TransferConnectionError, source,
                                      targetText, 0, "Invalid request header field"));
    return;
  }
  request.headers = std::move(*headers);

  auto transfer = std::make_shared<MVLFileTransferDelegate>(
      *this, TransferDirection::Download, command.callbackIdText(), objectId, source, targetText);
  // The target has to be in place before startTransfer, since the worker may begin as soon as the
  // work is posted.
  transfer->setTargetFile(std::move(*target));
  startTransfer(std::move(transfer), std::move(request));
}

void MVLFileTransfer::abort(const MVLInvokedUrlCommand& command) {
  const auto objectId = textArgument(command, 0).value_or("");
  const std::lock_guard lock(_activeTransfersLock);
  const auto found = _activeTransfers.find(objectId);
  if (found == _activeTransfers.end()) {
    // An unknown id, or one whose transfer has already left the table, is ignored without an
    // answer to the page.
    return;
  }
  const auto transfer = found->second;
  // The abort error is sent when cancelTransfer returns true; on false nothing is sent from here.
  // The answer goes to the callback of the transfer, not to that of the abort command.
  if (transfer->cancelTransfer()) {
    sendPluginResult(
        MVLPluginResult(MVLCommandStatus::Error,
                        createFileTransferError(FileTransferErrorCode::TransferAborted,
                                                transfer->source(), transfer->target())),
        transfer->callbackId());
  }
}

}  // namespace mavrel
