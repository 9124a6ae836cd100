/*
 * Carries framed messages between two processes over a Unix socket that keeps message boundaries.
 * The sender puts a fixed header before each payload; a small payload follows it in the same
 * datagram, a larger one goes into a sealed memfd whose descriptor travels beside the header. The
 * reader takes one datagram, gathers its descriptors, checks the header against what arrived and
 * then copies the inline bytes or maps the memfd. A separate pair of functions packs several texts
 * into one payload and splits them again.
 */
#include "base/LaneFrame.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mavrel::lane {
namespace {

// Sent as raw memory in the machine's own byte order, which works because both ends of a Unix
// socket share one machine. The fields fill 4 + 1 + 1 + 2 + 8 = 16 bytes without padding, so no
// uninitialised bytes are sent.
struct Header {
  std::uint32_t size;
  std::uint8_t kind;
  std::uint8_t flags;
  std::uint16_t reserved;
  std::uint64_t id;
};
static_assert(sizeof(Header) == 16);

constexpr std::uint8_t kInMemfd = 1;
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Relies on the kinds being numbered without gaps from Batch to BatchWithBytes; a kind added after
// the last must move the upper bound, or readFrame rejects it.
bool isKind(std::uint8_t kind) {
  return kind >= static_cast<std::uint8_t>(Kind::Batch) &&
         kind <= static_cast<std::uint8_t>(Kind::BatchWithBytes);
}

// MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would by default end
// the process. A sequenced-packet socket takes a message whole, so there is no partial send to
// continue.
bool sendMessage(int socket, msghdr& message) {
  for (;;) {
    if (::sendmsg(socket, &message, MSG_NOSIGNAL) >= 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

// A sealed copy the reader can trust not to change or shrink under it.
FileDescriptor sealedCopy(std::span<const std::string_view> parts) {
  FileDescriptor memory(::memfd_create("mavrel-lane", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory) {
    return {};
  }
  for (const auto part : parts) {
    std::size_t written = 0;
    while (written < part.size()) {
      const ssize_t n = ::write(memory.get(), part.data() + written, part.size() - written);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return {};
      }
      written += static_cast<std::size_t>(n);
    }
  }
  // The seals can only be added after the parts are written, since F_SEAL_WRITE blocks further
  // writes. F_SEAL_SEAL then fixes the set of seals itself.
  if (::fcntl(memory.get(), F_ADD_SEALS, kSeals | F_SEAL_SEAL) != 0) {
    return {};
  }
  return memory;
}

ReadOutcome fault(std::string reason) {
  return {std::nullopt, std::move(reason)};
}

ReadOutcome readSealed(const Header& header, const FileDescriptor& memory) {
  struct stat facts {};
  if (::fstat(memory.get(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
      static_cast<std::uint64_t>(facts.st_size) != header.size) {
    return fault("a shared payload's size is not the size its frame gives");
  }
  const int seals = ::fcntl(memory.get(), F_GET_SEALS);
  // The sign must be tested first: the -1 of a file that supports no seals has every bit set and
  // would pass the mask test.
  if (seals < 0 || (seals & kSeals) != kSeals) {
    return fault("a shared payload is not sealed");
  }
  // Sealed against writing, growing and shrinking: what is mapped stays what was checked.
  auto shared = SharedPayload::map(memory.get(), header.size);
  if (!shared) {
    return fault("a shared payload could not be read");
  }
  return {Frame{static_cast<Kind>(header.kind), header.id, {}, std::move(shared)}, {}};
}

}  // namespace

std::shared_ptr<const SharedPayload> SharedPayload::map(int memory, std::size_t size) {
  // mmap refuses a length of zero, so an empty payload gets an object without a mapping, which the
  // destructor then leaves alone.
  if (size == 0) {
    return std::make_shared<const SharedPayload>(Key{}, nullptr, 0);
  }
  // Populated at once: one call instead of a fault per page.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, memory, 0);
  if (data == MAP_FAILED) {
    return nullptr;
  }
  // The mapping stays valid after the memfd's descriptor is closed, so the payload can outlive the
  // readFrame call that received it.
  return std::make_shared<const SharedPayload>(Key{}, data, size);
}

SharedPayload::~SharedPayload() {
  if (_data) {
    ::munmap(_data, _size);
  }
}

std::optional<std::pair<FileDescriptor, FileDescriptor>> makeLanePair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::nullopt;
  }
  return std::pair{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

bool sendFrame(int socket, Kind kind, std::uint64_t id, std::string_view payload) {
  return sendFrame(socket, kind, id, {payload});
}

bool sendFrame(int socket, Kind kind, std::uint64_t id,
               std::initializer_list<std::string_view> parts) {
  return sendFrame(socket, kind, id, std::span(parts.begin(), parts.size()));
}

bool sendFrame(int socket, Kind kind, std::uint64_t id, std::span<const std::string_view> parts) {
  std::size_t size = 0;
  for (const auto part : parts) {
    size += part.size();
  }
  // This limit also keeps the size within the header's 32-bit field.
  if (size > kMaxPayload) {
    return false;
  }
  // 49152 bytes still go inline; 49153 go into a memfd.
  const bool shared = size > kMaxInlinePayload;
  Header header{static_cast<std::uint32_t>(size), static_cast<std::uint8_t>(kind),
                shared ? kInMemfd : std::uint8_t{0}, 0, id};
  const std::string_view headerBytes(reinterpret_cast<const char*>(&header), sizeof header);
  if (shared) {
    const FileDescriptor memory = sealedCopy(parts);
    // The message holds its own reference to the memfd once sent, so the local descriptor may
    // close on return.
    return memory && sendDatagram(socket, headerBytes, memory.get());
  }
  // Header and parts are gathered by the kernel into one datagram, so they need no joined copy.
  // The const_cast is only for iovec's type; sendmsg does not write to them.
  std::vector<iovec> pieces{{const_cast<char*>(headerBytes.data()), headerBytes.size()}};
  for (const auto part : parts) {
    if (!part.empty()) {
      pieces.push_back({const_cast<char*>(part.data()), part.size()});
    }
  }
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = pieces.size();
  return sendMessage(socket, message);
}

bool sendDatagram(int socket, std::string_view bytes, int fd) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  }
  return sendMessage(socket, message);
}

ReadOutcome readFrame(int socket) {
  // One byte more than the largest inline frame, 16 + 49152 + 1, so a frame one byte too long
  // arrives whole and fails the size test below, and a longer one sets MSG_TRUNC.
  thread_local std::vector<char> buffer(sizeof(Header) + kMaxInlinePayload + 1);
  // Room for several descriptors although a frame may carry one, so that extra ones are received,
  // closed and reported as a fault.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = 0;
  do {
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // A reset by the peer counts as the end of the lane, not as a fault.
    return errno == ECONNRESET ? ReadOutcome{} : fault(std::strerror(errno));
  }
  // Every descriptor that came closes with this frame, whatever it turns out to be.
  std::vector<FileDescriptor> received;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      received.emplace_back(fd);
    }
  }
  if (n == 0) {
    return {};
  }
  if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
    return fault("a frame is longer than a frame may be");
  }
  Header header{};
  if (static_cast<std::size_t>(n) < sizeof header) {
    return fault("a frame is shorter than its header");
  }
  std::memcpy(&header, buffer.data(), sizeof header);
  if (!isKind(header.kind) || header.reserved != 0 || (header.flags & ~kInMemfd) != 0) {
    return fault("a frame's header is not one of the lane's");
  }
  if (header.size > kMaxPayload) {
    return fault("a frame gives a size over the lane's limit");
  }
  // Cannot wrap, since a datagram shorter than the header was turned away above.
  const std::size_t inline_ = static_cast<std::size_t>(n) - sizeof header;
  if (header.flags & kInMemfd) {
    if (inline_ != 0 || received.size() != 1) {
      return fault("a shared frame does not carry exactly one payload");
    }
    return readSealed(header, received.front());
  }
  if (!received.empty()) {
    return fault("a frame carries a file descriptor it has no use for");
  }
  if (inline_ > kMaxInlinePayload || inline_ != header.size) {
    return fault("a frame's size is not the size of what arrived");
  }
  return {Frame{static_cast<Kind>(header.kind), header.id,
                std::string(buffer.data() + sizeof header, inline_)},
          {}};
}

// The texts "ab" and "" pack into 8 + 2 + 8 + 0 = 18 bytes.
std::string packTexts(const std::vector<std::string>& texts) {
  std::size_t size = 0;
  for (const auto& text : texts) {
    size += sizeof(std::uint64_t) + text.size();
  }
  std::string packed;
  packed.reserve(size);
  for (const auto& text : texts) {
    const std::uint64_t length = text.size();
    packed.append(reinterpret_cast<const char*>(&length), sizeof length);
    packed += text;
  }
  return packed;
}

// The views point into `packed`, whose storage must outlive them. Empty input gives an empty list,
// not none.
std::optional<std::vector<std::string_view>> unpackTexts(std::string_view packed) {
  std::vector<std::string_view> texts;
  while (!packed.empty()) {
    std::uint64_t length = 0;
    if (packed.size() < sizeof length) {
      return std::nullopt;
    }
    std::memcpy(&length, packed.data(), sizeof length);
    packed.remove_prefix(sizeof length);
    // Compared with what remains after the prefix, so a huge length is refused without an addition
    // that could overflow.
    if (length > packed.size()) {
      return std::nullopt;
    }
    texts.push_back(packed.substr(0, length));
    packed.remove_prefix(length);
  }
  return texts;
}

bool frameWaiting(int socket) {
  pollfd watched{socket, POLLIN, 0};
  // On Linux a closed peer also makes the socket readable, so true may mean that readFrame will
  // report the lane's end.
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN);
}

}  // namespace mavrel::lane
