#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace mavrel
