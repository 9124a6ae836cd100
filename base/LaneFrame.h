#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/FileDescriptor.h"

namespace mavrel::lane {

/// What a frame of the lane between the host and its page's web process carries.
enum class Kind : std::uint8_t {
  /// Page to host: a batch of commands, JSON text as the message path carries it.
  Batch = 1,
  /// Host to page: a script to evaluate in the page, answered by `Answer` of the same id.
  Evaluate = 2,
  /// Page to host: the text of an evaluation's result.
  Answer = 3,
  /// Page to host: the evaluation of that id was not run (no page of the app's origin).
  NotEvaluated = 4,
  /// Page to host: the top document of the app's origin, whose address the frame carries, now
  /// has the lane (`Up`), or the top document no longer has it (`Down`).
  Up = 5,
  Down = 6,
  /// Host to page: as `Evaluate`, with bytes the script reads as the ArrayBuffer
  /// `__mavrelLaneBytes`: the payload is the script's length (8 bytes), the script, the bytes.
  EvaluateWithBytes = 7,
  /// Host to page: scripts to evaluate in order (`packTexts`), ids from the frame's on; answered
  /// by one `Answers` frame of the same id, or by `NotEvaluated` of that id for all of them.
  EvaluateMany = 8,
  /// Page to host: the texts of the results of an `EvaluateMany` (`packTexts`).
  Answers = 9,
  /// Page to host: a batch whose binary arguments travel beside it (`packTexts` of the batch,
  /// the number of its first buffer (8 bytes), the buffers).
  BatchWithBytes = 10,
};

/// One datagram holds a header and at most this much payload; a larger one travels in a sealed
/// memfd passed beside the header.
constexpr std::size_t kMaxInlinePayload = 48 * 1024;
/// No frame carries more: the page library's largest batch with room to spare.
constexpr std::size_t kMaxPayload = 256 * 1024 * 1024;

/// A payload that came in a sealed memfd, read where it lies: no copy is made of it.
class SharedPayload {
  struct Key {};

 public:
  /// The memfd mapped read-only, or none when it cannot be.
  static std::shared_ptr<const SharedPayload> map(int memory, std::size_t size);
  SharedPayload(Key, void* data, std::size_t size) : _data(data), _size(size) {}
  ~SharedPayload();
  SharedPayload(const SharedPayload&) = delete;
  SharedPayload& operator=(const SharedPayload&) = delete;

  std::string_view bytes() const { return {static_cast<const char*>(_data), _size}; }

 private:
  void* _data;
  std::size_t _size;
};

struct Frame {
  Kind kind = Kind::Batch;
  std::uint64_t id = 0;
  /// The payload of a frame that carried it inline; `shared` holds a larger one.
  std::string payload;
  std::shared_ptr<const SharedPayload> shared = {};

  std::string_view bytes() const { return shared ? shared->bytes() : std::string_view(payload); }
  /// The payload as a string of its own, moved out where it can be.
  std::string takeBytes() { return shared ? std::string(shared->bytes()) : std::move(payload); }
};

/// A frame read, the end of the lane (neither frame nor fault), or a fault that must close it.
struct ReadOutcome {
  std::optional<Frame> frame;
  std::string fault;
};

/// A connected pair of sockets for one lane, both ends close-on-exec.
std::optional<std::pair<FileDescriptor, FileDescriptor>> makeLanePair();

/// Writes a frame, blocking until the socket takes it; false when the lane is gone or the
/// payload is over `kMaxPayload`.
bool sendFrame(int socket, Kind kind, std::uint64_t id, std::string_view payload);
/// The same, with a payload of parts one after the other, written without joining them first.
bool sendFrame(int socket, Kind kind, std::uint64_t id, std::span<const std::string_view> parts);
bool sendFrame(int socket, Kind kind, std::uint64_t id,
               std::initializer_list<std::string_view> parts);

/// Writes one datagram as it is, with the descriptor `fd` beside it unless it is -1: the frame's
/// envelope, and what a peer that keeps no rule could send.
bool sendDatagram(int socket, std::string_view bytes, int fd = -1);

/// Reads the next frame, blocking; every length is checked against what arrived.
ReadOutcome readFrame(int socket);

/// Texts one after the other, each after its length (8 bytes).
std::string packTexts(const std::vector<std::string>& texts);
/// The texts of `packTexts`, or none when `packed` is not such a list.
std::optional<std::vector<std::string_view>> unpackTexts(std::string_view packed);

/// Whether a frame is waiting to be read, without blocking.
bool frameWaiting(int socket);

}  // namespace mavrel::lane
