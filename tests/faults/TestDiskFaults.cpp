// A full and a read-only data folder, for real: a small tmpfs mounted over the app's folders while
// a page in the jsc engine writes through the plugins.
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "core/MVLLocalStorage.h"
#include "plugins/contacts/MVLContacts.h"
#include "plugins/file/MVLFile.h"
#include "plugins/filetransfer/MVLFileTransfer.h"
#include "plugins/media/MVLCapture.h"
#include "plugins/media/MVLSound.h"
#include "scripted/Devices.h"
#include "tests/core/bridge/HostFixture.h"
#include "tests/faults/FaultFixture.h"
#include "tests/plugins/filetransfer/TransferServer.h"
#include "tests/support/Programs.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using testing::contentOf;
using testing::filesBelow;

// Roomy enough for what the tests write once space is back (256 KiB is the largest single file
// they ask for), and small enough that fillDisk needs at most 768 / 4 = 192 blocks.
constexpr int kDiskKiB = 768;
// The File plugin's error values, compared whole: a refused write must answer exactly ["fail", 10]
// on a full disk and ["fail", 6] on a read-only one.
constexpr int kQuotaExceeded = 10;
constexpr int kNoModificationAllowed = 6;
// The URL side of persistent(): the page names a file below this root, and the test finds the same
// file in Library/files under home().
constexpr std::string_view kPersistent = "mvlfile://localhost/persistent";

// Each call's last answer lands in `calls[id]` as [outcome, value]; progress events are skipped.
constexpr std::string_view kPage = R"(
  var calls = {};
  function call(id, service, action, args) {
    calls[id] = null;
    mavrel.require('mavrel/exec')(function (m) {
      if (!(m && typeof m === 'object' && 'lengthComputable' in m)) {
        calls[id] = ['ok', m === undefined ? null : m];
      }
    }, function (e) { calls[id] = ['fail', e === undefined ? null : e]; }, service, action, args);
  }
)";

// A recording's end lands in `calls[id]` as ['ok', state] once it stopped, or ['fail', code].
constexpr std::string_view kRecordingPage = R"(
  function record(id, src) {
    calls[id] = null;
    var Media = mavrel.require('mavrel/media');
    var note = new Media(src, null, function (e) { calls[id] = ['fail', e.code]; },
                         function (state) {
                           if (state === Media.MEDIA_RUNNING) { note.stopRecord(); }
                           if (state === Media.MEDIA_STOPPED && calls[id] === null) {
                             calls[id] = ['ok', state];
                           }
                         });
    note.startRecord();
  }
  // Released as soon as it records: what it recorded is kept.
  function recordAndRelease(src) {
    var Media = mavrel.require('mavrel/media');
    var note = new Media(src, null, null, function (state) {
      if (state === Media.MEDIA_RUNNING) { note.release(); }
    });
    note.startRecord();
  }
)";

// Builds the same two-element array that the page's call() stores, so a whole answer can be
// compared with one EXPECT_EQ.
Json ok(Json value) {
  return Json::array({"ok", std::move(value)});
}
Json fail(Json value) {
  return Json::array({"fail", std::move(value)});
}

// Puts the app's home on a tmpfs of its own and drives the plugins through a real page. Most tests
// go the same way: put files in place, take filesBelow() as the state before, fill the disk or
// make it read-only, and let call() return the page's answer. They then expect an error and an
// unchanged tree, and on a full disk remove the filler and expect the same request to succeed.
// Files must be in place before the disk is filled, as nothing fits afterwards.
class DiskFaults : public testing::HostFixture {
 protected:
  // The mount comes before HostFixture::SetUp, so whatever that puts under home() lands on the
  // small disk. Mounted later, the tmpfs would hide it.
  void SetUp() override {
    // A skip returns from SetUp at this point and the test body does not run, but googletest still
    // calls TearDown, which is why _mounted exists.
    SKIP_WITHOUT_MOUNTS();
    ASSERT_TRUE(testing::mountTmpfs(home(), kDiskKiB)) << std::strerror(errno);
    // Set as soon as the mount stands, so that a failure further down still gets it unmounted.
    _mounted = true;
    HostFixture::SetUp();
    // The names registered here must match the ios-package values in the config below. The page
    // uses the feature name instead: a call to "Capture" reaches MVLCapture.
    auto& registry = MVLPluginRegistry::shared();
    registry.registerClass<MVLFile>("MVLFile");
    registry.registerClass<MVLFileTransfer>("MVLFileTransfer");
    registry.registerClass<MVLCapture>("MVLCapture");
    registry.registerClass<MVLLocalStorage>("MVLLocalStorage");
    registry.registerClass<MVLSound>("MVLSound");
    registry.registerClass<MVLContacts>("MVLContacts");
    writeConfig(R"(<widget>
      <feature name="File"><param name="ios-package" value="MVLFile"/>
        <param name="onload" value="true"/></feature>
      <feature name="FileTransfer"><param name="ios-package" value="MVLFileTransfer"/></feature>
      <feature name="Capture"><param name="ios-package" value="MVLCapture"/></feature>
      <feature name="LocalStorage"><param name="ios-package" value="MVLLocalStorage"/></feature>
      <feature name="Media"><param name="ios-package" value="MVLSound"/></feature>
      <feature name="Contacts"><param name="ios-package" value="MVLContacts"/></feature>
      <preference name="iosPersistentFileLocation" value="Library"/>
      <preference name="BackupWebStorage" value="local"/>
    </widget>)");
    // Copied next to index.html, which loads it by its bare name.
    writeFile("www/mavrel-media.js",
              contentOf(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-media.js"));
    // The library scripts load in the head, ahead of the helpers in the body. The helpers call
    // mavrel.require only when they are run, not while the page loads.
    dir.write("app/www/index.html",
              "<html><head><script src=\"mavrel.js\"></script><script src=\"mavrel-media.js\">"
              "</script></head><body><script>\n" +
                  std::string(kPage) + std::string(kRecordingPage) + "\n</script></body></html>");
  }

  // The host goes first, while its folders still exist, then the mounts. unmountAll repeats until
  // nothing is left, because remountReadOnly stacks a bind mount on top of the tmpfs.
  void TearDown() override {
    if (_mounted) {
      HostFixture::TearDown();
      testing::unmountAll(home());
    }
  }

  /// Starts the host with a devices file (the camera and its answers).
  void startHost(std::string_view devices = "{}") {
    // The devices are set before the page starts, so the first call already meets them.
    currentPlatform().devices().use(DevicesFile::parse(devices, dir.path() / "devices.json"));
    startAndWaitForDeviceReady();
  }

  // Runs one plugin call in the page and waits for its answer, [outcome, value]. Each call gets a
  // fresh id (c1, c2, ...), so a late answer to an earlier call cannot pass for this one.
  // Everything is put into the script as dumped JSON, which quotes and escapes it; the quotes are
  // therefore already part of `id`.
  Json call(std::string_view service, std::string_view action, const Json& args) {
    const auto id = Json("c" + std::to_string(++_calls)).dump();
    eval(fmt::format("call({}, {}, {}, {})", id, Json(service).dump(), Json(action).dump(),
                     args.dump()));
    // null means no answer yet. An answer without a value is stored as ['ok', null], which is not
    // null itself, so it ends the wait too.
    const bool answered =
        runUntil([&] { return eval("String(calls[" + id + "] !== null)") == "true"; },
                 std::chrono::seconds(30));
    // After 30 seconds without an answer the test is marked failed and goes on with a null Json,
    // which equals neither ok() nor fail().
    EXPECT_TRUE(answered) << service << "." << action;
    return answered ? Json::parse(eval("JSON.stringify(calls[" + id + "])")) : Json();
  }

  // The mount point. What must stay off the small disk, such as the vCard files, goes beside it in
  // dir.
  fs::path home() const { return dir.path() / "home"; }
  fs::path persistent(std::string_view name) const { return home() / "Library/files" / name; }
  fs::path storage() const { return home() / "Library/Caches/WebKit/storage"; }
  // A folder in these tests, despite its ending: the copied data lies in origin/data below it.
  fs::path backup() const { return home() / "Documents/Backups/localstorage.appdata.db"; }

  // Writes straight to the disk, past the plugins, replacing what was there. The tests use it only
  // while there is room.
  void writeUnder(const fs::path& path, std::string_view content) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  /// Web data newer than its backup, so a backup copies it.
  void storeWebData(std::string_view content, std::string_view oldBackup) const {
    writeUnder(backup() / "origin/data", oldBackup);
    writeUnder(storage() / "origin/data", content);
    // Both files were written moments apart, so the backup is set an hour back to make the order
    // of their times certain.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(backup() / "origin/data", past);
  }

  // Counts the people through a read-only connection of its own, so the result is what reached the
  // file and not what a plugin holds in memory. Gives -1 when the store does not open or the query
  // yields nothing; `integrity` is set only once the store is open, and is "ok" for a sound
  // database.
  static int personCount(const fs::path& store, std::string* integrity) {
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      // The first column of the first row as text, or empty when the statement fails or has no
      // row.
      const auto one = [db](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        std::string text;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
          // Copied into a string here, because SQLite's pointer ends with the statement finalized
          // below.
          text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        return text;
      };
      *integrity = one("PRAGMA integrity_check");
      const auto counted = one("SELECT count(*) FROM person");
      count = counted.empty() ? -1 : std::stoi(counted);
    }
    // Needed after a failed open as well, since SQLite usually hands out a handle even then;
    // closing null does nothing.
    sqlite3_close(db);
    return count;
  }

  // Numbers the ids of call() and of the recordings alike. Both kinds are keys of the page's one
  // `calls` object, told apart by the prefixes c and r.
  int _calls = 0;
  bool _mounted = false;
};

// Cards numbered from 0, each with its own name, number and address: card 7 is "Person 7" with
// +15550000007. Lines end in CRLF, as the vCard format asks.
std::string vCards(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += fmt::format(
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Person {0}\r\nN:{0};Person;;;\r\n"
        "TEL;TYPE=CELL:+1555{0:07}\r\nEMAIL:person{0}@example.org\r\nEND:VCARD\r\n",
        i);
  }
  return text;
}

TEST_F(DiskFaults,
       file_writes_and_truncates_answer_quota_exceeded_and_succeed_once_space_is_freed) {
  startHost();
  const std::string kept = "kept content";
  const std::string big(64 * 1024, 'n');
  const auto url = [](std::string_view name) { return fmt::format("{}/{}", kPersistent, name); };
  struct Case {
    std::string label;
    std::string action;
    Json args;
    Json done;
  };
  // A write takes URL, data and offset, and answers the bytes written (65536); a truncate takes
  // URL and length, and answers the new length (262144). "kept content" is 12 bytes long, so
  // offset 12 is its end and 2 lies inside it.
  const std::vector<Case> cases = {
      {"replace", "write", {url("kept.txt"), big, 0}, big.size()},
      {"append", "write", {url("kept.txt"), big, kept.size()}, big.size()},
      {"inside", "write", {url("kept.txt"), big, 2}, big.size()},
      {"new file", "write", {url("new.txt"), big, 0}, big.size()},
      {"grow", "truncate", {url("kept.txt"), 256 * 1024}, 256 * 1024},
  };
  writeUnder(persistent("kept.txt"), kept);
  const auto before = filesBelow(home());
  testing::fillDisk(home());
  for (const auto& [label, action, args, done] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(call("File", action, args), fail(kQuotaExceeded));
    // Also catches a partly written new.txt or a leftover temporary file, which would be listed as
    // "(new)".
    EXPECT_THAT(testing::changed(before, filesBelow(home())), ::testing::IsEmpty());
  }
  fs::remove(home() / "filler");
  for (const auto& [label, action, args, done] : cases) {
    SCOPED_TRACE(label);
    // Each case starts from the same files. Without this, "replace" would leave kept.txt at 64 KiB
    // or more and the append at offset 12 would land inside it.
    writeUnder(persistent("kept.txt"), kept);
    fs::remove(persistent("new.txt"));
    EXPECT_EQ(call("File", action, args), ok(done));
  }
}

TEST_F(DiskFaults, a_download_to_a_full_disk_fails_and_keeps_the_earlier_target) {
  startHost();
  testing::TransferServer server;
  const std::string payload(96 * 1024, 'p');
  server.route("/payload", [&payload](SoupServerMessage* message) {
    testing::TransferServer::respond(message, 200, payload);
  });
  writeUnder(persistent("dl.bin"), "earlier download");
  const auto before = filesBelow(home());
  testing::fillDisk(home());
  const Json args = {server.url("/payload"), std::string(kPersistent) + "/dl.bin", false, "d1"};
  const auto full = call("FileTransfer", "download", args);
  EXPECT_EQ(full[0], "fail") << full.dump();
  EXPECT_EQ(full[1]["code"], 1) << full.dump();
  EXPECT_THAT(testing::changed(before, filesBelow(home())), ::testing::IsEmpty());
  fs::remove(home() / "filler");
  // The same arguments again, so only the freed space separates the failure from the success.
  EXPECT_EQ(call("FileTransfer", "download", args)[0], "ok");
  EXPECT_EQ(contentOf(persistent("dl.bin")), payload);
}

TEST_F(DiskFaults, a_web_storage_backup_on_a_full_disk_keeps_the_old_backup) {
  startHost();
  const std::string web(128 * 1024, 'w');
  storeWebData(web, "old backup");
  const auto before = filesBelow(home());
  testing::fillDisk(home());
  const auto full = call("LocalStorage", "backup", Json::array());
  EXPECT_EQ(full[0], "fail") << full.dump();
  // Only the start of the message is compared; what follows "cannot copy" is left open.
  EXPECT_TRUE(full[1].get<std::string>().starts_with(
      "Error in MVLLocalStorage (localStorage database) backup: cannot copy"))
      << full.dump();
  EXPECT_THAT(testing::changed(before, filesBelow(home())), ::testing::IsEmpty());
  fs::remove(home() / "filler");
  EXPECT_EQ(call("LocalStorage", "backup", Json::array()), ok("Backed up: localStorage database"));
  EXPECT_EQ(contentOf(backup() / "origin/data"), web);
}

TEST_F(DiskFaults, captures_on_a_full_disk_answer_an_error_and_succeed_once_space_is_freed) {
  // One answer for each capture, in the order of the calls: photo and video on the full disk, then
  // photo and video with room.
  startHost(R"({"camera": {"pipeline": "videotestsrc"},
                "answers": [{"screen": "camera", "take": true}, {"screen": "camera", "seconds": 0.3},
                            {"screen": "camera", "take": true},
                            {"screen": "camera", "seconds": 0.3}]})");
  const auto before = filesBelow(home());
  testing::fillDisk(home());
  for (const auto* action : {"captureImage", "captureVideo"}) {
    SCOPED_TRACE(action);
    const auto answer = call("Capture", action, Json::array({Json::object()}));
    EXPECT_EQ(answer[0], "fail") << answer.dump();
    EXPECT_THAT(testing::changed(before, filesBelow(home())), ::testing::IsEmpty());
  }
  fs::remove(home() / "filler");
  for (const auto* action : {"captureImage", "captureVideo"}) {
    SCOPED_TRACE(action);
    const auto answer = call("Capture", action, Json::array({Json::object()}));
    // An assertion, because the next line reads into the list that only a successful answer holds.
    ASSERT_EQ(answer[0], "ok") << answer.dump();
    EXPECT_GT(answer[1][0]["size"].get<double>(), 0);
  }
}

TEST_F(DiskFaults,
       a_recording_on_a_full_disk_fails_keeps_the_earlier_file_and_succeeds_once_space_is_freed) {
  startHost(R"({"microphone": {"pipeline": "audiotestsrc"}})");
  // Stands in for call(), as a recording reports through the Media object's callbacks. The page
  // stops the note as soon as it runs, and the entry is filled when it has stopped or failed.
  const auto record = [this] {
    eval("record('r" + std::to_string(++_calls) + "', 'note.wav')");
    const auto id = "calls['r" + std::to_string(_calls) + "']";
    EXPECT_TRUE(runUntil([&] { return eval("String(" + id + " !== null)") == "true"; },
                         std::chrono::seconds(30)));
    return Json::parse(eval("JSON.stringify(" + id + ")"));
  };
  // Recordings in tmp that still carry a working name, such as one containing ".wav.mvl-". None
  // may remain once a recording has ended.
  const auto hidden = [this] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home() / "tmp")) {
      if (entry.path().filename().string().find(".wav.mvl-") != std::string::npos) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  };
  writeUnder(home() / "tmp/note.wav", "an earlier recording");
  const auto before = filesBelow(home());
  testing::fillDisk(home());
  EXPECT_EQ(record()[0], "fail");
  EXPECT_THAT(testing::changed(before, filesBelow(home())), ::testing::IsEmpty());
  fs::remove(home() / "filler");
  EXPECT_EQ(record()[0], "ok");
  // A plain PCM WAV header takes 44 bytes, so a larger file holds sound as well.
  EXPECT_GT(fs::file_size(home() / "tmp/note.wav"), 44u);
  EXPECT_THAT(hidden(), ::testing::IsEmpty());

  eval("recordAndRelease('released.wav')");
  // recordAndRelease leaves nothing in `calls`, so the disk is polled instead. The error must be
  // checked too: for a missing file file_size returns the largest possible value, which is above
  // 44.
  const auto kept = [&] {
    std::error_code error;
    return hidden().empty() && fs::file_size(home() / "tmp/released.wav", error) > 44 && !error;
  };
  EXPECT_TRUE(runUntil(kept, std::chrono::seconds(30)));
}

TEST_F(DiskFaults, a_contact_saved_on_a_full_disk_fails_and_the_store_keeps_its_people) {
  const auto store = home() / "contacts.sqlite";
  // The store lies on the small disk. Doubled braces are literal ones for fmt, and the path is
  // dumped as JSON to get its quotes.
  startHost(fmt::format(R"({{"contacts": {{"authorization": "granted", "store": {},
                                           "records": [{{"nickname": "First"}}]}}}})",
                        Json(store.string()).dump()));
  // A list with one record; its 64 KiB note makes sure the save needs new space in the store.
  const Json contact = {{{"nickname", "Second"}, {"note", std::string(64 * 1024, 'n')}}};
  // The store opens at its first use, and is filled from the records then.
  ASSERT_EQ(call("Contacts", "search", {{"*"}, {{"multiple", true}}})[1].size(), 1u);
  const auto before = filesBelow(home());
  testing::fillDisk(home());
  EXPECT_EQ(call("Contacts", "save", contact)[0], "fail");
  EXPECT_THAT(testing::changed(before, filesBelow(home())), ::testing::IsEmpty());
  fs::remove(home() / "filler");
  EXPECT_EQ(call("Contacts", "save", contact)[0], "ok");
  std::string integrity;
  // "First" from the records and "Second" from the save that succeeded; the refused save added
  // nobody.
  EXPECT_EQ(personCount(store, &integrity), 2);
  EXPECT_EQ(integrity, "ok");
}

TEST_F(DiskFaults, a_contacts_store_first_opened_on_a_full_disk_opens_once_space_is_freed) {
  const auto store = home() / "contacts.sqlite";
  startHost(fmt::format(R"({{"contacts": {{"authorization": "granted", "store": {},
                                           "records": [{{"nickname": "First"}}]}}}})",
                        Json(store.string()).dump()));
  const Json everyone = {{"*"}, {{"multiple", true}}};
  const auto before = filesBelow(home());
  testing::fillDisk(home());
  // The first use of the store, so creating and filling it is what meets the full disk. The check
  // after it shows that no half-made store stays behind.
  EXPECT_EQ(call("Contacts", "search", everyone)[0], "fail");
  EXPECT_THAT(testing::changed(before, filesBelow(home())), ::testing::IsEmpty());
  fs::remove(home() / "filler");
  const auto found = call("Contacts", "search", everyone);
  ASSERT_EQ(found[0], "ok") << found.dump();
  // Exactly one person: the records were neither lost by the failed opening nor added twice.
  EXPECT_EQ(found[1].size(), 1u);
}

TEST_F(DiskFaults, a_contacts_import_to_a_full_disk_changes_nothing) {
  const auto store = home() / "contacts.sqlite";
  dir.write("one.vcf", vCards(1));
  dir.write("many.vcf", vCards(300));
  // Runs the command-line import as a separate process. It inherits this program's mount
  // namespace, so it sees the same small disk.
  const auto import = [&](std::string_view file) {
    return testing::runProgram({MAVREL_EXECUTABLE, "contacts", "import",
                                (dir.path() / file).string(), "--store", store.string()});
  };
  ASSERT_EQ(import("one.vcf").exitCode, 0);
  const auto before = filesBelow(home());
  testing::fillDisk(home());
  // The store does not even open without room for its shared memory, or refuses the import.
  EXPECT_NE(import("many.vcf").exitCode, 0);
  EXPECT_THAT(testing::changed(before, filesBelow(home())), ::testing::IsEmpty());
  fs::remove(home() / "filler");
  std::string integrity;
  EXPECT_EQ(personCount(store, &integrity), 1);
  EXPECT_EQ(integrity, "ok");
  EXPECT_EQ(import("many.vcf").exitCode, 0);
  // 1 + 300: "Person 0" is in both files and counts twice, as an import adds people without
  // merging them.
  EXPECT_EQ(personCount(store, &integrity), 301);
}

// Plugins made and used, then the folder turns read-only under the running host.
TEST_F(DiskFaults, a_read_only_folder_refuses_every_write_and_reads_go_on) {
  // Two photos: one taken before the folder turns read-only, one after.
  startHost(R"({"camera": {"pipeline": "videotestsrc"},
                "answers": [{"screen": "camera", "take": true}, {"screen": "camera", "take": true}]})");
  testing::TransferServer server;
  server.route("/payload", [](SoupServerMessage* message) {
    testing::TransferServer::respond(message, 200, "payload");
  });
  const auto url = [](std::string_view name) { return fmt::format("{}/{}", kPersistent, name); };
  const Json download = {server.url("/payload"), url("dl.bin"), false, "d1"};
  // These calls must succeed first, so that the plugins are in use and there are files to refuse
  // changes to and to read back.
  ASSERT_EQ(call("File", "write", {url("kept.txt"), "kept", 0}), ok(4));
  ASSERT_EQ(call("FileTransfer", "download", download)[0], "ok");
  ASSERT_EQ(call("Capture", "captureImage", Json::array({Json::object()}))[0], "ok");
  storeWebData("web data", "old backup");
  const auto before = filesBelow(home());
  // Comes after the snapshot and after every file the test needs, since nothing below home() can
  // be written from here on.
  ASSERT_TRUE(testing::remountReadOnly(home())) << std::strerror(errno);

  struct Case {
    std::string label;
    std::string service;
    std::string action;
    Json args;
    Json refused;
  };
  // kept.txt holds 4 bytes, so offset 4 appends and a length of 1 would cut it short.
  const std::vector<Case> cases = {
      {"replace", "File", "write", {url("kept.txt"), "new", 0}, fail(kNoModificationAllowed)},
      {"append", "File", "write", {url("kept.txt"), "new", 4}, fail(kNoModificationAllowed)},
      {"new file", "File", "write", {url("new.txt"), "new", 0}, fail(kNoModificationAllowed)},
      {"truncate", "File", "truncate", {url("kept.txt"), 1}, fail(kNoModificationAllowed)},
      {"remove", "File", "remove", {url("kept.txt")}, fail(kNoModificationAllowed)},
      {"folder",
       "File",
       "getDirectory",
       {kPersistent, "sub", {{"create", true}}},
       fail(kNoModificationAllowed)},
  };
  for (const auto& [label, service, action, args, refused] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(call(service, action, args), refused);
  }
  const auto downloaded = call("FileTransfer", "download", download);
  EXPECT_EQ(downloaded[0], "fail");
  EXPECT_EQ(downloaded[1]["code"], 1) << downloaded.dump();
  const auto backedUp = call("LocalStorage", "backup", Json::array());
  EXPECT_EQ(backedUp[0], "fail") << backedUp.dump();
  EXPECT_EQ(call("Capture", "captureImage", Json::array({Json::object()}))[0], "fail");
  // One check for all the refused calls together, the download, backup and photo included.
  EXPECT_THAT(testing::changed(before, filesBelow(home())), ::testing::IsEmpty());
  EXPECT_EQ(call("File", "readAsText", {url("kept.txt"), "UTF-8", 0, -1}), ok("kept"));
  // Still the text of the first download, which the refused one did not touch.
  EXPECT_EQ(call("File", "readAsText", {url("dl.bin"), "UTF-8", 0, -1}), ok("payload"));
}

}  // namespace
}  // namespace mavrel
