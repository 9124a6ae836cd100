#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

namespace mavrel {

/// An open file descriptor, closed with its owner.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }

 private:
  int _fd = -1;
};

/// Opens `relative` below `root` with the kernel resolving every component beneath the root in
/// one step, so no "..", no link and no swap of a folder for a link leads outside it. `flags` and
/// `mode` are those of open(2); errno tells why it failed: EXDEV when the path leads outside (an
/// absolute link among them), ENOSYS on a kernel without openat2.
FileDescriptor openBeneath(const std::filesystem::path& root, const std::string& relative,
                           int flags, mode_t mode = 0);

}  // namespace mavrel
