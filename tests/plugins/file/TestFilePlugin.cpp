// The file plugin through the real bridge: a page in the jsc engine calls "File" with the
// page module and checks the answers.
#include "plugins/file/MVLFile.h"

#include <sys/xattr.h>

#include <fmt/format.h>

#include "base/FatalError.h"
#include "host/RequestServing.h"
#include "plugins/file/MVLLocalFilesystem.h"
#include "tests/core/bridge/HostFixture.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// Sequential steps in the page: each step calls the plugin and the answer (or failure) lands in
// `results` as [label, "ok" or "fail", value], ArrayBuffers as byte lists.
constexpr std::string_view kPrelude = R"(
  var file = mavrel.require('mavrel/file');
  var steps = [];
  function answer(label, outcome) {
    return function (value) {
      results.push([label, outcome, value instanceof ArrayBuffer ? Array.from(new Uint8Array(value)) : value]);
      next();
    };
  }
  function step(label, action) {
    var args = Array.prototype.slice.call(arguments, 2);
    steps.push(function () { file[action].apply(null, args.concat([answer(label, 'ok'), answer(label, 'fail')])); });
  }
  function next() { var s = steps.shift(); if (s) s(); }
  var P = 'mvlfile://localhost/persistent';
)";

// Drives a real host: a test may replace the config, then run() writes the page, starts the host
// and collects what the page pushed into its results. Preferences have to be written before run(),
// because the plugin takes its settings at start. Tests that call the plugin directly through
// plugin() start the host first as well.
class FilePlugin : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The class is registered under the value of the config's ios-package parameter. The page and
    // getCommandInstance use the feature name "File" instead, so the two names must stay paired
    // through the config below.
    MVLPluginRegistry::shared().registerClass<MVLFile>("MVLFile");
    useConfig("");
  }

  // The preferences are raw XML placed after the feature element. An empty text leaves the plugin
  // on its default locations and its default set of file systems. A later call replaces the config
  // written by SetUp.
  void useConfig(std::string_view preferences) const {
    // With onload set, the plugin is made when the host starts and not at its first call. The test
    // of an unknown persistent location relies on this: its page calls nothing, and start() still
    // throws.
    writeConfig(std::string(R"(<widget><feature name="File">
      <param name="ios-package" value="MVLFile"/><param name="onload" value="true"/></feature>)") +
                std::string(preferences) + "</widget>");
  }

  /// A page running `steps` (calls of `step`) once the bridge is ready.
  void writeStepsPage(std::string_view steps) const {
    const auto module = std::filesystem::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-file.js";
    std::ifstream in(module);
    std::stringstream text;
    text << in.rdbuf();
    writeFile("www/mavrel-file.js", text.str());
    // The order inside the page matters. The bridge script comes before the module that uses it,
    // results exists before the prelude's callbacks push into it, and the steps are queued before
    // next() starts the first one. With no steps, next() finds an empty queue and does nothing.
    dir.write("app/www/index.html",
              std::string("<html><head><script src=\"mavrel.js\"></script>"
                          "<script src=\"mavrel-file.js\"></script></head><body><script>\n"
                          "var results = [];\n") +
                  std::string(kPrelude) +
                  "document.addEventListener('deviceready', function () {\n" + std::string(steps) +
                  "\nnext(); });\n</script></body></html>");
  }

  /// Runs the page and answers the results by label.
  std::map<std::string, Json> run(std::string_view steps, std::size_t count) {
    // The page must be on disk before the host starts, since starting is what loads it. The count
    // has to equal the number of step calls in the text, as the wait and the size check both use
    // it.
    writeStepsPage(steps);
    startAndWaitForDeviceReady();
    const auto answers = waitForResults(count);
    EXPECT_EQ(answers.size(), count) << answers.dump();
    std::map<std::string, Json> byLabel;
    for (const auto& item : answers) {
      // The label becomes the key and the rest keeps the shape that ok() and fail() build:
      // ["write", "ok", 5] is stored as ["ok", 5]. Tests can therefore compare a whole answer or
      // reach its value with [1]. Labels must differ within one page, because a repeated one
      // overwrites the earlier answer.
      byLabel[item[0].get<std::string>()] = Json::array({item[1], item[2]});
    }
    return byLabel;
  }

  fs::path home() const { return dir.path() / "home"; }
  static Json ok(Json value) { return Json::array({"ok", std::move(value)}); }
  static Json fail(Json value) { return Json::array({"fail", std::move(value)}); }

  // Needs a running controller, and the reference must not be used after controller.reset().
  MVLFile& plugin() { return static_cast<MVLFile&>(*controller->getCommandInstance("File")); }
};

TEST_F(FilePlugin, default_registry_and_file_system_requests) {
  // The type is an index into the registered file systems: 0 is temporary and 1 is persistent, and
  // the text '0' is accepted as a number. Nine are registered by default, so 10 lies past the end
  // and -1 before the start. The size 1e18 stands for a request larger than the free space.
  auto answers = run(R"(
    step('persistent', 'requestFileSystem', 1, 0);
    step('numeric text', 'requestFileSystem', '0', 0);
    step('beyond', 'requestFileSystem', 10, 0);
    step('negative', 'requestFileSystem', -1, 0);
    step('too large', 'requestFileSystem', 1, 1e18);
    step('all', 'requestAllFileSystems');
  )",
                     6);
  EXPECT_EQ(answers["persistent"][1]["name"], "persistent");
  const auto& root = answers["persistent"][1]["root"];
  EXPECT_EQ(root["fullPath"], "/");
  EXPECT_EQ(root["name"], "/");
  EXPECT_EQ(root["isDirectory"], true);
  EXPECT_EQ(answers["numeric text"][1]["name"], "temporary");
  // Failures arrive as the numeric codes of the File API: 1 is not found, 10 is quota exceeded.
  EXPECT_EQ(answers["beyond"], fail(1));
  EXPECT_EQ(answers["negative"], fail(1));
  EXPECT_EQ(answers["too large"], fail(10));
  std::vector<std::string> names;
  for (const auto& entry : answers["all"][1]) {
    names.push_back(entry["filesystemName"]);
  }
  // The order is checked as well as the names, because a file system's place in the list is the
  // number a page passes to requestFileSystem. The disk-wide "root" is absent from the default
  // set.
  EXPECT_EQ(names, (std::vector<std::string>{"temporary", "persistent", "assets-library", "library",
                                             "library-nosync", "documents", "documents-nosync",
                                             "cache", "bundle"}));
  EXPECT_TRUE(log.contains("No filesystem of type requested"));
}

TEST_F(FilePlugin, extra_file_systems_come_from_the_preference) {
  // Names are compared without regard to case but are not trimmed. In "Documents, cache" the first
  // is accepted, while " cache" keeps its space and is refused, which is why the message shows two
  // spaces. A name given twice, as in "cache,cache", is registered once.
  for (const auto& [value, expected, unrecognised] :
       std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
           {"Documents, cache", {"documents"}, "Unrecognized extra filesystem identifier:  cache"},
           {"cache,cache,nonsense",
            {"cache"},
            "Unrecognized extra filesystem identifier: nonsense"},
           // The whole disk only when the application asks for it.
           {"root,bundle,x", {"root", "bundle"}, "Unrecognized extra filesystem identifier: x"}}) {
    SCOPED_TRACE(value);
    // Without this, a message logged in an earlier round could satisfy the log check of this one.
    log.clear();
    useConfig(R"(<preference name="iosPersistentFileLocation" value="Library"/>
                 <preference name="iosExtraFilesystems" value=")" +
              value + R"("/>)");
    auto answers = run("step('all', 'requestAllFileSystems');", 1);
    std::vector<std::string> names;
    for (const auto& entry : answers["all"][1]) {
      names.push_back(entry["filesystemName"]);
    }
    std::vector<std::string> all = {"temporary", "persistent", "assets-library"};
    // Temporary, persistent and assets-library are there whatever the preference says. The
    // accepted extras follow them in the order the preference lists them.
    all.insert(all.end(), expected.begin(), expected.end());
    EXPECT_EQ(names, all);
    EXPECT_TRUE(log.contains(unrecognised));
    // The location "Library" puts the persistent root at Library/files. The path is worked out
    // from the URL alone, and no step has created "a".
    EXPECT_EQ(plugin().filesystemPathForURL(
                  MVLFilesystemURL::fileSystemURLWithString("mvlfile://localhost/persistent/a")),
              (home() / "Library/files/a").string());
    // The host of this round has to be gone before the next one starts with a different config.
    controller.reset();
  }
}

TEST_F(FilePlugin, an_unknown_persistent_location_stops_the_program) {
  useConfig(R"(<preference name="iosPersistentFileLocation" value="elsewhere"/>)");
  // The page has no steps, so an error can come only from starting the host and not from a call to
  // the plugin.
  writeStepsPage("");
  try {
    start();
    FAIL() << "no fatal error";
  } catch (const FatalError& error) {
    EXPECT_EQ(std::string(error.what()),
              "File plugin configuration error: Please set iosPersistentFileLocation in config.xml "
              "to one of \"library\" (for new applications) or \"compatibility\" (for "
              "compatibility with previous versions)");
  }
}

TEST_F(FilePlugin, write_read_and_change_files_from_the_page) {
  // The steps share one folder and depend on their order. "create" runs before "notes" exists and
  // fails, the same call succeeds after "dir", and the removals come last. Moving a step changes
  // the answers expected of those after it.
  auto answers = run(R"(
    step('create', 'getFile', P, 'notes/a.txt', {create: true});
    step('dir', 'getDirectory', P, 'notes', {create: true});
    step('create again', 'getFile', P + '/notes', 'a.txt', {create: true});
    step('write', 'write', P + '/notes/a.txt', 'hello', 0);
    step('overwrite', 'write', P + '/notes/a.txt', 'abc', 2);
    step('text', 'readAsText', P + '/notes/a.txt', 'utf-8', 0, -1);
    step('latin1', 'readAsText', P + '/notes/a.txt', 'latin1', 0, -1);
    step('data url', 'readAsDataURL', P + '/notes/a.txt', 0, -1);
    step('range', 'readAsArrayBuffer', P + '/notes/a.txt', 1, 3);
    step('bytes', 'write', P + '/notes/b.bin', new Uint8Array([0, 255, 0xc3]), 0);
    step('binary string', 'readAsBinaryString', P + '/notes/b.bin', 0, -1);
    step('not utf-8', 'readAsText', P + '/notes/b.bin', 'UTF-8', 0, -1);
    step('number', 'write', P + '/notes/a.txt', 42, 0);
    step('metadata', 'getFileMetadata', P + '/notes/a.txt');
    step('list', 'readEntries', P + '/notes');
    step('truncate', 'truncate', P + '/notes/a.txt', 1);
    step('copy', 'copyTo', P + '/notes/a.txt', P, 'c.txt');
    step('copy over', 'copyTo', P + '/notes/a.txt', P, 'c.txt');
    step('move', 'moveTo', P + '/c.txt', P + '/notes', undefined);
    step('colon', 'moveTo', P + '/notes/c.txt', P, 'x:y');
    step('parent', 'getParent', P + '/notes/c.txt');
    step('remove full', 'remove', P + '/notes');
    step('remove root', 'remove', P);
    step('remove root slash', 'removeRecursively', P + '//');
    step('remove all', 'removeRecursively', P + '/notes');
    step('gone', 'readAsText', P + '/notes/a.txt', 'UTF-8', 0, -1);
  )",
                     26);
  // Missing parents are not created.
  EXPECT_EQ(answers["create"], fail(3));
  EXPECT_EQ(answers["dir"][1]["fullPath"], "/notes/");
  EXPECT_EQ(answers["create again"][1]["fullPath"], "/notes/a.txt");
  EXPECT_EQ(answers["write"], ok(5));
  // The answer is the number of bytes written, not the new length. Writing "abc" at 2 into "hello"
  // keeps "he", adds "abc" and ends the file there, so the text is "heabc".
  EXPECT_EQ(answers["overwrite"], ok(3));
  EXPECT_EQ(answers["text"], ok("heabc"));
  // The encoding is refused by its name, even though the content is plain ASCII that latin1 would
  // read the same way. "utf-8" in lower case is accepted.
  EXPECT_EQ(answers["latin1"], fail(5));
  EXPECT_EQ(answers["data url"], ok("data:text/plain;base64,aGVhYmM="));
  // The end of a range is exclusive: 1 to 3 of "heabc" gives "e" and "a", bytes 101 and 97.
  EXPECT_EQ(answers["range"], ok(Json::array({101, 97})));
  EXPECT_EQ(answers["bytes"], ok(3));
  // A binary string holds one character per byte. The bytes 0, 255 and 0xc3 become U+0000, U+00FF
  // and U+00C3, which take 1 + 2 + 2 = 5 bytes in UTF-8. The length is passed explicitly because
  // the text starts with a zero byte.
  EXPECT_EQ(answers["binary string"], ok(std::string("\0\xc3\xbf\xc3\x83", 5)));
  // Byte 255 cannot occur in UTF-8, so the file is refused as text, although the binary string
  // read above accepts it.
  EXPECT_EQ(answers["not utf-8"], fail(5));
  // A number is neither text nor an ArrayBuffer. This failure is a message and not a code, and the
  // size of 5 in the metadata shows that the file was left as it was.
  EXPECT_EQ(answers["number"], fail("Invalid parameter type"));
  EXPECT_EQ(answers["metadata"][1]["size"], 5);
  EXPECT_EQ(answers["list"][1].size(), 2u);
  EXPECT_EQ(answers["truncate"], ok(1));
  EXPECT_EQ(answers["copy"][1]["fullPath"], "/c.txt");
  // A copy does not replace an existing file: code 12 means that the path exists.
  EXPECT_EQ(answers["copy over"], fail(12));
  // The step passes undefined as the new name, so the item keeps its own name in the new folder.
  EXPECT_EQ(answers["move"][1]["fullPath"], "/notes/c.txt");
  EXPECT_EQ(answers["colon"], fail(5));
  EXPECT_EQ(answers["parent"][1]["fullPath"], "/notes/");
  // Plain remove refuses a folder that still has content, here a.txt, b.bin and the moved c.txt.
  // The recursive form further down takes the same folder away.
  EXPECT_EQ(answers["remove full"], fail(9));
  EXPECT_EQ(answers["remove root"], fail(6));
  // A path of extra slashes is still the root. If it were taken for an ordinary folder, the
  // recursive removal would delete the whole persistent file system.
  EXPECT_EQ(answers["remove root slash"], fail(6));
  EXPECT_EQ(answers["remove all"], ok(nullptr));
  EXPECT_EQ(answers["gone"], fail(1));
  EXPECT_TRUE(fs::is_directory(home() / "Documents"));
  EXPECT_TRUE(log.contains("Only UTF-8 encodings are currently supported by readAsText"));
}

TEST_F(FilePlugin, page_paths_stay_inside_their_file_system) {
  // The sibling's name begins with the root's name. A check that compared only the start of the
  // path would let "Documents2" pass as part of "Documents".
  dir.write("home/Documents2/secret.txt", "secret");
  dir.write("home/Documents/inside.txt", "inside");
  const std::string sibling = "file://" + (home() / "Documents2/secret.txt").string();
  const std::string inside = "file://" + (home() / "Documents/inside.txt").string();
  useConfig(R"(<preference name="iosExtraFilesystems" value="documents"/>)");
  auto answers = run(R"(
    var sibling = ')" + sibling +
                         R"(', inside = ')" + inside + R"(';
    step('dots', 'resolveLocalFileSystemURL', P + '/../Documents2/secret.txt');
    step('escaped dots', 'resolveLocalFileSystemURL', P + '/%2e%2e/Documents2/secret.txt');
    step('escaped separators', 'resolveLocalFileSystemURL', P + '/..%2FDocuments2%2Fsecret.txt');
    step('bad escape', 'resolveLocalFileSystemURL', P + '/a%zz');
    step('no such', 'resolveLocalFileSystemURL', 'mvlfile://localhost/nosuch/a.txt');
    step('sibling file url', 'resolveLocalFileSystemURL', sibling);
    step('inside file url', 'resolveLocalFileSystemURL', inside);
    step('read dots', 'readAsText', P + '/../Documents2/secret.txt', 'UTF-8', 0, -1);
    step('read escaped', 'readAsArrayBuffer', P + '/..%2FDocuments2%2Fsecret.txt', 0, -1);
    step('get dots', 'getFile', P, '../Documents2/secret.txt', {});
    step('get colon', 'getFile', P, 'a:b', {create: true});
    step('copy out', 'copyTo', P + '/inside.txt', P, '../Documents2/x.txt');
    step('copy dots', 'copyTo', P + '/inside.txt', P, '..');
    step('local path', 'getLocalFilesystemPath', P + '/inside.txt');
  )",
                     14);
  // These name no usable place, whether the dots and separators are plain or percent-escaped, so
  // resolving them gives the encoding error, code 5.
  for (const char* refused : {"dots", "escaped dots", "escaped separators", "bad escape", "no such",
                              "sibling file url"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(answers[refused], fail(5));
  }
  // The extra "documents" file system is registered too, yet a plain file URL in this folder is
  // reported as belonging to "persistent".
  EXPECT_EQ(answers["inside file url"][1]["filesystemName"], "persistent");
  EXPECT_EQ(answers["inside file url"][1]["fullPath"], "/inside.txt");
  // The read actions answer 1 where resolving the same kind of URL answers 5. A page must be ready
  // for either code.
  EXPECT_EQ(answers["read dots"], fail(1));
  EXPECT_EQ(answers["read escaped"], fail(1));
  // getFile normalises the requested path instead of refusing it. "../Documents2/secret.txt"
  // becomes "/Documents2/secret.txt" under the persistent root, where nothing exists, hence not
  // found.
  EXPECT_EQ(answers["get dots"], fail(1));
  EXPECT_EQ(answers["get colon"], fail(5));
  // The new name of a copy must be a single name. One with a separator and one that is ".." are
  // both refused, and the source is not copied.
  EXPECT_EQ(answers["copy out"], fail(5));
  EXPECT_EQ(answers["copy dots"], fail(5));
  EXPECT_EQ(answers["local path"], ok((home() / "Documents/inside.txt").string()));
  EXPECT_FALSE(fs::exists(home() / "Documents2/x.txt"));
  // The answers alone would not show a write that took place before the refusal, so the
  // neighbour's content is read back from disk.
  std::ifstream secret(home() / "Documents2/secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret");
}

TEST_F(FilePlugin, paths_directories_and_the_url_handler_of_the_running_plugin) {
  auto answers = run(R"(
    step('paths', 'requestAllPaths');
    step('create', 'getFile', 'mvlfile://localhost/temporary', 'pic.png', {create: true});
    step('write', 'write', 'mvlfile://localhost/temporary/pic.png', new Uint8Array([137, 80, 78, 71]), 0);
    step('exists', 'testFileExists', ')" +
                         (home() / "tmp/pic.png").string() + R"(');
    step('no dir', 'testDirectoryExists', ')" +
                         (home() / "tmp/pic.png").string() + R"(');
    step('free', 'getFreeDiskSpace');
  )",
                     6);
  EXPECT_EQ(answers["paths"][1]["documentsDirectory"],
            "file://" + (home() / "Documents").string() + "/");
  EXPECT_EQ(answers["paths"][1]["dataDirectory"],
            "file://" + (home() / "Library/NoCloud").string() + "/");
  EXPECT_TRUE(fs::is_directory(home() / "Library/Cloud"));
  // The two existence checks answer 1 or 0, not true or false. A file does not count as a
  // directory, so the same path gives 1 to the first and 0 to the second.
  EXPECT_EQ(answers["exists"], ok(1));
  EXPECT_EQ(answers["no dir"], ok(0));
  // The documents folder holds no "files" folder yet: the free space is that of its volume.
  const auto free = std::stoull(answers["free"][1].get<std::string>());
  const auto expected = *MVLLocalFilesystem::freeDiskSpace((home() / "Documents").string());
  // Free space can change between the two readings, so a difference below 256 MiB is accepted. The
  // values are unsigned: the smaller is taken from the larger, as the opposite order would wrap
  // round to a huge number.
  EXPECT_LT(free > expected ? free - expected : expected - free, std::uint64_t{256} << 20);
  // The handler is fetched while the plugin runs and kept past its end. Once the controller is
  // gone, the same request must find no file system and answer 404 instead of reaching for the
  // plugin.
  const auto handler = urlSchemeHandler("mvlfile");
  ASSERT_TRUE(handler);
  const auto response = handler(*Url::parse("mvlfile://localhost/temporary/pic.png"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "image/png");
  EXPECT_EQ(response.file, home() / "tmp/pic.png");
  controller.reset();
  EXPECT_EQ(handler(*Url::parse("mvlfile://localhost/temporary/pic.png")).status, 404);
}

TEST_F(FilePlugin, the_package_is_reached_through_the_command_delegate) {
  // The property list has to be in place before the host starts. The page's one step only brings
  // the plugin up, and its value is not used.
  writePlist("<dict><key>CFBundleIdentifier</key><string>org.example.files</string></dict>");
  run("step('paths', 'requestAllPaths');", 1);
  const auto delegate = plugin().commandDelegate();
  ASSERT_TRUE(delegate);
  EXPECT_EQ(delegate->packageRoot(), appDir());
  EXPECT_EQ(delegate->infoDictionaryValue("CFBundleIdentifier"), "org.example.files");
  EXPECT_EQ(delegate->infoDictionaryValue("NoSuchKey"), nullptr);
  EXPECT_EQ(plugin().filesystemPathForURL(
                MVLFilesystemURL::fileSystemURLWithString("mvlfile://localhost/bundle/config.xml")),
            (appDir() / "config.xml").string());
  // The delegate outlives the controller here. After that it answers with nothing: no package
  // root, and a null value even for the key that was found before. A null therefore does not tell
  // a missing key from a closed host.
  controller.reset();
  EXPECT_EQ(delegate->packageRoot(), std::nullopt);
  EXPECT_EQ(delegate->infoDictionaryValue("CFBundleIdentifier"), nullptr);
}

// This page does not use the prelude, whose steps wait for one another. chunk() pads to four
// characters, 7 giving "0007", and write i goes to position i * 4, so the last starts at 796 and
// the file ends at 800. The inner function gives each callback its own i.
TEST_F(FilePlugin, operations_issued_without_waiting_complete_in_order) {
  // 200 writes of 4 bytes at increasing positions, each issued before the last one answered, then
  // a read issued at once: every write lands, in order, and the read sees them all.
  dir.write("app/www/index.html", R"(<html><head><script src="mavrel.js"></script>
    <script src="mavrel-file.js"></script></head><body><script>
    var results = [], order = [];
    var file = mavrel.require('mavrel/file');
    var F = 'mvlfile://localhost/persistent/seq.txt';
    function chunk(i) { return ('000' + i).slice(-4); }
    document.addEventListener('deviceready', function () {
      for (var i = 0; i < 200; i++) {
        (function (i) {
          file.write(F, chunk(i), i * 4, function () { order.push(i); },
                     function (e) { results.push(['write failed', i, e]); });
        })(i);
      }
      file.readAsText(F, 'UTF-8', 0, -1, function (text) {
        results.push(['read', text, order.length]);
      }, function (e) { results.push(['read failed', e]); });
    });
    </script></body></html>)");
  const auto module = std::filesystem::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-file.js";
  fs::copy_file(module, appDir() / "www/mavrel-file.js");
  startAndWaitForDeviceReady();
  const auto answers = waitForResults(1);
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    expected += fmt::format("{:04}", i);
  }
  // A failed write would push an entry of its own into the results, so a lone "read" entry also
  // reports that no failure had arrived by then.
  ASSERT_EQ(answers.size(), 1u) << answers.dump();
  // The last item is the number of write callbacks that had run when the read answered. 200 shows
  // that the read did not overtake any of them.
  EXPECT_EQ(answers[0], Json::array({"read", expected, 200}));
  std::vector<int> order;
  for (int i = 0; i < 200; ++i) {
    order.push_back(i);
  }
  EXPECT_EQ(Json::parse(eval("JSON.stringify(order)")), Json(order));
}

TEST_F(FilePlugin, urls_naming_no_file_system_answer_an_encoding_error) {
  // One URL with an unknown file system goes through the calls that change, list or look up items.
  // The last step passes text that is not a URL and must fail in the same way.
  auto answers = run(R"(
    var N = 'mvlfile://localhost/nosuch/a.txt';
    step('getFile', 'getFile', N, 'b', {create: true});
    step('getDirectory', 'getDirectory', N, 'b', {create: true});
    step('getParent', 'getParent', N);
    step('setMetadata', 'setMetadata', N, {'com.apple.MobileBackup': 1});
    step('remove', 'remove', N);
    step('removeRecursively', 'removeRecursively', N);
    step('readEntries', 'readEntries', N);
    step('truncate', 'truncate', N, 0);
    step('write', 'write', N, 'x', 0);
    step('not a url', 'write', 'no url at all', 'x', 0);
  )",
                     10);
  for (const auto& [label, answer] : answers) {
    SCOPED_TRACE(label);
    // The reads are left out of this table because they answer not found for a URL that cannot be
    // used.
    EXPECT_EQ(answer, fail(5));
  }
}

TEST_F(FilePlugin, the_bundle_is_read_only_down_to_its_metadata) {
  useConfig(R"(<preference name="iosExtraFilesystems" value="bundle"/>)");
  auto answers = run(R"(
    var B = 'mvlfile://localhost/bundle';
    step('metadata', 'setMetadata', B + '/config.xml', {'com.apple.MobileBackup': 1});
    step('write', 'write', B + '/config.xml', 'x', 0);
    step('read', 'readAsText', B + '/Info.plist', 'UTF-8', 0, 5);
  )",
                     3);
  EXPECT_EQ(answers["metadata"], fail(6));
  EXPECT_EQ(answers["write"], fail(6));
  // The range 0 to 5 takes the first five characters, which shows that reading still works where
  // changes are refused.
  EXPECT_EQ(answers["read"], ok("<?xml"));
  // Asked with no buffer and size 0, getxattr gives the length of the attribute, or -1 when there
  // is none. The -1 shows that the refused call did not mark the file first.
  EXPECT_EQ(
      ::getxattr((appDir() / "config.xml").c_str(), "user.mavrel.exclude-from-backup", nullptr, 0),
      -1);
}

TEST_F(FilePlugin, other_plugins_write_only_files_of_file_systems_that_take_changes) {
  useConfig(R"(<preference name="iosExtraFilesystems" value="bundle"/>)");
  run("step('paths', 'requestAllPaths');", 1);
  // path is compared only where a file is granted, so the refused cases leave it empty.
  struct Case {
    std::string text;
    FileError refusal;
    fs::path path;
  };
  // The first case is granted although its folder "a" does not exist yet. In the bundle a new file
  // is refused just like an existing one. A file system's own root is a type mismatch, since it is
  // a folder, and a URL that leads nowhere usable is not found.
  const std::vector<Case> cases = {
      {"mvlfile://localhost/persistent/a/note.wav", FileError::None,
       home() / "Documents/a/note.wav"},
      {"mvlfile://localhost/bundle/config.xml", FileError::NoModificationAllowed, {}},
      {"mvlfile://localhost/bundle/www/new.js", FileError::NoModificationAllowed, {}},
      {"mvlfile://localhost/persistent", FileError::TypeMismatch, {}},
      {"mvlfile://localhost/persistent/", FileError::TypeMismatch, {}},
      {"mvlfile://localhost/persistent/../x", FileError::NotFound, {}},
      {"mvlfile://localhost/assets-library/x.jpg", FileError::NotFound, {}},
      {"mvlfile://localhost/nosuch/x", FileError::NotFound, {}},
      {"no url", FileError::NotFound, {}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    const auto target = plugin().writableFileForArg(testCase.text);
    EXPECT_EQ(target.refusal, testCase.refusal);
    // A file comes back exactly when there is no refusal, so callers can test either of the two.
    EXPECT_EQ(target.file.has_value(), testCase.refusal == FileError::None);
    if (target.file) {
      EXPECT_EQ(target.file->path, testCase.path);
      EXPECT_EQ(target.file->fileSystem->name(), "persistent");
    }
  }
  // A "file" URL of a disk path in the package is the package's, however it is spelt.
  const auto config = "file://" + (appDir() / "config.xml").string();
  EXPECT_EQ(plugin().writableFileForArg(config).refusal, FileError::NoModificationAllowed);
}

TEST_F(FilePlugin, closing_the_host_during_a_folder_copy_leaves_no_staging_folder) {
  // Enough to copy for a while: 300 files of 256 KiB.
  const std::string block(256 << 10, 'x');
  for (int i = 0; i < 300; ++i) {
    dir.write(fmt::format("home/Documents/big/{}.bin", i), block);
  }
  dir.write("app/www/index.html", R"(<html><head><script src="mavrel.js"></script>
    <script src="mavrel-file.js"></script></head><body><script>
    var results = [];
    document.addEventListener('deviceready', function () {
      mavrel.require('mavrel/file').copyTo('mvlfile://localhost/persistent/big',
          'mvlfile://localhost/persistent', 'copy', function () {}, function () {});
    });
    </script></body></html>)");
  fs::copy_file(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-file.js",
                appDir() / "www/mavrel-file.js");
  // A folder copy is built under a hidden name beside its destination, so names starting with a
  // dot tell whether one is under way.
  const auto staging = [this] {
    std::vector<std::string> hidden;
    for (const auto& item : fs::directory_iterator(home() / "Documents")) {
      if (item.path().filename().string().starts_with('.')) {
        hidden.push_back(item.path().filename().string());
      }
    }
    return hidden;
  };
  startAndWaitForDeviceReady();
  // Waits until the copy has visibly begun. On a fast disk it may be over before the hidden folder
  // is seen, so the finished folder counts too.
  ASSERT_TRUE(
      runUntil([&] { return !staging().empty() || fs::exists(home() / "Documents/copy"); }));
  // Closes the host with the copy possibly still running. When this returns, the hidden folder
  // must already be gone, because the next line looks at once.
  controller.reset();
  EXPECT_EQ(staging(), std::vector<std::string>{});
  // The copy either finished or left nothing.
  if (fs::exists(home() / "Documents/copy")) {
    // A folder under its final name must be complete. Fewer than 300 files would mean that a
    // partial copy had been shown as finished. The empty braces are the end iterator.
    EXPECT_EQ(std::distance(fs::directory_iterator(home() / "Documents/copy"), {}), 300);
  }
}

}  // namespace
}  // namespace mavrel
