// Hosts killed with SIGKILL in the middle of a write: the `mavrel` program running a small app
// in the jsc engine (or its contacts import), killed once the write's unfinished file is seen.
// The program, not the test's own host, so that the kill ends every thread at once, as a user's
// kill does; the next start is the folders' claim that every run makes first.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <thread>

#include "host/AppDirectories.h"
#include "tests/faults/FaultFixture.h"
#include "tests/plugins/filetransfer/TransferServer.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

using testing::contentOf;
using testing::filesBelow;
namespace fs = std::filesystem;

// A write may finish before the poll sees its unfinished file, so the file and backup tests
// prepare their folders afresh and try again, up to this many times.
constexpr int kAttempts = 3;

/// A program started in the background, killed with SIGKILL when the value goes.
class Started {
 public:
  // The argv pointers point into the strings of the by-value parameter, which live until the
  // constructor returns. That is long enough, as the child gets its own copy of them.
  explicit Started(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) {
      argv.push_back(argument.data());
    }
    // The spawn call takes no count, so the null pointer marks the end of the list.
    argv.push_back(nullptr);
    // G_SPAWN_DO_NOT_REAP_CHILD keeps the program a direct child that GLib does not collect.
    // Without it the waitpid calls below could neither notice the program's end nor wait for its
    // death.
    g_spawn_async(nullptr, argv.data(), nullptr,
                  static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                           G_SPAWN_STDERR_TO_DEV_NULL),
                  nullptr, nullptr, &_pid, nullptr);
  }
  // A test that stops at a failed ASSERT still ends its program here. After an explicit kill()
  // this does nothing, because _pid is 0 by then.
  ~Started() { kill(); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  /// Waits until `seen` holds, while the program runs; false when it ended first, or when a
  /// minute went without (a hung program, not a slow one).
  bool waitUntil(const std::function<bool()>& seen) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (_pid > 0 && std::chrono::steady_clock::now() < limit) {
      // The condition is asked before the process state, so a sight of the file counts even if the
      // program ends right afterwards.
      if (seen()) {
        return true;
      }
      int status = 0;
      // With WNOHANG the call returns 0 while the program runs and its pid once it has ended. That
      // second answer also collects the child, so _pid must be cleared: the system may give the
      // number to another process, which kill() would then hit.
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _pid = 0;
        // The program may have met the condition between the last poll and its end, so it is asked
        // one final time.
        return seen();
      }
      // There is no sleep between polls, because an unfinished file may exist for a short moment
      // and a pause could miss it.
      std::this_thread::yield();
    }
    return false;
  }

  // Returns after the process is gone, as waitpid blocks until then. The checks that follow a
  // kill() therefore read folders the program can no longer change. Calling it twice is harmless.
  void kill() {
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
      _pid = 0;
    }
  }

 private:
  // Zero means there is no child to poll, signal or wait for; waitUntil() then returns false
  // without calling its condition.
  GPid _pid = 0;
};

/// The unfinished items in `folder` whose names start with `prefix`.
std::vector<fs::path> unfinished(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> found;
  // With the error code a folder that does not exist yet, or one that fails during the walk, ends
  // the loop instead of throwing. Polls that start before the program has made its folders simply
  // find nothing.
  std::error_code error;
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    if (it->path().filename().string().starts_with(prefix)) {
      found.push_back(it->path());
    }
  }
  return found;
}

// Each test seeds old content, starts the program on a page or an import, waits for a sign of the
// unfinished write and kills it. It then checks that the old content stands, and most tests claim
// the folders again to see the leftovers removed.
class KilledHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("app/config.xml", R"(<widget>
      <feature name="File"><param name="ios-package" value="MVLFile"/>
        <param name="onload" value="true"/></feature>
      <feature name="FileTransfer"><param name="ios-package" value="MVLFileTransfer"/></feature>
      <feature name="LocalStorage"><param name="ios-package" value="MVLLocalStorage"/></feature>
      <feature name="Capture"><param name="ios-package" value="MVLCapture"/></feature>
      <feature name="Media"><param name="ios-package" value="MVLSound"/></feature>
      <preference name="iosPersistentFileLocation" value="Library"/>
      <preference name="BackupWebStorage" value="local"/>
    </widget>)");
    dir.write("app/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>org.example.faults</string></dict></plist>");
    dir.write("app/www/mavrel.js", contentOf(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel.js"));
  }

  /// Runs a page that calls `service.action(args)` once "deviceready" fires.
  Started runPage(std::string_view service, std::string_view action, std::string_view args,
                  std::string_view devices = "") {
    // The doubled braces are format escapes for single ones. `args` is pasted in as JavaScript
    // source, so an expression such as 'x'.repeat(...) is evaluated in the page and the HTML stays
    // small.
    dir.write("app/www/index.html",
              fmt::format(R"(<html><head><script src="mavrel.js"></script></head><body><script>
                document.addEventListener('deviceready', function () {{
                  mavrel.exec(function () {{}}, function () {{}}, '{}', '{}', {});
                }});
              </script></body></html>)",
                          service, action, args));
    std::vector<std::string> arguments = {
        MAVREL_EXECUTABLE, "run",       (dir.path() / "app").string(),
        "--engine",        "jsc",       "--data",
        data().string(),   "--timeout", "0"};
    // Tests without a camera or microphone pass no devices, and the option is then left out
    // altogether.
    if (!devices.empty()) {
      arguments.insert(arguments.end(), {"--devices", dir.write("devices.json", devices).string()});
    }
    // Started cannot be copied; the returned temporary is built directly in the caller's variable,
    // so no second destructor kills the program early.
    return Started(std::move(arguments));
  }

  /// What the next run does first with the folders.
  void startAgain() const { ASSERT_TRUE(AppDirectories::under(data()).create()); }

  fs::path data() const { return dir.path() / "data"; }
  fs::path persistent() const { return data() / "Library/files"; }

  // Replaces a file that is already there. The stream is a temporary, closed at the end of its
  // statement, so the content is written out before a program is started.
  void writeUnder(const fs::path& path, std::string_view content) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  testing::TempDir dir;
};

TEST_F(KilledHost, a_killed_file_write_of_50_mb_leaves_the_old_file_and_its_unfinished_copy_goes) {
  const auto target = persistent() / "big.bin";
  const std::string url = "mvlfile://localhost/persistent/big.bin";
  bool killedMidway = false;
  for (int attempt = 0; attempt < kAttempts && !killedMidway; ++attempt) {
    // Written anew on each try, because a write that ended before the kill would have replaced the
    // old content.
    writeUnder(target, "old content");
    // The page builds 50 * 1024 * 1024 = 52,428,800 characters itself, which makes the write long
    // enough to be caught.
    auto host =
        runPage("File", "write", fmt::format("['{}', 'x'.repeat(50 * 1024 * 1024), 0]", url));
    killedMidway =
        host.waitUntil([&] { return !unfinished(persistent(), ".big.bin.mvl-").empty(); });
    host.kill();
  }
  ASSERT_TRUE(killedMidway) << "the write always ended before the kill";
  // Checked before and after the new start: the kill must not have touched the target, and the
  // cleanup must remove the copy without touching it either.
  EXPECT_EQ(contentOf(target), "old content");
  startAgain();
  EXPECT_TRUE(unfinished(persistent(), ".big.bin.mvl-").empty());
  EXPECT_EQ(contentOf(target), "old content");
}

TEST_F(KilledHost, a_killed_download_leaves_the_earlier_target_and_no_partial_file) {
  // 65,536 bytes are sent while the header promises 1,000,000, so the download cannot complete and
  // one attempt is enough.
  const std::string sent(64 * 1024, 'd');
  testing::RawServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nContent-Type: "
      "application/octet-stream\r\n\r\n" +
          sent,
      testing::RawServer::After::Hang);
  writeUnder(persistent() / "dl.bin", "earlier download");
  auto host = runPage(
      "FileTransfer", "download",
      Json::array({server.url("/slow"), "mvlfile://localhost/persistent/dl.bin", false, "d1"})
          .dump());
  const auto partial = [&] {
    const auto found = unfinished(persistent(), ".dl.bin.");
    std::error_code error;
    // Waits until every byte sent has reached the partial file. If the size cannot be read,
    // file_size returns the largest possible value, which does not equal 65,536, so the poll goes
    // on.
    return found.size() == 1 && fs::file_size(found[0], error) == sent.size();
  };
  ASSERT_TRUE(host.waitUntil(partial)) << "no partial download seen";
  host.kill();
  EXPECT_EQ(contentOf(persistent() / "dl.bin"), "earlier download");
  startAgain();
  EXPECT_TRUE(unfinished(persistent(), ".dl.bin.").empty());
  // The earlier download is the one file left, so a leftover under some other name would fail here
  // too.
  EXPECT_EQ(filesBelow(persistent()).size(), 1u);
}

TEST_F(KilledHost, a_killed_web_storage_backup_leaves_the_old_backup_or_the_new_one_whole) {
  const auto storage = data() / "Library/Caches/WebKit/storage";
  const auto backups = data() / "Documents/Backups";
  const auto backup = backups / "localstorage.appdata.db";
  bool killedMidway = false;
  // Kept outside the loop, since the state before the last attempt is what the backup is compared
  // with after the kill.
  std::map<std::string, std::string> old;
  std::map<std::string, std::string> web;
  for (int attempt = 0; attempt < kAttempts && !killedMidway; ++attempt) {
    // A backup that completed in the previous try would have replaced the old one, so each try
    // starts from empty folders.
    fs::remove_all(data());
    // 2000 files of 4096 bytes, about 8 MB, stretch the copy over many steps in which the kill can
    // fall.
    for (int i = 0; i < 2000; ++i) {
      writeUnder(storage / "origin" / fmt::format("f{}", i), std::string(4096, 'w'));
    }
    writeUnder(backup / "origin/data", "old backup");
    // Dates the old backup an hour back, so that it is clearly older than the storage files just
    // written.
    fs::last_write_time(backup / "origin/data",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    old = filesBelow(backup);
    web = filesBelow(storage);
    auto host = runPage("LocalStorage", "backup", "[]");
    killedMidway = host.waitUntil(
        [&] { return !unfinished(backups, ".localstorage.appdata.db.mvl-").empty(); });
    host.kill();
  }
  ASSERT_TRUE(killedMidway) << "the backup always ended before the kill";
  const auto kept = filesBelow(backup);
  // The maps are compared whole. The old backup holds the single file origin/data and the new one
  // f0 to f1999, so a half-copied mixture equals neither.
  EXPECT_TRUE(kept == old || kept == web) << kept.size() << " files in the backup";
  startAgain();
  EXPECT_TRUE(unfinished(backups, ".localstorage.appdata.db.mvl-").empty());
  // The cleanup may remove the unfinished copy but must leave the backup as the kill left it,
  // whichever of the two it was.
  EXPECT_THAT(testing::changed(kept, filesBelow(backup)), ::testing::IsEmpty());
}

TEST_F(KilledHost, a_killed_contacts_import_is_all_or_nothing_and_the_store_stays_sound) {
  const auto store = dir.path() / "contacts.sqlite";
  const auto cards = [](int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i) {
      text += fmt::format(
          "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Person {0}\r\nN:{0};Person;;;\r\n"
          "TEL;TYPE=CELL:+1555{0:07}\r\nEMAIL:person{0}@example.org\r\nEND:VCARD\r\n",
          i);
    }
    return text;
  };
  dir.write("one.vcf", cards(0, 1));
  dir.write("many.vcf", cards(1, 10000));
  // This import runs to its end, so the store holds one committed person before the second import
  // is interrupted.
  ASSERT_EQ(testing::runProgram({MAVREL_EXECUTABLE, "contacts", "import",
                                 (dir.path() / "one.vcf").string(), "--store", store.string()})
                .exitCode,
            0);
  Started import({MAVREL_EXECUTABLE, "contacts", "import", (dir.path() / "many.vcf").string(),
                  "--store", store.string()});
  auto wal = store;
  // += appends to the file name itself, giving contacts.sqlite-wal, where /= would have named a
  // file inside a folder.
  wal += "-wal";
  ASSERT_TRUE(import.waitUntil([&] {
    std::error_code error;
    // A log above 262,144 bytes shows the import well into its writing. On failure file_size
    // returns the largest possible value, which would pass the comparison, so the error must be
    // tested as well.
    return fs::file_size(wal, error) > 256 * 1024 && !error;
  })) << "the import never wrote";
  import.kill();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  // Gives the first column of the first row. A failed prepare or step gives empty text, which
  // matches none of the expected answers and so fails the check.
  const auto one = [db](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    // Must come before sqlite3_close, which refuses to close a connection that still has open
    // statements.
    sqlite3_finalize(statement);
    return text;
  };
  EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
  const auto count = one("SELECT count(*) FROM person");
  // Card 0 came with the first import and cards 1 to 10000 with the second, so the total is 1 or
  // 10001; a number between them would mean a part was committed.
  EXPECT_TRUE(count == "1" || count == "10001") << count << " people";
  sqlite3_close(db);
}

TEST_F(KilledHost, a_video_capture_killed_midway_leaves_no_video_once_started_again) {
  const auto temporary = data() / "tmp";
  // "[{}]" is a value put into the page, not a format string, so its braces survive: the call gets
  // an array with one empty object. The 60 seconds asked for leave ample time to kill the
  // recording.
  auto host = runPage("Capture", "captureVideo", "[{}]",
                      R"({"camera": {"pipeline": "videotestsrc"},
                          "answers": [{"screen": "camera", "seconds": 60}]})");
  const auto recording = [&] {
    const auto found = unfinished(temporary, ".video.webm.mvl-");
    std::error_code error;
    return found.size() == 1 && fs::file_size(found[0], error) > 0;
  };
  ASSERT_TRUE(host.waitUntil(recording)) << "no recording seen";
  host.kill();
  EXPECT_TRUE(unfinished(temporary, "video_").empty());
  startAgain();
  // The prefix is shorter than the one waited for, so other hidden video leftovers would be found
  // too.
  EXPECT_TRUE(unfinished(temporary, ".video").empty());
  EXPECT_TRUE(unfinished(temporary, "video_").empty());
}

TEST_F(KilledHost, a_recording_killed_midway_leaves_the_earlier_file_and_no_half_one) {
  const auto documents = data() / "Documents";
  writeUnder(documents / "note.wav", "an earlier recording");
  // The page never stops the recording, so it is still under way when the poll sees it, and one
  // attempt is enough. The test source stands in for a real microphone.
  auto host = runPage("Media", "startRecordingAudio", "['m1', 'documents://note.wav']",
                      R"({"microphone": {"pipeline": "audiotestsrc"}})");
  const auto recording = [&] {
    const auto found = unfinished(documents, ".note.wav.mvl-");
    std::error_code error;
    return found.size() == 1 && fs::file_size(found[0], error) > 44;
  };
  ASSERT_TRUE(host.waitUntil(recording)) << "no recording seen";
  host.kill();
  EXPECT_EQ(contentOf(documents / "note.wav"), "an earlier recording");
  startAgain();
  EXPECT_TRUE(unfinished(documents, ".note").empty());
}

// Only our own unfinished names go, and only when no other run holds the folders.
TEST(LeftoverSweep, the_start_removes_only_unfinished_files_of_a_dead_run) {
  testing::TempDir dir;
  const auto folders = AppDirectories::under(dir.path());
  ASSERT_TRUE(folders.create());
  // The names begin with a dot and end in .mvl- with six letters or digits, or in eight hex digits
  // and .download. They lie in different folders, one in a subfolder and one being a folder with
  // content.
  const std::vector<fs::path> ours = {
      folders.documents / ".notes.txt.mvl-Ab12Cd",
      folders.library / "files/sub/.photo.jpg.mvl-copy-ZZ09aa",
      folders.caches / ".dl.bin.0123abcd.download",
      folders.temporary / ".storage.mvl-q1W2e3/inside",
  };
  // Each name misses the pattern by one detail: no leading dot, five characters, an ending after
  // them, a hyphen among them, a g among the hex digits, seven digits, no digits, and nothing
  // before .mvl-.
  const std::vector<fs::path> others = {
      folders.documents / "notes.txt.mvl-Ab12Cd",
      folders.documents / ".notes.txt.mvl-Ab12C",
      folders.documents / ".notes.txt.mvl-Ab12Cd.txt",
      folders.documents / ".notes.txt.mvl-Ab-2Cd",
      folders.library / ".dl.bin.0123abcg.download",
      folders.library / ".dl.bin.0123abc.download",
      folders.library / "movie.download",
      folders.caches / ".mvl-Ab12Cd",
  };
  const auto writeAll = [](const std::vector<fs::path>& paths) {
    for (const auto& path : paths) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "x";
    }
  };
  writeAll(ours);
  writeAll(others);
  // Another live run of the application holds the folders: nothing of its goes.
  {
    const int held = ::open(folders.temporary.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    // flock locks belong to the open descriptor, so this one counts as a stranger's even though
    // the same process holds it. create() must still succeed beside it.
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    // A claim of other folders first, so that this process claims these anew.
    ASSERT_TRUE(AppDirectories::under(dir.path() / "elsewhere").create());
    ASSERT_TRUE(folders.create());
    ::close(held);
  }
  for (const auto& path : ours) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  // The same detour through other folders as above, now with the lock released, so this claim may
  // clean up.
  ASSERT_TRUE(AppDirectories::under(dir.path() / "elsewhere").create());
  ASSERT_TRUE(folders.create());
  for (const auto& path : ours) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  // The unfinished folder itself must go, not just the file inside it.
  EXPECT_FALSE(fs::exists(folders.temporary / ".storage.mvl-q1W2e3"));
  for (const auto& path : others) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
}

}  // namespace
}  // namespace mavrel
