#include "base/PageLane.h"

#include <sys/socket.h>

#include "base/RunLoop.h"

namespace mavrel {

PageLane::PageLane(FileDescriptor socket, Handlers handlers)
    : _socket(std::move(socket)), _handlers(std::make_shared<Handlers>(std::move(handlers))) {
  _reader = std::thread([fd = _socket.get(), weak = std::weak_ptr<Handlers>(_handlers)] {
    for (;;) {
      auto outcome = lane::readFrame(fd);
      if (!outcome.frame) {
        RunLoop::main().post([weak, fault = std::move(outcome.fault)]() mutable {
          if (const auto handlers = weak.lock()) {
            handlers->onClosed(std::move(fault));
          }
        });
        return;
      }
      RunLoop::main().post([weak, frame = std::move(*outcome.frame)]() mutable {
        if (const auto handlers = weak.lock()) {
          handlers->onFrame(std::move(frame));
        }
      });
    }
  });
}

PageLane::~PageLane() {
  _handlers.reset();
  // Wakes the reader, which then sees the end of the lane.
  ::shutdown(_socket.get(), SHUT_RDWR);
  _reader.join();
}

bool PageLane::send(lane::Kind kind, std::uint64_t id, std::string_view payload) {
  return lane::sendFrame(_socket.get(), kind, id, payload);
}

bool PageLane::send(lane::Kind kind, std::uint64_t id,
                    std::initializer_list<std::string_view> parts) {
  return lane::sendFrame(_socket.get(), kind, id, parts);
}

}  // namespace mavrel
