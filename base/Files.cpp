/*
 * Writes whole buffers to descriptors, replaces files through a temporary neighbour, picks
 * numbered file names and reads files back. Replacing a file runs through writeAll and then a
 * rename, so the target's name is touched only once all bytes are written. Both name searches
 * build their candidates with the same helper and count up from 1, but only one of them creates
 * the file it finds.
 */
#include "base/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/FileDescriptor.h"

namespace mavrel {
namespace fs = std::filesystem;
namespace {

constexpr int kMostNumberedNames = 99999;

// The number is padded to three digits and never cut: 7 gives "007", 1000 gives "1000".
fs::path numberedName(const fs::path& folder, std::string_view prefix, int number,
                      std::string_view extension) {
  return folder / fmt::format("{}{:03d}.{}", prefix, number, extension);
}

}  // namespace

int writeAll(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const auto wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    // A write of zero bytes sets no errno and would repeat forever, so it is reported as EIO.
    if (wrote <= 0) {
      return wrote < 0 ? errno : EIO;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return 0;
}

int writeAllAt(int fd, std::span<const std::byte> bytes, off_t offset) {
  while (!bytes.empty()) {
    const auto wrote = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return wrote < 0 ? errno : EIO;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    // pwrite does not move the descriptor's position, so the offset must advance together with the
    // span.
    offset += static_cast<off_t>(wrote);
  }
  return 0;
}

std::optional<FileWriteFailure> writeFileAtomically(const fs::path& file,
                                                    std::span<const std::byte> bytes) {
  auto partial = file;
  partial += ".partial";
  std::error_code failure;
  {
    // The inner scope closes the descriptor before the rename.
    const FileDescriptor out(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    const int error = out ? writeAll(out.get(), bytes) : errno;
    if (error != 0) {
      fs::remove(partial, failure);
      return FileWriteFailure{FileWriteFailure::Step::Write, {error, std::generic_category()}};
    }
  }
  fs::rename(partial, file, failure);
  if (failure) {
    // A second error code keeps the rename's failure from being overwritten by the cleanup.
    std::error_code ignored;
    fs::remove(partial, ignored);
    return FileWriteFailure{FileWriteFailure::Step::Rename, failure};
  }
  return std::nullopt;
}

bool writeWholeFile(const fs::path& file, std::string_view text) {
  return !writeFileAtomically(file, std::as_bytes(std::span(text)));
}

fs::path firstFreeName(const fs::path& folder, std::string_view prefix,
                       std::string_view extension) {
  for (int number = 1;; ++number) {
    auto candidate = numberedName(folder, prefix, number, extension);
    std::error_code error;
    if (!fs::exists(candidate, error)) {
      return candidate;
    }
  }
}

std::optional<fs::path> claimFreeName(const fs::path& folder, std::string_view prefix,
                                      std::string_view extension, std::string& error) {
  std::error_code failure;
  // A failure here is not tested, because the open below then fails and its errno gives the
  // reason.
  fs::create_directories(folder, failure);
  for (int number = 1; number <= kMostNumberedNames; ++number) {
    auto candidate = numberedName(folder, prefix, number, extension);
    const FileDescriptor claimed(
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (claimed) {
      return candidate;
    }
    // Only a taken name is worth another number; another error, such as a missing permission, ends
    // the search at once.
    if (errno != EEXIST) {
      error = std::error_code(errno, std::generic_category()).message();
      return std::nullopt;
    }
  }
  error = "no free file name";
  return std::nullopt;
}

std::optional<std::string> readRegularFile(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) {
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // An empty file gives an empty string, not none: inserting nothing sets the fail bit on `text`,
  // while `in` is what is tested.
  return in ? std::optional(text.str()) : std::nullopt;
}

}  // namespace mavrel
