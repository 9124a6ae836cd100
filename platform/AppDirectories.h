#pragma once

#include <filesystem>
#include <string_view>

namespace mavrel {

/// The application's own folders. None is created until someone writes into it.
struct AppDirectories {
  std::filesystem::path documents;
  std::filesystem::path library;
  std::filesystem::path caches;
  std::filesystem::path temporary;
  /// Where the user defaults file lives.
  std::filesystem::path preferences;

  /// Per-application folders under the XDG data, cache, config and runtime directories.
  static AppDirectories forApplication(std::string_view identifier);
  /// Every folder under one root (tests).
  static AppDirectories under(const std::filesystem::path& root);
};

}  // namespace mavrel
