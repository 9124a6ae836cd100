/*
 * Keeps copies of the web view's stored data and copies them back, item by item and only where the
 * item's own test says a copy is due. Both directions go through `copyFrom`, which builds the copy
 * under a hidden name beside the destination and swaps it in, while its callers hold one
 * process-wide lock. Backups run when the application resigns active, when it terminates or when
 * the page asks; restores run on the page's request or while old storage locations are being
 * cleared up.
 */
#include "core/MVLLocalStorage.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "base/FileDescriptor.h"
#include "base/Log.h"
#include "core/MVLPluginResult.h"
#include "host/Platform.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// Backup tools that follow the cache directory tag convention skip a folder holding a file of this
// name, which must begin with the signature line.
constexpr std::string_view kCacheDirectoryTag = "CACHEDIR.TAG";
constexpr std::string_view kCacheDirectoryTagText =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This folder is excluded from backups by Mavrel (web storage backup policy).\n";

struct StorageItem {
  std::string_view label;
  std::string_view original;
  std::string_view renamedBackup;
};

// Where WebKitGTK keeps a page's stored web data, relative to the folder of its network session.
constexpr StorageItem kStorageItems[] = {
    {"localStorage database", "WebKit/storage", "localstorage.appdata.db"},
    {"websql main database", "WebKit/databases/Databases.db", "websqlmain.appdata.db"},
    {"websql databases", "WebKit/databases/file__0", "websqldbs.appdata.db"},
};

std::optional<fs::file_time_type> modificationTime(const fs::path& path) {
  std::error_code error;
  const auto time = fs::last_write_time(path, error);
  if (error) {
    return std::nullopt;
  }
  return time;
}

// A fresh hidden name beside `path` for work in progress, of the kind a later start clears when
// a killed run leaves it behind (host/LeftoverFiles.h).
std::optional<fs::path> claimSibling(const fs::path& path, bool folder, std::error_code& error) {
  // `mkdtemp` and `mkostemp` overwrite the six X's in place. Staying in the same folder keeps the
  // later rename within one file system: /d/Databases.db gets a name such as
  // /d/.Databases.db.mvl-a1B2c3.
  std::string name =
      (path.parent_path() / ("." + path.filename().string() + ".mvl-XXXXXX")).string();
  // For a file the descriptor closes at once; the empty file it leaves keeps the name taken.
  const bool made = folder ? ::mkdtemp(name.data()) != nullptr
                           : FileDescriptor(::mkostemp(name.data(), O_CLOEXEC)).get() >= 0;
  if (!made) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  return fs::path(name);
}

// Puts `replacement` where `destination` is in one step, so a kill or a failure leaves the old
// item or the new one whole; the old one is then at `replacement`'s name. 0 or an errno.
int swapIn(const fs::path& replacement, const fs::path& destination) {
  std::error_code error;
  // A plain rename replaces a file or fills an empty place in one step, but cannot replace a
  // folder that has contents, so folders go on to the exchange.
  if (!fs::exists(fs::symlink_status(destination, error)) ||
      !fs::is_directory(destination, error)) {
    return ::rename(replacement.c_str(), destination.c_str()) == 0 ? 0 : errno;
  }
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) ==
      0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // A file system without exchange: set the old folder aside first; only between the two
  // renames is neither in place.
  const auto aside = claimSibling(destination, true, error);
  // `aside` is a new empty folder, which rename may replace with the old one.
  if (!aside || ::rename(destination.c_str(), aside->c_str()) != 0) {
    return aside ? errno : error.value();
  }
  if (::rename(replacement.c_str(), destination.c_str()) != 0) {
    // Saved first because the rename back may change errno.
    const int failure = errno;
    (void)::rename(aside->c_str(), destination.c_str());
    return failure;
  }
  fs::remove_all(*aside, error);
  return 0;
}

// Backups run on a worker while resets and termination restore or back up on the main thread;
// every copy of the stored web data holds this, so none sees another's half-copied folder.
std::mutex& copyLock() {
  static std::mutex lock;
  return lock;
}

void copyItem(const fs::path& source, const fs::path& destination, std::error_code& error) {
  // Overwriting is needed because the destination already exists, as the empty file `claimSibling`
  // made; a folder's contents go into the folder made there.
  fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
           error);
}

}  // namespace

// A missing `a` is never newer, while a missing `b` makes an existing `a` newer. Equal times give
// false, so an unchanged file causes no copy.
bool MVLBackupInfo::fileIsNewerThanFile(const fs::path& a, const fs::path& b) {
  const auto timeA = modificationTime(a);
  if (!timeA) {
    return false;
  }
  const auto timeB = modificationTime(b);
  return !timeB || *timeA > *timeB;
}

bool MVLBackupInfo::itemIsNewerThanItem(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (!fs::exists(a, error)) {
    return false;
  }
  if (fs::is_directory(a, error) && fs::is_directory(b, error)) {
    // One newer file is enough. Each file in `a` is compared with the one at the same relative
    // path in `b`, such as a/x/1.db with b/x/1.db, and a file that `b` lacks counts as newer.
    // Files that exist only in `b` are not looked at.
    for (fs::recursive_directory_iterator it(a, error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file(error) &&
          fileIsNewerThanFile(it->path(), b / fs::relative(it->path(), a, error))) {
        return true;
      }
    }
    return false;
  }
  return fileIsNewerThanFile(a, b);
}

MVLLocalStorage::MVLLocalStorage(WebView* webView) : MVLPlugin(webView) {
  // A non-null command means the page asked and gets an answer; the application's own backups pass
  // null.
  addAction("backup", [this](const MVLInvokedUrlCommand& command) { backup(&command); });
  addAction("restore", [this](const MVLInvokedUrlCommand& command) { restore(&command); });
}

void MVLLocalStorage::pluginInitialize() {
  _resignObservation = NotificationCenter::shared().addObserver(
      kAppWillResignActiveNotification, nullptr, [this](const Notification&) { onResignActive(); });
  const auto delegate = commandDelegate();
  const auto& settings = delegate ? delegate->settings() : Settings{};
  // The key is lower case because `MVLConfigParser` stores preference keys that way. The value
  // must be exactly "cloud"; anything else, or no setting, marks the backups folder as excluded
  // from backups.
  const auto type = settings.find("backupwebstorage");
  _backupInfo = createBackupInfoWithCloudBackup(type != settings.end() && type->second == "cloud");
}

// With `rename`, the first item pairs targetDir/WebKit/storage with
// backupDir/localstorage.appdata.db; without it, with backupDir/WebKit/storage, the layout the web
// data itself has.
std::vector<MVLBackupInfo> MVLLocalStorage::createBackupInfoWithTargetDir(const fs::path& targetDir,
                                                                          const fs::path& backupDir,
                                                                          bool targetDirNests,
                                                                          bool backupDirNests,
                                                                          bool rename) {
  // WebKitGTK's folders nest nothing further: its storage paths already start with "WebKit".
  (void)targetDirNests;
  (void)backupDirNests;
  std::vector<MVLBackupInfo> items;
  for (const auto& item : kStorageItems) {
    items.push_back({targetDir / item.original,
                     backupDir / (rename ? item.renamedBackup : item.original),
                     std::string(item.label)});
  }
  return items;
}

std::vector<MVLBackupInfo> MVLLocalStorage::createBackupInfoWithCloudBackup(bool cloudBackup) {
  const auto& directories = currentPlatform().directories();
  const fs::path backups = directories.documents / "Backups";
  std::error_code error;
  fs::create_directories(backups, error);
  // Set or cleared each time, so a changed preference takes effect the next time the plugin is set
  // up.
  addSkipBackupAttributeToItemAtURL(backups, !cloudBackup);
  return createBackupInfoWithTargetDir(directories.caches, backups, false, false, true);
}

bool MVLLocalStorage::addSkipBackupAttributeToItemAtURL(const fs::path& path, bool skip) {
  const fs::path tag = path / kCacheDirectoryTag;
  std::error_code error;
  if (skip) {
    std::ofstream out(tag, std::ios::binary | std::ios::trunc);
    out << kCacheDirectoryTagText;
    // Writes are buffered, so a full disk may show only at the flush.
    if (!out.flush()) {
      logf("Error excluding {} from backup {}", path.filename().string(),
           "cannot write " + std::string(kCacheDirectoryTag));
      return false;
    }
    return true;
  }
  // Removing a tag that is not there is no error, so clearing twice succeeds.
  fs::remove(tag, error);
  if (error) {
    logf("Error excluding {} from backup {}", path.filename().string(), error.message());
    return false;
  }
  return true;
}

std::optional<std::string> MVLLocalStorage::copyFrom(const fs::path& source,
                                                     const fs::path& destination) {
  std::error_code error;
  if (!fs::exists(source, error)) {
    return fmt::format("{} file does not exist.", source.string());
  }
  fs::create_directories(destination.parent_path(), error);
  if (error) {
    return fmt::format("cannot create {}: {}", destination.parent_path().string(), error.message());
  }
  // The copy is made beside the destination and swapped in whole: a full disk or a kill midway
  // leaves the destination as it was.
  const auto copy = claimSibling(destination, fs::is_directory(source, error), error);
  if (copy) {
    copyItem(source, *copy, error);
  }
  if (!copy || error) {
    const auto failure = fmt::format("cannot copy {} to {}: {}", source.string(),
                                     destination.string(), error.message());
    if (copy) {
      std::error_code ignored;
      fs::remove_all(*copy, ignored);
    }
    return failure;
  }
  // After an exchange `*copy` names the old folder; after a plain rename nothing is left there and
  // the removal below does nothing.
  const int swapped = swapIn(*copy, destination);
  std::error_code ignored;
  // The old item, or the copy that could not be swapped in.
  fs::remove_all(*copy, ignored);
  if (swapped != 0) {
    return fmt::format("cannot set {} aside: {}", destination.string(),
                       std::error_code(swapped, std::generic_category()).message());
  }
  return std::nullopt;
}

// With a command, each item that is copied, or fails to be, sends its own result to the callback;
// an item that is not due sends nothing.
void MVLLocalStorage::copyItems(const MVLInvokedUrlCommand* command, bool toBackup) {
  // Held for the whole pass, so the items of one backup are not mixed with those of a restore.
  const std::lock_guard lock(copyLock());
  for (const auto& item : _backupInfo) {
    if (!(toBackup ? item.shouldBackup() : item.shouldRestore())) {
      continue;
    }
    const auto failure =
        toBackup ? copyFrom(item.original, item.backup) : copyFrom(item.backup, item.original);
    const std::string message =
        failure ? fmt::format("Error in MVLLocalStorage ({}) {}: {}", item.label,
                              toBackup ? "backup" : "restore", *failure)
                : fmt::format("{}: {}", toBackup ? "Backed up" : "Restored", item.label);
    if (!toBackup || command) {
      log(message);
    }
    if (command) {
      sendPluginResult(MVLPluginResult::resultWithStatusMessageAsString(
                           failure ? MVLCommandStatus::Error : MVLCommandStatus::OK, message),
                       command->callbackIdText());
    }
  }
}

void MVLLocalStorage::backup(const MVLInvokedUrlCommand* command) {
  copyItems(command, true);
}

void MVLLocalStorage::restore(const MVLInvokedUrlCommand* command) {
  copyItems(command, false);
}

void MVLLocalStorage::onResignActive() {
  const auto delegate = commandDelegate();
  // Only a JSON boolean true makes the copy run here, before this method returns; without a
  // delegate no copy is made at all.
  const Json exits =
      delegate ? delegate->infoDictionaryValue("UIApplicationExitsOnSuspend") : Json(nullptr);
  if (exits.is_boolean() && exits.get<bool>()) {
    backup(nullptr);
    return;
  }
  // A desktop application keeps running when it leaves the foreground: no background task is
  // needed to finish the copy.
  if (delegate) {
    // The items are copied into the task, which touches no member of the plugin and so may outlive
    // it. It only logs failures and sends no result.
    delegate->runInBackground([items = _backupInfo] {
      const std::lock_guard lock(copyLock());
      for (const auto& item : items) {
        if (item.shouldBackup()) {
          if (const auto failure = copyFrom(item.original, item.backup)) {
            logf("Error in MVLLocalStorage ({}) backup: {}", item.label, *failure);
          }
        }
      }
    });
  }
}

void MVLLocalStorage::onAppTerminate() {
  // The process ends right after this notification, so the copy cannot wait for a worker.
  backup(nullptr);
}

void MVLLocalStorage::fixupDatabaseLocationsWithBackupType(std::string_view backupType) {
  verifyAndFixDatabaseLocations();
  restoreLegacyDatabaseLocationsWithBackupType(backupType);
}

void MVLLocalStorage::verifyAndFixDatabaseLocations() {
  auto& platform = currentPlatform();
  const auto& directories = platform.directories();
  auto& defaults = platform.userDefaults();
  const std::string home = directories.library.parent_path().string();
  std::error_code error;
  const fs::path fixed =
      fs::exists(directories.caches, error) ? directories.caches : directories.library / "WebKit";
  bool changed = false;
  for (const auto key : {"WebKitLocalStorageDatabasePathPreferenceKey", "WebDatabaseDirectory"}) {
    const auto value = defaults.stringForKey(key);
    // A stored path that does not start with the current home folder is replaced; keys without a
    // value stay unset.
    if (value && !value->starts_with(home)) {
      defaults.setString(key, fixed.string());
      changed = true;
    }
  }
  if (changed) {
    defaults.synchronize();
    log("Fix applied for database locations?: YES");
  }
}

void MVLLocalStorage::restoreLegacyDatabaseLocationsWithBackupType(std::string_view backupType) {
  auto& platform = currentPlatform();
  const auto& directories = platform.directories();
  const fs::path& library = directories.library;
  std::vector<MVLBackupInfo> items;
  // With "cloud" the data belongs under the library folder, and old copies are looked for in
  // Backups under their renamed names and in caches under the original ones. Otherwise it belongs
  // in caches and the old copies are looked for in the library folder.
  if (backupType == "cloud") {
    items = createBackupInfoWithTargetDir(library, directories.documents / "Backups", true, false,
                                          true);
    const auto more =
        createBackupInfoWithTargetDir(library, directories.caches, true, false, false);
    items.insert(items.end(), more.begin(), more.end());
  } else {
    items = createBackupInfoWithTargetDir(directories.caches, library, false, true, false);
  }
  const std::lock_guard lock(copyLock());
  for (const auto& item : items) {
    std::error_code error;
    if (!fs::exists(item.backup, error)) {
      continue;
    }
    if (item.shouldRestore()) {
      logf("Restoring old webstorage backup. From: '{}' To: '{}'.", item.backup.string(),
           item.original.string());
      (void)copyFrom(item.backup, item.original);
    }
    logf("Removing old webstorage backup: '{}'.", item.backup.string());
    fs::remove_all(item.backup, error);
  }
  // Written on each run, also when no old copy was found.
  platform.userDefaults().setBool("WebKitStoreWebDataForBackup", backupType == "cloud");
}

}  // namespace mavrel
