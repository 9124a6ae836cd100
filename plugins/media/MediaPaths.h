#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mavrel {

class MVLCommandDelegate;

/// Whether `path` stays below `root` once both are made absolute, with links and ".." resolved.
bool liesInside(const std::filesystem::path& path, const std::filesystem::path& root);

/// Whether the page may read the file at `path`, a full path it gave: one inside the
/// application's folders, its package, or a file system of the file plugin. None without a host.
bool isApplicationPath(const std::filesystem::path& path, MVLCommandDelegate* delegate);

/// The first "<folder>/<prefix>_NNN.<extension>" that does not exist yet, counting from 1.
std::filesystem::path firstFreeName(const std::filesystem::path& folder, std::string_view prefix,
                                    std::string_view extension);

/// Claims the first free "<folder>/<prefix>_NNN.<extension>", counting from 1, by creating it
/// empty, so that two captures at once never share a name; none, with the reason, when the folder
/// takes no file.
std::optional<std::filesystem::path> claimFreeName(const std::filesystem::path& folder,
                                                   std::string_view prefix,
                                                   std::string_view extension, std::string& error);

/// Writes `bytes` under the first free name: the file appears whole or not at all.
std::optional<std::filesystem::path> writeUnderFreeName(const std::filesystem::path& folder,
                                                        std::string_view prefix,
                                                        std::string_view extension,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::string& error);

}  // namespace mavrel
