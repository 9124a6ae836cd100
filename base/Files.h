#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace mavrel {

/// Writes every byte at the descriptor's position, going on after short writes and interrupted
/// calls; 0, or the errno of the failure.
int writeAll(int fd, std::span<const std::byte> bytes);
/// The same at `offset`, leaving the descriptor's position where it was.
int writeAllAt(int fd, std::span<const std::byte> bytes, off_t offset);

/// Why a file could not be replaced: its bytes could not be written, or could not take its name.
struct FileWriteFailure {
  enum class Step { Write, Rename };
  Step step;
  std::error_code error;
};

/// Writes the bytes beside `file` (as "<file>.partial") and renames them over it, so a reader
/// finds the old content or the new, never a part of it; on failure nothing is left beside it. A
/// new file gets mode 0666 less the umask.
std::optional<FileWriteFailure> writeFileAtomically(const std::filesystem::path& file,
                                                    std::span<const std::byte> bytes);

/// The same for text; whether it was written.
[[nodiscard]] bool writeWholeFile(const std::filesystem::path& file, std::string_view text);

/// The first name "<prefix>NNN.<extension>" (001, 002, ...) in `folder` that no file has yet.
std::filesystem::path firstFreeName(const std::filesystem::path& folder, std::string_view prefix,
                                    std::string_view extension);

/// The same name, claimed: created empty (mode 0644 less the umask) with O_EXCL, so that of two
/// writers racing for it only one gets it. The folder is made when missing. None, with why, when
/// no name can be claimed.
std::optional<std::filesystem::path> claimFreeName(const std::filesystem::path& folder,
                                                   std::string_view prefix,
                                                   std::string_view extension, std::string& error);

/// The whole content of a regular file; none when it is no regular file or cannot be read.
std::optional<std::string> readRegularFile(const std::filesystem::path& file);

}  // namespace mavrel
