#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/FileDescriptor.h"
#include "base/LaneFrame.h"

namespace mavrel {

/// The host's end of a page's fast lane, on the main thread: the main loop watches the socket and
/// hands the page's frames on in arrival order (a frame's large payload is mapped, never copied,
/// so reading holds the loop no longer than handling does); frames to the page are written from
/// the main thread too. A fault in what the page's side sent closes the lane.
class PageLane {
 public:
  struct Handlers {
    std::function<void(lane::Frame frame)> onFrame;
    /// The lane ended: `fault` says why when the page's side broke it, empty when it went away.
    std::function<void(std::string fault)> onClosed;
  };

  PageLane(FileDescriptor socket, Handlers handlers);
  ~PageLane();
  PageLane(const PageLane&) = delete;
  PageLane& operator=(const PageLane&) = delete;

  [[nodiscard]] bool send(lane::Kind kind, std::uint64_t id, std::string_view payload);
  [[nodiscard]] bool send(lane::Kind kind, std::uint64_t id,
                          std::initializer_list<std::string_view> parts);

 private:
  /// Reads what is waiting; false once the lane ended.
  bool readFrames(int fd);

  FileDescriptor _socket;
  // Held while a handler runs, which may destroy this lane.
  std::shared_ptr<Handlers> _handlers;
  std::shared_ptr<const bool> _alive = std::make_shared<const bool>(true);
  unsigned _watch = 0;
};

}  // namespace mavrel
