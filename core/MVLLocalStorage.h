#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/MVLPlugin.h"

namespace mavrel {

/// One item of the web view's stored web data and the place of its copy.
class MVLBackupInfo {
 public:
  std::filesystem::path original;
  std::filesystem::path backup;
  std::string label;

  bool shouldBackup() const { return itemIsNewerThanItem(original, backup); }
  bool shouldRestore() const { return itemIsNewerThanItem(backup, original); }

  /// Whether A exists and, for two folders, holds a file newer than the same path in B;
  /// otherwise whether file A is newer than file B.
  static bool itemIsNewerThanItem(const std::filesystem::path& a, const std::filesystem::path& b);
  static bool fileIsNewerThanFile(const std::filesystem::path& a, const std::filesystem::path& b);
};

/// Web storage backup: with the "local" policy, WebKit keeps its web data among the caches (which
/// backups skip) and this plugin copies it to "Backups" under the Documents folder when the
/// application leaves the foreground, and back when a page starts loading and the copy is newer.
///
/// The three items of WebKitGTK, in the order and shape of the engine's list: its storage folder
/// "WebKit/storage" (local storage and IndexedDB of every origin, with the salt that names their
/// folders), and the WebSQL files "WebKit/databases/Databases.db" and "WebKit/databases/file__0"
/// that engines before 2.38 kept (WebSQL is gone since; the items only carry old data along).
/// On Linux a folder is excluded from backups by a CACHEDIR.TAG file in it.
class MVLLocalStorage final : public MVLPlugin {
 public:
  explicit MVLLocalStorage(WebView* webView);

  std::string_view className() const override { return "MVLLocalStorage"; }
  void pluginInitialize() override;
  void onAppTerminate() override;
  void onReset() override { restore(nullptr); }

  /// Copies what is newer to the backups; with a command, answers each item's outcome.
  void backup(const MVLInvokedUrlCommand* command);
  /// Copies what is newer back from the backups; with a command, answers each item's outcome.
  void restore(const MVLInvokedUrlCommand* command);
  void onResignActive();

  const std::vector<MVLBackupInfo>& backupInfo() const { return _backupInfo; }

  static std::vector<MVLBackupInfo> createBackupInfoWithTargetDir(
      const std::filesystem::path& targetDir, const std::filesystem::path& backupDir,
      bool targetDirNests, bool backupDirNests, bool rename);
  static std::vector<MVLBackupInfo> createBackupInfoWithCloudBackup(bool cloudBackup);
  /// Marks a folder as excluded from backups (or no longer); false and a log line on failure.
  static bool addSkipBackupAttributeToItemAtURL(const std::filesystem::path& path, bool skip);
  /// Replaces the destination by a copy of the source, keeping the destination as it was when
  /// the copy fails. The error's description, or none on success.
  [[nodiscard]] static std::optional<std::string> copyFrom(
      const std::filesystem::path& source, const std::filesystem::path& destination);

  /// Run by the host before it creates the web view.
  static void fixupDatabaseLocationsWithBackupType(std::string_view backupType);
  static void verifyAndFixDatabaseLocations();
  static void restoreLegacyDatabaseLocationsWithBackupType(std::string_view backupType);

 private:
  void copyItems(const MVLInvokedUrlCommand* command, bool toBackup);

  std::vector<MVLBackupInfo> _backupInfo;
  Observation _resignObservation;
};

}  // namespace mavrel
