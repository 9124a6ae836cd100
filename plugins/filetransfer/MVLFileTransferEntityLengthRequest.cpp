/*
 * Asks for the length of a download whose own response named none. `start` sends a HEAD request
 * with the download's address, headers and settings on the same queue, and `onHeader` passes the
 * length to the transfer as soon as the final header block is complete.
 */
#include "plugins/filetransfer/MVLFileTransferEntityLengthRequest.h"

#include <string_view>

#include "plugins/filetransfer/MVLFileTransferDelegate.h"
#include "plugins/filetransfer/TransferQueue.h"

namespace mavrel {

std::shared_ptr<MVLFileTransferEntityLengthRequest> MVLFileTransferEntityLengthRequest::start(
    const TransferRequest& original, std::weak_ptr<MVLFileTransferDelegate> delegate,
    TransferQueue& queue) {
  std::shared_ptr<MVLFileTransferEntityLengthRequest> request(
      new MVLFileTransferEntityLengthRequest(std::move(delegate), queue));
  request->_request.url = original.url;
  request->_request.method = "HEAD";
  request->_request.headers = original.headers;
  // Asks for the body uncompressed, since the length of a compressed one would not match the size
  // of the plain content.
  request->_request.headers.set("Accept-Encoding", {"identity"});
  request->_request.trustAllHosts = original.trustAllHosts;
  request->_request.cookies = original.cookies;
  request->_request.timeout = original.timeout;
  request->_connection = makeConnection(request->_request, queue.share(), request->_headerList);
  CURL* connection = request->_connection.get();
  curl_easy_setopt(connection, CURLOPT_HEADERFUNCTION,
                   &MVLFileTransferEntityLengthRequest::onHeader);
  curl_easy_setopt(connection, CURLOPT_HEADERDATA, request.get());
  // The queue holds the request until its connection ends, the transfer holds it for its own life.
  request->_connectionId = queue.start(connection, [request](CURLcode) {});
  return request;
}

void MVLFileTransferEntityLengthRequest::stop() {
  _queue.stop(_connectionId);
}

std::size_t MVLFileTransferEntityLengthRequest::onHeader(char* data, std::size_t size,
                                                         std::size_t count, void* self) {
  auto& request = *static_cast<MVLFileTransferEntityLengthRequest*>(self);
  const std::string_view line(data, size * count);
  // Only the first final answer counts, so the transfer is told a length at most once.
  if (request._answered || !request._headers.feed(line)) {
    return size * count;
  }
  long code = 0;
  curl_easy_getinfo(request._connection.get(), CURLINFO_RESPONSE_CODE, &code);
  if (request._headers.isInterim(code)) {
    return size * count;
  }
  request._answered = true;
  // Passed on as -1 when this answer has no length either.
  curl_off_t length = -1;
  curl_easy_getinfo(request._connection.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // The transfer owns this request, so a strong pointer back would keep both alive; a transfer
  // already gone is skipped.
  if (const auto delegate = request._delegate.lock()) {
    delegate->updateBytesExpected(length);
  }
  return size * count;
}

}  // namespace mavrel
