#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Files.h"

namespace mavrel {

class MVLCommandDelegate;

/// Whether `path` stays below `root` once both are made absolute, with links and ".." resolved.
bool liesInside(const std::filesystem::path& path, const std::filesystem::path& root);

/// Whether the page may read the file at `path`, a full path it gave: one inside the
/// application's folders, its package, or a file system of the file plugin. None without a host.
bool isApplicationPath(const std::filesystem::path& path, MVLCommandDelegate* delegate);

/// Writes `bytes` under the first free name "<folder>/<prefix>NNN.<extension>" (base/Files.h):
/// the file appears whole or not at all.
std::optional<std::filesystem::path> writeUnderFreeName(const std::filesystem::path& folder,
                                                        std::string_view prefix,
                                                        std::string_view extension,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::string& error);

/// A recording's file while it is made: an empty file of a hidden name beside its target
/// (".NAME.mvl-XXXXXX", which the next start removes when a killed run leaves it), so that the
/// target keeps its earlier bytes until a recording is complete.
class PendingFile {
  struct Claimed {};

 public:
  /// None, with why, when no file can be made beside `target`.
  static std::unique_ptr<PendingFile> beside(const std::filesystem::path& target,
                                             std::string& error);
  PendingFile(Claimed, std::filesystem::path path, std::filesystem::path target);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const std::filesystem::path& path() const { return _path; }
  /// Once: a complete file takes the target's name (false, logged, when it cannot), any other
  /// goes.
  bool settle(bool complete);

 private:
  std::filesystem::path _path;
  std::filesystem::path _target;
};

}  // namespace mavrel
