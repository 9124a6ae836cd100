/*
 * Checks how web storage is copied between the live folder under caches and the backups under
 * documents, with real files in the fixture's temporary root. A test writes files on one side,
 * calls the plugin or its static functions, and reads the result on the other side. WorkerDelegate
 * serves the one test in which a backup runs on a worker thread while the application terminates;
 * the other plugins get no delegate and are driven by direct calls.
 */
#include "core/MVLLocalStorage.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/RunLoop.h"
#include "tests/backends/gtk/Fixture.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

/// Runs background work on the shared pool and counts what has finished.
class WorkerDelegate final : public MVLCommandDelegate {
 public:
  std::optional<fs::path> pathForResource(std::string_view) const override { return {}; }
  MVLPlugin* getCommandInstance(std::string_view) override { return nullptr; }
  void sendPluginResult(const MVLPluginResult&, std::string_view) override {}
  void evalJs(std::string_view) override {}
  void evalJsScheduledOnRunLoop(std::string_view, bool) override {}
  // The count goes up only after the work has returned, so a reader that sees it change knows the
  // copy is over. The queued task uses this delegate, which must therefore live until then.
  void runInBackground(std::function<void()> work) override {
    RunLoop::main().runInBackground([this, work = std::move(work)] {
      work();
      ++finished;
    });
  }
  std::string userAgent() const override { return {}; }
  bool URLIsWhitelisted(const Url&) const override { return true; }
  const Settings& settings() const override { return _settings; }
  void runOnMainThread(std::function<void()> work) override {
    RunLoop::main().post(std::move(work));
  }
  const AppDirectories& directories() const override { return currentPlatform().directories(); }
  Screens& screens() override { return currentPlatform().screens(); }
  ScreenAnswers& screenAnswers() override { return currentPlatform().devices(); }
  bool openExternally(const Url&) override { return false; }
  const MVLFileSystems* fileSystems() override { return nullptr; }

  // Atomic because a pool thread raises it while the test thread polls it.
  std::atomic<int> finished{0};

 private:
  Settings _settings;
};

class MVLLocalStorageTest : public testing::FolderFixture {
 protected:
  // The place of the live data without cloud backup; with cloud backup it lies under the library
  // folder instead, as the test of switching shows.
  fs::path liveStorage() const { return directories().caches / "WebKit" / "storage"; }
  fs::path backups() const { return directories().documents / "Backups"; }
};

TEST_F(MVLLocalStorageTest, first_run_without_stored_data_copies_nothing_either_way) {
  MVLLocalStorage plugin(nullptr);
  plugin.pluginInitialize();
  plugin.backup(nullptr);
  plugin.restore(nullptr);
  EXPECT_FALSE(fs::exists(backups() / "localstorage.appdata.db"));
  EXPECT_FALSE(fs::exists(liveStorage()));
  // The message is built only when the expectation fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(MVLLocalStorageTest, purged_caches_are_restored_from_the_backups_on_reset) {
  // The database lies three folders deep while the salt file sits at the top, so both together
  // show that the copy takes in the whole tree.
  const auto database = fs::path("abc") / "abc" / "LocalStorage" / "localstorage.sqlite3";
  writeFile(liveStorage() / "salt", "salt");
  writeFile(liveStorage() / database, "stored values");
  MVLLocalStorage plugin(nullptr);
  plugin.pluginInitialize();
  ASSERT_EQ(plugin.backupInfo().front().original, liveStorage());
  plugin.backup(nullptr);
  EXPECT_EQ(readFile(backups() / "localstorage.appdata.db" / database), "stored values");

  // Stands for the system emptying the caches folder. The backups lie under documents and survive,
  // and onReset has to bring the live files back from them.
  fs::remove_all(directories().caches);
  plugin.onReset();
  EXPECT_EQ(readFile(liveStorage() / database), "stored values");
  EXPECT_EQ(readFile(liveStorage() / "salt"), "salt");
  EXPECT_TRUE(hasLine("Restored: localStorage database"));
  // Only localStorage data was written, so a restore that reports another kind of storage would be
  // wrong.
  EXPECT_FALSE(hasLine("websql"));
}

TEST_F(MVLLocalStorageTest, termination_during_a_background_backup_leaves_a_whole_backup) {
  constexpr int kFiles = 500;
  const auto backup = backups() / "localstorage.appdata.db" / "origin";
  // Each round the application leaves the foreground, then quits while the worker may still copy.
  for (int round = 0; round < 3; ++round) {
    // Without the old backups each round needs a full copy of all 500 files. The contents carry
    // the round as well, so item7 holds "2 7" in the last round, and a file left from round 1
    // would not match.
    fs::remove_all(backups());
    for (int i = 0; i < kFiles; ++i) {
      writeFile(liveStorage() / "origin" / fmt::format("item{}", i),
                fmt::format("{} {}", round, i));
    }
    const auto delegate = std::make_shared<WorkerDelegate>();
    MVLLocalStorage plugin(nullptr);
    plugin.setCommandDelegate(delegate);
    plugin.pluginInitialize();
    // Resigning hands a backup to the delegate's pool, and termination follows at once on this
    // thread, so the two may touch the same folders at the same time.
    plugin.onResignActive();
    plugin.onAppTerminate();
    // The worker may still be using the plugin and the files, so neither the checks nor the end of
    // the round may come before it is done. The loop relies on onResignActive having queued work;
    // otherwise the count would stay at zero.
    while (delegate->finished == 0) {
      std::this_thread::yield();
    }
    int intact = 0;
    for (int i = 0; i < kFiles; ++i) {
      const auto value = fmt::format("{} {}", round, i);
      // Adds one only when the backup and the live file both hold this round's text. A missing or
      // half-written file on either side lowers the sum, and the round reports once instead of up
      // to 500 times.
      intact += readFile(backup / fmt::format("item{}", i)) == value &&
                readFile(liveStorage() / "origin" / fmt::format("item{}", i)) == value;
    }
    ASSERT_EQ(intact, kFiles) << "round " << round;
  }
}

TEST_F(MVLLocalStorageTest, backups_folder_is_tagged_as_cache_only_without_cloud_backup) {
  MVLLocalStorage::createBackupInfoWithCloudBackup(false);
  // Backup programs that honour the cache directory tagging convention skip a folder whose
  // CACHEDIR.TAG starts with this signature. Turning cloud backup on must delete the tag again, or
  // the folder would still be left out.
  const auto tag = readFile(backups() / "CACHEDIR.TAG");
  EXPECT_TRUE(tag.starts_with("Signature: 8a477f597d28d172789f06886806bc55")) << tag;
  MVLLocalStorage::createBackupInfoWithCloudBackup(true);
  EXPECT_FALSE(fs::exists(backups() / "CACHEDIR.TAG"));
}

TEST_F(MVLLocalStorageTest, failed_copy_keeps_the_destination_as_it_was) {
  writeFile(root / "destination" / "kept.txt", "old content");
  writeFile(root / "source" / "a.txt", "new");
  // A named pipe is no file that can be copied, so the copy fails midway.
  ASSERT_EQ(mkfifo((root / "source" / "pipe").c_str(), 0600), 0);
  const auto failure = MVLLocalStorage::copyFrom(root / "source", root / "destination");
  ASSERT_TRUE(failure.has_value());
  // The order in which a folder is listed is not fixed, so a.txt may have been copied before the
  // pipe stopped the copy. Either way it must not show up in the destination, and the old file
  // must still be there.
  EXPECT_EQ(readFile(root / "destination" / "kept.txt"), "old content");
  EXPECT_FALSE(fs::exists(root / "destination" / "a.txt"));

  const auto missing = MVLLocalStorage::copyFrom(root / "nothing", root / "destination");
  EXPECT_EQ(missing, (root / "nothing").string() + " file does not exist.");
  EXPECT_EQ(readFile(root / "destination" / "kept.txt"), "old content");
}

TEST_F(MVLLocalStorageTest, folder_is_newer_when_any_file_in_it_is_newer_or_missing_there) {
  const auto a = root / "a";
  const auto b = root / "b";
  writeFile(a / "x" / "one", "1");
  writeFile(b / "x" / "one", "1");
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // With one file in each folder, the copy in a is now an hour older than the one in b, so b is
  // newer and a is not.
  fs::last_write_time(a / "x" / "one", past);
  EXPECT_FALSE(MVLBackupInfo::itemIsNewerThanItem(a, b));
  EXPECT_TRUE(MVLBackupInfo::itemIsNewerThanItem(b, a));
  // The file has no counterpart in b, and that alone makes a the newer folder, although its other
  // file is still the older one.
  writeFile(a / "two", "2");
  EXPECT_TRUE(MVLBackupInfo::itemIsNewerThanItem(a, b));
  // An item that does not exist is never newer, while an existing item is newer than a missing
  // one. This makes a first backup go ahead and keeps an absent source from replacing anything.
  EXPECT_FALSE(MVLBackupInfo::itemIsNewerThanItem(root / "none", b));
  EXPECT_TRUE(MVLBackupInfo::itemIsNewerThanItem(a / "two", root / "none"));
}

TEST_F(MVLLocalStorageTest, switching_to_local_moves_web_data_out_of_the_backed_up_folder) {
  const auto cloudLive = directories().library / "WebKit" / "storage" / "salt";
  writeFile(cloudLive, "from cloud");
  // The switch moves the files, removes the library copy and records the choice in the user
  // defaults as text. The later call with "cloud" makes the same trip backwards, starting from
  // what this one left.
  MVLLocalStorage::fixupDatabaseLocationsWithBackupType("local");
  EXPECT_EQ(readFile(liveStorage() / "salt"), "from cloud");
  EXPECT_FALSE(fs::exists(directories().library / "WebKit" / "storage"));
  EXPECT_TRUE(hasLine("Removing old webstorage backup"));
  EXPECT_EQ(currentPlatform().userDefaults().stringForKey("WebKitStoreWebDataForBackup"), "false");
  MVLLocalStorage::fixupDatabaseLocationsWithBackupType("cloud");
  EXPECT_EQ(readFile(directories().library / "WebKit" / "storage" / "salt"), "from cloud");
  EXPECT_EQ(currentPlatform().userDefaults().stringForKey("WebKitStoreWebDataForBackup"), "true");
}

}  // namespace
}  // namespace mavrel
