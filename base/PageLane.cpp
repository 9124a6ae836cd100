#include "base/PageLane.h"

#include <glib-unix.h>

#include "base/RunLoop.h"

namespace mavrel {
namespace {

// Frames read in one wake at most, so that other sources of the main loop still run.
constexpr int kFramesPerWake = 64;

}  // namespace

PageLane::PageLane(FileDescriptor socket, Handlers handlers)
    : _socket(std::move(socket)), _handlers(std::make_shared<Handlers>(std::move(handlers))) {
  _watch = g_unix_fd_add(
      _socket.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](int fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<PageLane*>(data);
        gboolean keep = G_SOURCE_CONTINUE;
        RunLoop::main().shieldFatalError([self, fd, &keep] { keep = self->readFrames(fd); });
        return keep;
      },
      this);
}

PageLane::~PageLane() {
  if (_watch) {
    g_source_remove(_watch);
  }
}

bool PageLane::readFrames(int fd) {
  // A handler may end the lane, and this object with it: the handlers are held while they run.
  const std::weak_ptr<const bool> alive = _alive;
  const auto handlers = _handlers;
  for (int i = 0; i < kFramesPerWake && (i == 0 || lane::frameWaiting(fd)); ++i) {
    auto outcome = lane::readFrame(fd);
    if (!outcome.frame) {
      _watch = 0;
      handlers->onClosed(std::move(outcome.fault));
      return false;
    }
    handlers->onFrame(std::move(*outcome.frame));
    if (alive.expired()) {
      return false;
    }
  }
  return true;
}

bool PageLane::send(lane::Kind kind, std::uint64_t id, std::string_view payload) {
  return lane::sendFrame(_socket.get(), kind, id, payload);
}

bool PageLane::send(lane::Kind kind, std::uint64_t id,
                    std::initializer_list<std::string_view> parts) {
  return lane::sendFrame(_socket.get(), kind, id, parts);
}

}  // namespace mavrel
