#pragma once

#include <filesystem>

namespace mavrel {

class MVLCommandDelegate;
class MVLFile;

/// Whether `path` stays below `root` once both are made absolute, with links and ".." resolved.
bool liesInside(const std::filesystem::path& path, const std::filesystem::path& root);

/// Whether the page may read the file at `path`, a full path it gave: one inside the
/// application's folders, its package, or a file system of the file plugin.
bool isApplicationPath(const std::filesystem::path& path, const MVLCommandDelegate* delegate,
                       const MVLFile* file);

/// The first "<folder>/<prefix>_NNN.<extension>" that does not exist yet, counting from 1.
std::filesystem::path firstFreeName(const std::filesystem::path& folder, std::string_view prefix,
                                    std::string_view extension);

}  // namespace mavrel
