#pragma once

#include <cstdint>
#include <memory>

#include "plugins/filetransfer/TransferRequest.h"

namespace mavrel {

class MVLFileTransferDelegate;
class TransferQueue;

/// A HEAD request for a download whose response gave no length: its answer's length goes to the
/// transfer, if the transfer is still there.
class MVLFileTransferEntityLengthRequest
    : public std::enable_shared_from_this<MVLFileTransferEntityLengthRequest> {
 public:
  /// Sends `original` again as HEAD with "Accept-Encoding: identity", at once.
  static std::shared_ptr<MVLFileTransferEntityLengthRequest> start(
      const TransferRequest& original, std::weak_ptr<MVLFileTransferDelegate> delegate,
      TransferQueue& queue);
  void stop();

 private:
  MVLFileTransferEntityLengthRequest(std::weak_ptr<MVLFileTransferDelegate> delegate,
                                     TransferQueue& queue)
      : _delegate(std::move(delegate)), _queue(queue) {}
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);

  std::weak_ptr<MVLFileTransferDelegate> _delegate;
  TransferQueue& _queue;
  TransferRequest _request;
  CurlList _headerList;
  CurlHandle _connection;
  std::uint64_t _connectionId = 0;
  ResponseHeaderReader _headers;
  bool _answered = false;
};

}  // namespace mavrel
