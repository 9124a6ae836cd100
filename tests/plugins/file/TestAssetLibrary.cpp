// The photo library of a real folder and the read-only "assets-library" file system over it:
// stable asset URLs, confinement to the folder, saving, permission, and every answer of the file
// system.
#include "plugins/file/MVLAssetLibraryFilesystem.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backends/jsc/JscPlatform.h"
#include "base/RunLoop.h"
#include "host/Platform.h"
#include "host/RequestServing.h"
#include "plugins/file/MVLFilesystemURLProtocol.h"
#include "plugins/file/MVLLocalFilesystem.h"
#include "ports/PhotoLibrary.h"
#include "scripted/Devices.h"
#include "scripted/PhotoFolder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads in binary mode so the bytes are compared exactly. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

Bytes bytesOf(std::string_view text) {
  // The view's length is used, so the bytes do not include a literal's terminating NUL.
  return Bytes(text.begin(), text.end());
}

std::string hexOf(std::string_view bytes) {
  std::string hex;
  // The unsigned type matters: a byte above 0x7F in a signed char would be formatted as a negative
  // number and not as two hex digits.
  for (const unsigned char byte : bytes) {
    hex += fmt::format("{:02X}", byte);
  }
  return hex;
}

// The name must already be percent-escaped, while the relative path is given raw and written as
// hex: "a.jpg" becomes 612E6A7067. Nothing is checked, so tests can also build URLs that the
// library itself would not hand out.
std::string assetURL(std::string_view name, std::string_view relative, std::string_view ext) {
  return fmt::format("assets-library://asset/{}?id={}&ext={}", name, hexOf(relative), ext);
}

// A library in "pics" beside a sibling "pics2" and a folder "outside", each with a secret.
class AssetLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new platform has to be in place before useDevices() below, which configures whichever
    // platform is current. The previous one is kept for TearDown().
    previous =
        installPlatform(std::make_unique<JscPlatform>(AppDirectories::under(dir.path() / "data")));
    dir.write("pics/a.jpg", "jpeg bytes");
    dir.write("pics/2024/b c.PNG", "png bytes");
    dir.write("pics/notes.txt", "not a picture");
    // A folder with a picture's name, to show that the extension alone does not make an item.
    fs::create_directories(dir.path() / "pics/folder.jpg");
    dir.write("pics2/secret.jpg", "sibling secret");
    dir.write("outside/secret.jpg", "outside secret");
    // The links cover absolute and relative targets, files and folders. A relative target is
    // resolved from the folder of the link, so "../outside" leads out of "pics", while "a.jpg"
    // stays inside it.
    fs::create_symlink(dir.path() / "outside/secret.jpg", library() / "link-out.jpg");
    fs::create_symlink("../outside/secret.jpg", library() / "relative-out.jpg");
    fs::create_symlink(dir.path() / "outside", library() / "dir-out");
    fs::create_symlink(dir.path() / "pics2", library() / "sibling");
    fs::create_symlink("a.jpg", library() / "inside.jpg");
    useDevices(R"({"photos": {"authorization": "granted", "folder": "pics"}})");
  }
  void TearDown() override {
    // Answers still queued on the run loop are delivered while this test's platform is installed,
    // and not after the previous one is back.
    RunLoop::main().runUntilIdle();
    installPlatform(std::move(previous));
  }

  // The JSON comes from the string and no file is written here. The path serves as the base for
  // relative names, so the folder "pics" is the one in the temporary directory. Each call also
  // starts a new run as far as permission is concerned.
  void useDevices(std::string_view json) const {
    currentPlatform().devices().use(DevicesFile::parse(json, dir.path() / "devices.json"));
  }
  fs::path library() const { return dir.path() / "pics"; }

  // The callback writes to a local variable by reference, so this works only while the file system
  // answers before readFileAtURL() returns. An answer delivered later would reach a variable that
  // no longer exists. The same holds for metadata() below. The default end of -1 reads to the end
  // of the file.
  FileReadResult read(std::string_view url, std::int64_t start = 0, std::int64_t end = -1) const {
    FileReadResult answer;
    assets.readFileAtURL(MVLFilesystemURL::fileSystemURLWithString(url), start, end,
                         [&answer](FileReadResult result) { answer = std::move(result); });
    return answer;
  }
  MVLPluginResult metadata(std::string_view url) const {
    MVLPluginResult answer;
    assets.getFileMetadataForURL(MVLFilesystemURL::fileSystemURLWithString(url),
                                 [&answer](MVLPluginResult result) { answer = std::move(result); });
    return answer;
  }

  // Declared first and so destroyed last, which keeps the folder in place until the members below
  // are gone.
  TempDir dir;
  testing::LogCapture log;
  std::unique_ptr<Platform> previous;
  MVLAssetLibraryFilesystem assets;
};

TEST_F(AssetLibrary, urls_name_their_file_and_stay_the_same) {
  const auto photos = photoLibrary();
  const auto a = photos->assetForFile(library() / "a.jpg");
  ASSERT_TRUE(a);
  // The id is the hex form of the path relative to the library, and ext is the extension in
  // capitals. Nothing in the URL depends on the run or on the machine's folder names.
  EXPECT_EQ(a->url, "assets-library://asset/a.jpg?id=612E6A7067&ext=JPG");
  EXPECT_EQ(a->mimeType, "image/jpeg");
  EXPECT_EQ(a->size, 10u);
  EXPECT_EQ(a->file, library() / "a.jpg");

  const auto b = photos->assetForFile(library() / "2024/b c.PNG");
  ASSERT_TRUE(b);
  // The name in the URL is just the escaped file name, while the id covers the subfolder too, as
  // the hex of "2024/b c.PNG".
  EXPECT_EQ(b->url, "assets-library://asset/b%20c.PNG?id=323032342F6220632E504E47&ext=PNG");
  EXPECT_EQ(b->mimeType, "image/png");
  // Another library of the same folder, as a later run has, finds the same items.
  const auto again = photoLibrary()->find(b->url);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->file, library() / "2024/b c.PNG");
  EXPECT_EQ(photos->read(b->url, 0), bytesOf("png bytes"));
  // The arguments are an offset and a length: 3 bytes from offset 4 of "png bytes" are "byt". The
  // file system's read takes an end position instead.
  EXPECT_EQ(photos->read(b->url, 4, 3), bytesOf("byt"));
  // An offset past the end is not a failure. It gives an empty result, whereas an unknown item
  // gives none.
  EXPECT_EQ(photos->read(b->url, 100), Bytes());
  EXPECT_EQ(photos->folder(), library());
}

TEST_F(AssetLibrary, urls_never_reach_outside_the_library) {
  struct Case {
    std::string what;
    std::string url;
  };
  // The id picks the file, and the name and extension must agree with it. The decoded path is
  // judged by where it really leads: "2024/../../outside" climbs two levels and leaves the
  // library, and "pics2" begins with the same letters as "pics" without being inside it. Links are
  // followed before that decision. Some cases stay inside but name no item, such as a folder, a
  // text file or an id with an odd number of hex digits.
  const std::vector<Case> cases = {
      {"parent segment", assetURL("secret.jpg", "../outside/secret.jpg", "JPG")},
      {"parent inside the path", assetURL("secret.jpg", "2024/../../outside/secret.jpg", "JPG")},
      {"sibling folder with the same prefix", assetURL("secret.jpg", "../pics2/secret.jpg", "JPG")},
      {"absolute path",
       assetURL("secret.jpg", (dir.path() / "outside/secret.jpg").string(), "JPG")},
      {"escaped separators in the name", "assets-library://asset/..%2Foutside%2Fsecret.jpg?id=" +
                                             hexOf("../outside/secret.jpg") + "&ext=JPG"},
      {"escaped dots in the id", "assets-library://asset/..?id=%32%45%32%45&ext="},
      {"escaped separator in the id",
       "assets-library://asset/secret.jpg?id=2E2E%32F6F7574736964652F7365637265742E6A7067"},
      {"link to a file outside", assetURL("link-out.jpg", "link-out.jpg", "JPG")},
      {"relative link outside", assetURL("relative-out.jpg", "relative-out.jpg", "JPG")},
      {"through a folder link outside", assetURL("secret.jpg", "dir-out/secret.jpg", "JPG")},
      {"through a link to the sibling", assetURL("secret.jpg", "sibling/secret.jpg", "JPG")},
      {"NUL in the path", assetURL("a.jpg", std::string("a.jpg\0.jpg", 10), "JPG")},
      {"name of another file", assetURL("b.jpg", "a.jpg", "JPG")},
      {"extension of another type", assetURL("a.jpg", "a.jpg", "PNG")},
      {"no id", "assets-library://asset/a.jpg?ext=JPG"},
      {"id not hex", "assets-library://asset/a.jpg?id=ABC&ext=JPG"},
      {"a folder", assetURL("folder.jpg", "folder.jpg", "JPG")},
      {"not a picture or video", assetURL("notes.txt", "notes.txt", "TXT")},
      {"missing", assetURL("gone.jpg", "gone.jpg", "JPG")},
      {"another host", "assets-library://other/a.jpg?id=612E6A7067&ext=JPG"},
  };
  const auto photos = photoLibrary();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.url);
    // Both the library and the file system over it are asked. Every case gets the same NotFound as
    // a file that does not exist, with no data.
    EXPECT_FALSE(photos->find(c.url));
    EXPECT_FALSE(photos->read(c.url, 0));
    EXPECT_EQ(read(c.url).error, FileError::NotFound);
    EXPECT_FALSE(read(c.url).data);
  }
  // The opposite direction: no URL may be made for these files. The last three paths begin with
  // the library's folder, so comparing the beginning of the path would accept them.
  for (const auto& outside : {dir.path() / "pics2/secret.jpg", dir.path() / "outside/secret.jpg",
                              library() / "link-out.jpg", library() / "dir-out/secret.jpg",
                              library() / "../pics2/secret.jpg"}) {
    SCOPED_TRACE(outside);
    EXPECT_FALSE(photos->assetForFile(outside));
  }
  // A link that stays inside is an item of its own.
  EXPECT_EQ(photos->read(assetURL("inside.jpg", "inside.jpg", "JPG"), 0), bytesOf("jpeg bytes"));
}

TEST_F(AssetLibrary, saving_adds_new_files_and_never_overwrites_one) {
  const auto photos = photoLibrary();
  std::string error;
  // Every name the next seconds could take is already there.
  const auto now = std::time(nullptr);
  std::vector<fs::path> existing;
  // Saved pictures are named after the local time to the second. Taking the names for this second
  // and the two after it makes a save within that time collide and look for another name.
  for (std::time_t second = now; second < now + 3; ++second) {
    std::tm local{};
    localtime_r(&second, &local);
    // The name takes 23 characters and its terminator, so 32 bytes are enough.
    char name[32];
    std::strftime(name, sizeof name, "IMG_%Y%m%d_%H%M%S.jpg", &local);
    existing.push_back(dir.write(fs::path("pics") / name, "kept"));
  }
  std::vector<std::string> urls;
  for (const auto* content : {"first", "second", "third"}) {
    const auto saved = photos->save(bytesOf(content), "jpg", error);
    ASSERT_TRUE(saved) << error;
    EXPECT_EQ(contentOf(saved->file), content);
    EXPECT_EQ(saved->file.parent_path(), library());
    // The URL returned by save() has to lead back to the file just written, without the library
    // being opened again.
    EXPECT_EQ(photos->find(saved->url)->file, saved->file);
    urls.push_back(saved->url);
  }
  // The three saves may well fall within one second, so the time alone cannot keep their names
  // apart.
  EXPECT_NE(urls[0], urls[1]);
  EXPECT_NE(urls[1], urls[2]);
  for (const auto& file : existing) {
    EXPECT_EQ(contentOf(file), "kept");
  }
  EXPECT_TRUE(photos->save(bytesOf("png"), "png", error));
  // The extension decides what is accepted, and the refusal names both the accepted kinds and the
  // one given.
  EXPECT_FALSE(photos->save(bytesOf("gif"), "gif", error));
  EXPECT_EQ(error, "pictures are saved as jpg or png, not \"gif\"");
}

TEST_F(AssetLibrary, saving_needs_a_library_and_the_users_permission) {
  // Counts the entries directly in the folder. Taking it before and after shows that a refused
  // save leaves nothing behind, not even a partial file.
  const auto count = [this] { return std::distance(fs::directory_iterator(library()), {}); };
  const auto before = count();
  std::string error;
  useDevices(R"({"photos": {"authorization": "denied", "folder": "pics"}})");
  EXPECT_FALSE(photoLibrary()->save(bytesOf("x"), "jpg", error));
  EXPECT_EQ(error, "has no access to the photo library");
  // No library at all is reported differently from a library the user has refused.
  EXPECT_FALSE(unavailablePhotoLibrary()->save(bytesOf("x"), "jpg", error));
  EXPECT_EQ(error, "this machine has no photo library");
  EXPECT_EQ(count(), before);
  // A folder not made yet is made by the first picture.
  useDevices(R"({"photos": {"folder": "new/pics"}})");
  // The JSON names no authorization here, and saving is allowed in that case. The relative folder
  // is again resolved against the temporary directory.
  const auto saved = photoLibrary()->save(bytesOf("x"), "jpg", error);
  ASSERT_TRUE(saved) << error;
  EXPECT_EQ(saved->file.parent_path(), dir.path() / "new/pics");
}

TEST_F(AssetLibrary, undetermined_permission_is_asked_once_per_run) {
  useDevices(R"({"photos": {"authorization": "undetermined", "folder": "pics"},
                 "answers": [{"screen": "permission", "allow": true}]})");
  const auto photos = photoLibrary();
  EXPECT_EQ(photos->authorization(), MediaAuthorization::Undetermined);
  std::vector<MediaAuthorization> answers;
  // The answer arrives through the run loop and not during the call, so the list is still empty on
  // the next line and the loop has to run before it is checked.
  photos->requestAuthorization([&](MediaAuthorization answer) { answers.push_back(answer); });
  EXPECT_TRUE(answers.empty());
  RunLoop::main().runUntilIdle();
  // The script holds a single answer. The second request, made through another library object, is
  // therefore answered from the first decision, which belongs to the run and not to the object.
  photoLibrary()->requestAuthorization(
      [&](MediaAuthorization answer) { answers.push_back(answer); });
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(answers, (std::vector{MediaAuthorization::Granted, MediaAuthorization::Granted}));
  EXPECT_EQ(photoLibrary()->authorization(), MediaAuthorization::Granted);
  // A new run asks again.
  useDevices(R"({"photos": {"authorization": "undetermined", "folder": "pics"},
                 "answers": [{"screen": "permission", "allow": false}]})");
  // The granted answer from before is gone, because useDevices() started a new run with its own
  // script.
  EXPECT_EQ(photoLibrary()->authorization(), MediaAuthorization::Undetermined);
  photoLibrary()->requestAuthorization(
      [&](MediaAuthorization answer) { answers.push_back(answer); });
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(answers.back(), MediaAuthorization::Denied);
}

TEST_F(AssetLibrary, the_file_system_reads_items_and_their_metadata) {
  const auto url = assetURL("b%20c.PNG", "2024/b c.PNG", "PNG");
  const auto whole = read(url);
  EXPECT_EQ(whole.error, FileError::None);
  EXPECT_EQ(whole.data, bytesOf("png bytes"));
  EXPECT_EQ(whole.mimeType, "image/png");
  // The end position is exclusive, so 4 to 7 covers bytes 4, 5 and 6.
  EXPECT_EQ(read(url, 4, 7).data, bytesOf("byt"));
  // An end before the start is treated like no end at all, so the read goes from byte 4 to the end
  // of the file.
  EXPECT_EQ(read(url, 4, 2).data, bytesOf("bytes"));
  // The same item through its mvlfile URL.
  const auto local =
      "mvlfile://localhost/assets-library/asset/b%20c.PNG?id=" + hexOf("2024/b c.PNG") + "&ext=PNG";
  // In this form the first path segment names the file system and the rest, with the query,
  // identifies the item.
  EXPECT_EQ(read(local).data, bytesOf("png bytes"));

  const auto answer = metadata(url);
  ASSERT_EQ(answer.status(), MVLCommandStatus::OK);
  const auto& meta = *answer.message();
  EXPECT_EQ(meta["size"], 9);
  // The name is plain text for display, while fullPath below stays escaped and keeps the query,
  // since the id in it is what finds the file.
  EXPECT_EQ(meta["name"], "b c.PNG");
  EXPECT_EQ(meta["type"], "image/png");
  EXPECT_EQ(meta["fullPath"], "/asset/b%20c.PNG?id=" + hexOf("2024/b c.PNG") + "&ext=PNG");
  struct stat info {};
  ASSERT_EQ(::stat((library() / "2024/b c.PNG").c_str(), &info), 0);
  // The date is in milliseconds with a fraction: whole seconds times 1000 plus nanoseconds divided
  // by a million. The tolerance below is one microsecond, which leaves room for rounding in a
  // double of this size.
  const double expected = static_cast<double>(info.st_mtim.tv_sec) * 1000 +
                          static_cast<double>(info.st_mtim.tv_nsec) / 1e6;
  EXPECT_NEAR(meta["lastModifiedDate"].get<double>(), expected, 0.001);

  const auto missing = metadata(assetURL("gone.jpg", "gone.jpg", "JPG"));
  EXPECT_EQ(missing.status(), MVLCommandStatus::IOError);
  // A missing item is reported as a bare numeric code and not as an object.
  EXPECT_EQ(*missing.message(), static_cast<int>(FileError::NotFound));
}

TEST_F(AssetLibrary, a_refused_library_answers_security_errors) {
  // Permission that has not been decided is treated as a refusal here: the read gets its answer at
  // once, with no question put to the user.
  for (const auto* authorization : {"denied", "restricted", "undetermined"}) {
    SCOPED_TRACE(authorization);
    useDevices(
        fmt::format(R"({{"photos": {{"authorization": "{}", "folder": "pics"}}}})", authorization));
    const auto url = assetURL("a.jpg", "a.jpg", "JPG");
    const auto answer = read(url);
    EXPECT_EQ(answer.error, FileError::Security);
    EXPECT_FALSE(answer.data);
    const auto meta = metadata(url);
    EXPECT_EQ(meta.status(), MVLCommandStatus::IOError);
    // The message is text here, unlike the numeric code for a missing item, so a caller has to
    // look at its type before using it.
    EXPECT_TRUE(meta.message()->is_string());
  }
  EXPECT_TRUE(log.contains("Error: the user denied access to the photo library"));
}

TEST_F(AssetLibrary, changes_are_refused_and_copies_leave_the_item) {
  const auto url = MVLFilesystemURL::fileSystemURLWithString(assetURL("a.jpg", "a.jpg", "JPG"));
  // Works only for results whose message is a number; converting a text message to int would
  // throw.
  const auto code = [](const MVLPluginResult& result) { return result.message()->get<int>(); };
  // Writing and truncating are refused with one code, removing with another, and listing with a
  // text message.
  EXPECT_EQ(code(assets.writeToFileAtURL(url, bytesOf("x"), false)),
            static_cast<int>(FileError::NoModificationAllowed));
  EXPECT_EQ(code(assets.truncateFileAtURL(url, 0)),
            static_cast<int>(FileError::NoModificationAllowed));
  EXPECT_EQ(code(assets.removeFileAtURL(url)), static_cast<int>(FileError::InvalidModification));
  EXPECT_EQ(*assets.readEntriesAtURL(url).message(),
            "readEntries not supported for assets-library URLs.");
  // The path leaves out the query. In the scheme's own URL "asset" is the host and does not
  // appear, while in the mvlfile form it is part of the path. A trailing slash is dropped.
  EXPECT_EQ(assets.filesystemPathForURL(url), "/a.jpg");
  EXPECT_EQ(assets.filesystemPathForURL(MVLFilesystemURL::fileSystemURLWithString(
                "mvlfile://localhost/assets-library/asset/a.jpg/")),
            "/asset/a.jpg");
  MVLPluginResult into;
  // The library is the destination here, so even a copy of one of its own items is refused.
  assets.copyFileToURL(url, "x.jpg", assets, url, true,
                       [&](MVLPluginResult result) { into = std::move(result); });
  EXPECT_EQ(code(into), static_cast<int>(FileError::InvalidModification));

  fs::create_directories(dir.path() / "docs");
  const MVLLocalFilesystem persistent("persistent", (dir.path() / "docs").string());
  // The flag chooses between copying and moving. Moving out of the library also succeeds, but the
  // item stays, as the content check after the loop shows.
  for (const bool copy : {true, false}) {
    MVLPluginResult answer;
    const auto name = copy ? "copied.jpg" : "moved.jpg";
    persistent.copyFileToURL(persistent.URLforFullPath("/"), name, assets, url, copy,
                             [&](MVLPluginResult result) { answer = std::move(result); });
    EXPECT_EQ(answer.status(), MVLCommandStatus::OK) << answer.message()->dump();
    EXPECT_EQ(contentOf(dir.path() / "docs" / name), "jpeg bytes");
  }
  EXPECT_EQ(contentOf(library() / "a.jpg"), "jpeg bytes");
  // The entry's name keeps the query, because the name without its id would not lead back to the
  // item.
  EXPECT_EQ((*assets.makeEntryForLocalURL(url))["name"], "a.jpg?id=612E6A7067&ext=JPG");
}

TEST_F(AssetLibrary, mvlfile_urls_serve_the_items_bytes) {
  // The file systems are registered under this test object, and the same pointer is passed at the
  // end to remove them again.
  MVLFilesystemURLProtocol::setFileSystems(this, {std::make_shared<MVLAssetLibraryFilesystem>()});
  const auto handler = urlSchemeHandler("mvlfile");
  ASSERT_TRUE(handler);
  // The handler is called directly with a parsed URL, so no page or web view is involved. The
  // content type comes from the item and not from the request.
  const auto found =
      handler(*Url::parse("mvlfile://localhost/assets-library/asset/a.jpg?id=612E6A7067&ext=JPG"));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, bytesOf("jpeg bytes"));
  EXPECT_EQ(found.header("content-type"), "image/jpeg");
  const auto outside =
      handler(*Url::parse("mvlfile://localhost/assets-library/asset/secret.jpg?id=" +
                          hexOf("../outside/secret.jpg") + "&ext=JPG"));
  // A file outside the library is answered like a missing one, with status 404 and an empty body.
  EXPECT_EQ(outside.status, 404);
  EXPECT_TRUE(outside.body.empty());
  MVLFilesystemURLProtocol::clearFileSystems(this);
}

}  // namespace
}  // namespace mavrel
