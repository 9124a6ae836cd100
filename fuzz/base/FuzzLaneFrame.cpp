// Whatever a web process writes into its lane, the host's reader gives a frame whose every length
// was checked against what arrived, or a fault; it never reads past what it was given. The input
// is a datagram and, when its first byte says so, a memfd beside it (sealed or not) holding the
// input's second half.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/LaneFrame.h"

namespace {

using mavrel::FileDescriptor;
namespace lane = mavrel::lane;

FileDescriptor memfdWith(std::string_view bytes, bool sealed) {
  FileDescriptor memory(::memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!bytes.empty() && ::write(memory.get(), bytes.data(), bytes.size()) < 0) {
    __builtin_trap();
  }
  if (sealed) {
    ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  }
  return memory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t how = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto ends = lane::makeLanePair();
  if (!ends) {
    __builtin_trap();
  }
  FileDescriptor memory;
  if (how & 1) {
    memory = memfdWith(rest.substr(rest.size() / 2), how & 2);
    rest = rest.substr(0, rest.size() / 2);
  }
  lane::sendDatagram(ends->first.get(), rest, memory.get());
  ends->first = FileDescriptor();
  auto outcome = lane::readFrame(ends->second.get());
  if (!outcome.frame) {
    return 0;
  }
  const std::string_view payload = outcome.frame->bytes();
  if (payload.size() > lane::kMaxPayload ||
      (!outcome.frame->shared && payload.size() > rest.size())) {
    __builtin_trap();
  }
  // Every byte of the payload is readable, and packed texts never reach past it.
  volatile char sum = 0;
  for (const char c : payload) {
    sum = static_cast<char>(sum + c);
  }
  if (const auto texts = lane::unpackTexts(payload)) {
    std::size_t total = 0;
    for (const auto text : *texts) {
      if (text.data() < payload.data() ||
          text.data() + text.size() > payload.data() + payload.size()) {
        __builtin_trap();
      }
      total += sizeof(std::uint64_t) + text.size();
    }
    if (total != payload.size()) {
      __builtin_trap();
    }
  }
  return 0;
}
