#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mavrel {

/// The application's own folders.
struct AppDirectories {
  std::filesystem::path documents;
  std::filesystem::path library;
  std::filesystem::path caches;
  std::filesystem::path temporary;
  /// Where the user defaults file lives.
  std::filesystem::path preferences;

  /// The XDG base folders the per-application folders are made under.
  struct BaseFolders {
    std::filesystem::path data;
    std::filesystem::path cache;
    std::filesystem::path config;
    /// None when the session has no runtime folder.
    std::optional<std::filesystem::path> runtime;
  };

  /// Per-application folders under the XDG data, cache, config and runtime directories of this
  /// session, named after the identifier; without one, the folders every such application
  /// shares. A given identifier that is not a reverse-domain name (an empty one too) is a
  /// `FatalError`.
  static AppDirectories forApplication(const std::optional<std::string>& identifier);
  static AppDirectories forApplication(const std::optional<std::string>& identifier,
                                       const BaseFolders& base);
  /// Every folder under one root: Documents, Library (with Caches and Preferences) and tmp.
  static AppDirectories under(const std::filesystem::path& root);
  /// The folders of a run: under `dataFolder` when the run names one (`--data`), else those of
  /// `forApplication`. The identifier is checked either way.
  static AppDirectories forRun(const std::optional<std::string>& identifier,
                               const std::optional<std::filesystem::path>& dataFolder);

  /// Makes every folder that is missing, as a phone's are there before the application runs, and
  /// claims them for this run, clearing what a killed run left unfinished (`LeftoverFiles.h`);
  /// false, with `failure` set, when one cannot be made.
  bool create(std::string* failure = nullptr) const;
};

/// Whether text is a bundle identifier that is safe as a folder name: dot-separated parts of ASCII
/// letters, digits and hyphens ("org.example.my-app").
bool isReverseDomainName(std::string_view identifier);

}  // namespace mavrel
