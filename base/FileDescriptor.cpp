/*
 * Closes descriptors along with their owner and opens paths confined below a root folder through
 * openat2, where each failure comes back as an empty descriptor.
 */
#include "base/FileDescriptor.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace mavrel {

FileDescriptor::~FileDescriptor() {
  if (_fd >= 0) {
    ::close(_fd);
  }
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (_fd >= 0) {
      ::close(_fd);
    }
    _fd = std::exchange(other._fd, -1);
  }
  return *this;
}

FileDescriptor openBeneath(const std::filesystem::path& root, const std::string& relative,
                           int flags, mode_t mode) {
  // O_PATH makes this only an anchor for the lookup, so the root folder needs no read permission.
  const FileDescriptor base(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) {
    return FileDescriptor();
  }
  open_how how{};
  how.flags = static_cast<unsigned>(flags) | O_CLOEXEC;
  // Unlike open, openat2 answers EINVAL to a mode given without a creating flag, so it is zeroed
  // here.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The kernel answers EAGAIN when a rename elsewhere raced the lookup.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, base.get(), relative.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) {
      return FileDescriptor(fd);
    }
  }
  return FileDescriptor();
}

}  // namespace mavrel
