#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/FileDescriptor.h"
#include "base/LaneFrame.h"

namespace mavrel {

/// The host's end of a page's fast lane. A reader thread of its own takes the page's frames and
/// hands each to the main thread in arrival order; frames to the page are written from the main
/// thread. A fault in what the page's side sent closes the lane.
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
  FileDescriptor _socket;
  // Shared with the posts of the reader thread, which may run after the lane is gone.
  std::shared_ptr<Handlers> _handlers;
  std::thread _reader;
};

}  // namespace mavrel
