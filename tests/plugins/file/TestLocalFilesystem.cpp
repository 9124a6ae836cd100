// Local file systems on real folders: path confinement, every operation's answers, and the
// mvlfile URL handler.
#include "plugins/file/MVLLocalFilesystem.h"

#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "backends/jsc/JscPlatform.h"
#include "host/RequestServing.h"
#include "plugins/file/MVLAssetLibraryFilesystem.h"
#include "plugins/file/MVLFilesystemURLProtocol.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that cannot be opened gives an empty text, the same as an empty file. Tests that need to
// know the difference also ask fs::exists.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Files may not grow past `limit` bytes while this lives; writes beyond fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // By default SIGXFSZ ends the process. It has to be ignored before the limit is lowered, so
    // that a write past it returns an error to the code under test.
    _previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &_previous);
    rlimit limited = _previous;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    limited.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // The limit goes back first and the signal handler second, so the signal is still ignored while
  // the low limit holds. Both settings belong to the whole process, which is why tests keep this
  // object in a short block.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &_previous);
    std::signal(SIGXFSZ, _previousHandler);
  }

 private:
  rlimit _previous{};
  void (*_previousHandler)(int) = nullptr;
};

// The root is the folder "docs" inside a temporary folder. That leaves room beside it for
// neighbours such as "docs2", which tests use to catch paths that leave the root.
class LocalFilesystem : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "docs"; }
  std::string disk(std::string_view relative) const { return (root() / relative).string(); }
  MVLFilesystemURL url(std::string_view fullPath) const { return files.URLforFullPath(fullPath); }
  void write(std::string_view relative, std::string_view content) const {
    dir.write(fs::path("docs") / relative, content);
  }
  // Gives -1 when the result has no message or the message is not a number, so a successful entry
  // cannot be mistaken for an error code.
  static std::int32_t code(const MVLPluginResult& result) {
    return result.message() && result.message()->is_number() ? result.message()->get<std::int32_t>()
                                                             : -1;
  }
  MVLPluginResult copy(std::string_view source, std::string_view destination, std::string_view name,
                       bool isCopy) const {
    MVLPluginResult answer;
    // The callback writes to a local variable by reference. This helper and read() below are valid
    // only as long as the file system calls back before its own call returns.
    files.copyFileToURL(url(destination), name, files, url(source), isCopy,
                        [&answer](MVLPluginResult result) { answer = std::move(result); });
    return answer;
  }
  FileReadResult read(std::string_view fullPath, std::int64_t start, std::int64_t end) const {
    FileReadResult answer;
    files.readFileAtURL(url(fullPath), start, end,
                        [&answer](FileReadResult result) { answer = std::move(result); });
    return answer;
  }

  TempDir dir;
  testing::LogCapture log;
  // Built from dir, so it must stay declared after it: members are initialised in the order of
  // declaration.
  MVLLocalFilesystem files{"persistent", (dir.path() / "docs").string()};

  void SetUp() override { fs::create_directories(root()); }
};

TEST_F(LocalFilesystem, paths_never_leave_the_root) {
  // The query is not part of the disk path, so "?v=1" is cut off. A trailing slash goes too, and
  // an empty path is the root itself.
  EXPECT_EQ(files.filesystemPathForFullPath("/a/b.txt?v=1"), disk("a/b.txt"));
  EXPECT_EQ(files.filesystemPathForFullPath(""), root().string());
  EXPECT_EQ(files.filesystemPathForFullPath("/dir/"), disk("dir"));
  // A ".." piece is refused wherever it would lead. "/a/.." would only return to the root, and it
  // is refused as well.
  for (const char* escaping : {"/..", "/../docs2/x", "/a/../../etc", "..", "/a/..?x"}) {
    SCOPED_TRACE(escaping);
    EXPECT_EQ(files.filesystemPathForFullPath(escaping), std::nullopt);
  }
  // A sibling whose name begins with the root's name is outside.
  EXPECT_EQ(files.fullPathForFileSystemPath((dir.path() / "docs2/x").string()), std::nullopt);
  EXPECT_EQ(files.fullPathForFileSystemPath(disk("x")), "/x");
  EXPECT_EQ(files.fullPathForFileSystemPath(root().string()), "");
  // The root's own text is cut from the front of the path. With the root "/" that takes the
  // leading slash along, so "/var/log" becomes "var/log", while under an ordinary root "/x" keeps
  // its slash.
  EXPECT_EQ(MVLLocalFilesystem("root", "/").fullPathForFileSystemPath("/var/log"), "var/log");
}

TEST_F(LocalFilesystem, requested_paths_are_normalised_inside_the_root) {
  EXPECT_EQ(MVLLocalFilesystem::normalizePath("a/b/../../c"), "c");
  // A ".." takes away the piece before it and is dropped when nothing is left. Here the first one
  // cancels "a", the second has no effect, and "b" remains.
  EXPECT_EQ(MVLLocalFilesystem::normalizePath("a/../../b"), "b");
  EXPECT_EQ(MVLLocalFilesystem::normalizePath("/../../etc"), "/etc");
  // Unlike filesystemPathForFullPath, creation does not refuse the dots. "../../etc" is reduced to
  // "/etc" and made below the root, and the last check shows that no folder appeared beside it.
  const auto created =
      files.getFileForURL(url(""), "../../etc", Json{{"create", true}, {"getDir", true}});
  ASSERT_EQ(created.status(), MVLCommandStatus::OK);
  EXPECT_EQ((*created.message())["fullPath"], "/etc/");
  EXPECT_TRUE(fs::is_directory(disk("etc")));
  EXPECT_FALSE(fs::exists(dir.path() / "etc"));
}

TEST_F(LocalFilesystem, get_file_answers_each_case) {
  fs::create_directories(disk("d"));
  write("f.txt", "x");
  struct Case {
    const char* path;
    Json options;
    MVLCommandStatus status;
    std::int32_t code;
  };
  // The rows run in order on one folder. "x/y/z" fails with 3 because its parents are missing and
  // are not made on the way. Options given as 1 count as set. The -1 in the last row is not
  // compared, since codes are checked only for failures.
  const Case cases[] = {
      {"a:b", Json{{"create", true}}, MVLCommandStatus::IOError, 5},
      {"d", Json::object(), MVLCommandStatus::IOError, 11},
      {"f.txt", Json{{"getDir", 1}}, MVLCommandStatus::IOError, 11},
      {"missing", Json::object(), MVLCommandStatus::IOError, 1},
      {"f.txt", Json{{"create", true}, {"exclusive", 1}}, MVLCommandStatus::IOError, 12},
      {"x/y/z", Json{{"create", true}, {"getDir", true}}, MVLCommandStatus::IOError, 3},
      {"f.txt", Json{{"create", "yes"}}, MVLCommandStatus::OK, -1},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.path);
    const auto result = files.getFileForURL(url(""), item.path, item.options);
    EXPECT_EQ(result.status(), item.status);
    if (item.status != MVLCommandStatus::OK) {
      EXPECT_EQ(code(result), item.code);
    }
  }
  EXPECT_TRUE(log.containsPrefix("error creating directory: "));
  // An existing folder is accepted under create without exclusive, as the kind asked for.
  const auto accepted = files.getFileForURL(url(""), "d", Json{{"create", true}});
  ASSERT_EQ(accepted.status(), MVLCommandStatus::OK);
  EXPECT_EQ((*accepted.message())["isFile"], true);
  // A leading slash in the requested path does not lead back to the root: "/new.txt" asked for
  // from "/d" is made as "/d/new.txt".
  const auto made = files.getFileForURL(url("/d"), "/new.txt", Json{{"create", true}});
  ASSERT_EQ(made.status(), MVLCommandStatus::OK);
  EXPECT_EQ((*made.message())["fullPath"], "/d/new.txt");
  EXPECT_TRUE(fs::is_regular_file(disk("d/new.txt")));
}

TEST_F(LocalFilesystem, entries_describe_files_folders_and_roots) {
  fs::create_directories(disk("docs"));
  // The second argument says whether the entry is a folder. A folder's full path and native URL
  // end in a slash, while its name does not.
  const auto folder = files.makeEntryForPath("/docs", true);
  EXPECT_EQ(folder["fullPath"], "/docs/");
  EXPECT_EQ(folder["name"], "docs");
  EXPECT_EQ(folder["filesystemName"], "persistent");
  EXPECT_EQ(folder["nativeURL"], "file://" + disk("docs") + "/");
  // "/" and the empty path both describe the root and share the full path "/", but their names
  // differ: "/" for the first and an empty text for the second.
  EXPECT_EQ(files.makeEntryForPath("/", true)["name"], "/");
  EXPECT_EQ(files.makeEntryForPath("/", true)["fullPath"], "/");
  EXPECT_EQ(files.makeEntryForPath("", true)["name"], "");
  EXPECT_EQ(files.makeEntryForPath("", true)["fullPath"], "/");
  // The query is left out of the name and the native URL. The name keeps its space, while the URL
  // has it escaped as "%20".
  const auto file = files.makeEntryForPath("/a b.txt?v=2", false);
  EXPECT_EQ(file["name"], "a b.txt");
  EXPECT_EQ(file["isFile"], true);
  EXPECT_EQ(file["nativeURL"], "file://" + disk("a%20b.txt"));
}

TEST_F(LocalFilesystem, listing_the_disk_root_gives_paths_without_leading_slash) {
  write("sub/x.txt", "x");
  const MVLLocalFilesystem rootFiles("root", "/");
  const auto listed = rootFiles.readEntriesAtURL(rootFiles.URLforFullPath(disk("sub")));
  ASSERT_EQ(listed.status(), MVLCommandStatus::OK);
  ASSERT_EQ(listed.message()->size(), 1u);
  // The expected text loses its first character because paths under the root "/" carry no leading
  // slash.
  EXPECT_EQ((*listed.message())[0]["fullPath"], disk("sub/x.txt").substr(1));
  // Listing a file instead of a folder answers not found.
  const auto empty = files.readEntriesAtURL(url("/sub/x.txt"));
  EXPECT_EQ(code(empty), 1);
}

TEST_F(LocalFilesystem, removal_keeps_the_root_and_non_empty_folders) {
  write("full/x.txt", "x");
  EXPECT_EQ(code(files.removeFileAtURL(url("/full"))), 9);
  EXPECT_EQ(code(files.removeFileAtURL(url("/missing"))), 1);
  EXPECT_EQ(files.recursiveRemoveFileAtURL(url("/full")).status(), MVLCommandStatus::OK);
  EXPECT_FALSE(fs::exists(disk("full")));
  write("keep.txt", "x");
  // Three spellings of the root, tried with both removals. The file keep.txt shows that a refused
  // recursive removal had not begun deleting.
  for (const char* rootSpelling : {"/", "//", ""}) {
    SCOPED_TRACE(rootSpelling);
    EXPECT_EQ(code(files.recursiveRemoveFileAtURL(url(rootSpelling))), 6);
    EXPECT_EQ(code(files.removeFileAtURL(url(rootSpelling))), 6);
  }
  EXPECT_EQ(contentOf(disk("keep.txt")), "x");
}

TEST_F(LocalFilesystem, writes_replace_from_the_position_to_the_end) {
  struct Case {
    std::int64_t position;
    std::string data;
    std::string expected;
  };
  // Every case starts from "hello". Position 2 keeps "he" and ends the file after the new data, so
  // an empty write at 2 simply shortens it. Position 7 lies two bytes past the end, and bytes 5
  // and 6 are filled with zeros, giving 2 + 5 + 3 = 10 bytes.
  const Case cases[] = {
      {0, "abc", "abc"},      {2, "abc", "heabc"},
      {5, "abc", "helloabc"}, {7, "abc", std::string("hello\0\0abc", 10)},
      {2, "", "he"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.position);
    write("f.txt", "hello");
    const auto result = files.writeAtPosition(url("/f.txt"), bytesOf(item.data), item.position);
    EXPECT_EQ(result.status(), MVLCommandStatus::OK);
    // The answer counts the bytes handed over, not the resulting length: position 7 still answers
    // 3.
    EXPECT_EQ(*result.message(), static_cast<std::int64_t>(item.data.size()));
    EXPECT_EQ(contentOf(disk("f.txt")), item.expected);
  }
  // A missing file is created and the position is disregarded. Asking for 4 gives "abc" with no
  // zeros in front.
  EXPECT_EQ(files.writeAtPosition(url("/new.txt"), bytesOf("abc"), 4).status(),
            MVLCommandStatus::OK);
  EXPECT_EQ(contentOf(disk("new.txt")), "abc");
  const auto empty = files.writeToFileAtURL(url("/none.txt"), {}, true);
  // With {} as the data nothing is written and no file is made, and the number in the answer is a
  // floating point one.
  EXPECT_TRUE(empty.message()->is_number_float());
  EXPECT_FALSE(fs::exists(disk("none.txt")));
}

TEST_F(LocalFilesystem, failed_writes_leave_the_earlier_content) {
  write("f.txt", "hello world");
  // One position far beyond any real file and one below zero. Both must be refused before the
  // content is touched.
  for (const std::int64_t absurd : {std::int64_t{1} << 62, std::int64_t{-1}}) {
    const auto result = files.writeAtPosition(url("/f.txt"), bytesOf("x"), absurd);
    EXPECT_NE(result.status(), MVLCommandStatus::OK);
  }
  // Lengthening to 1 << 62 bytes is reported as exceeding the quota, code 10.
  EXPECT_EQ(code(files.truncateFileAtURL(url("/f.txt"), std::uint64_t{1} << 62)), 10);
  EXPECT_EQ(contentOf(disk("f.txt")), "hello world");
  {
    const FileSizeLimit limit(16);
    // The file has 11 bytes. 64 more at position 3 would make 67, past the limit of 16, so the
    // write fails partway and the old content must remain.
    const auto result = files.writeAtPosition(url("/f.txt"), Bytes(64, 'z'), 3);
    EXPECT_EQ(result.status(), MVLCommandStatus::Error);
    EXPECT_EQ(code(result), 9);
    // Position 11 is the end of the file, so this is an append. Five bytes would still fit below
    // the limit, and they must not stay behind after the failure.
    EXPECT_NE(files.writeAtPosition(url("/f.txt"), Bytes(64, 'z'), 11).status(),
              MVLCommandStatus::OK);
  }
  EXPECT_EQ(contentOf(disk("f.txt")), "hello world");
  EXPECT_EQ(fs::directory_iterator(root())->path().filename(), "f.txt");
}

TEST_F(LocalFilesystem, truncation_answers_the_new_length) {
  write("f.txt", "hello");
  EXPECT_EQ(*files.truncateFileAtURL(url("/f.txt"), 2).message(), 2);
  EXPECT_EQ(contentOf(disk("f.txt")), "he");
  // Truncation can also lengthen a file. Going from 2 to 4 bytes adds two zeros, and the answer is
  // the new length in both directions.
  EXPECT_EQ(*files.truncateFileAtURL(url("/f.txt"), 4).message(), 4);
  EXPECT_EQ(contentOf(disk("f.txt")), std::string("he\0\0", 4));
  const auto missing = files.truncateFileAtURL(url("/missing.txt"), 3);
  // A missing file counts as a success with length 0 and is not created. Callers cannot take OK as
  // proof that the file exists.
  EXPECT_EQ(missing.status(), MVLCommandStatus::OK);
  EXPECT_EQ(*missing.message(), 0);
  EXPECT_FALSE(fs::exists(disk("missing.txt")));
}

TEST_F(LocalFilesystem, copies_and_moves_follow_the_rules) {
  struct Case {
    const char* label;
    const char* source;
    const char* destination;
    const char* name;
    bool copy;
    std::int32_t code;  // 0 for success
  };
  // The refused rows come first because the last three change the folders they rely on. Copying
  // onto an existing file is refused with 12, while a move replaces it. "/a-copy" begins with the
  // text "/a" without lying inside it, so it must not count as copying a folder into itself. It is
  // made before "/a" is moved away.
  const Case cases[] = {
      {"folder into itself", "/a", "/a", "sub", false, 9},
      {"folder copied into itself", "/a", "/a", "sub", true, 9},
      {"copy onto a file", "/f.txt", "/", "g.txt", true, 12},
      {"onto itself", "/f.txt", "/", "f.txt", false, 9},
      {"file onto a folder", "/f.txt", "/", "empty", false, 9},
      {"onto a full folder", "/a", "/", "full", false, 9},
      {"missing source", "/nothing", "/", "x", true, 1},
      {"missing destination", "/f.txt", "/nowhere", "x", true, 1},
      {"parent name", "/f.txt", "/a", "..", true, 5},
      {"name with a separator", "/f.txt", "/a", "../../out.txt", true, 5},
      {"name with a colon", "/f.txt", "/a", "x:y", true, 5},
      {"the root itself", "", "/a", "moved", false, 9},
      {"sibling prefix copy", "/a", "/", "a-copy", true, 0},
      {"file over file", "/f.txt", "/", "g.txt", false, 0},
      {"folder over empty folder", "/a", "/", "empty", false, 0},
  };
  write("f.txt", "new");
  write("g.txt", "old");
  write("a/x.txt", "inside");
  write("full/y.txt", "y");
  fs::create_directories(disk("empty"));
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    const auto result = copy(item.source, item.destination, item.name, item.copy);
    if (item.code == 0) {
      EXPECT_EQ(result.status(), MVLCommandStatus::OK);
    } else {
      EXPECT_EQ(result.status(), MVLCommandStatus::IOError);
      EXPECT_EQ(code(result), item.code);
    }
  }
  EXPECT_EQ(contentOf(disk("a-copy/x.txt")), "inside");
  EXPECT_EQ(contentOf(disk("g.txt")), "new");
  EXPECT_FALSE(fs::exists(disk("f.txt")));
  // The folder moved onto "empty" takes its place, so x.txt lies directly in it and not one level
  // deeper.
  EXPECT_EQ(contentOf(disk("empty/x.txt")), "inside");
  EXPECT_FALSE(fs::exists(disk("a")));
  // From "/a" the name "../../out.txt" would lead two levels up, out of the root and into the
  // temporary folder.
  EXPECT_FALSE(fs::exists(dir.path() / "out.txt"));
  EXPECT_TRUE(fs::is_directory(root()));
}

TEST_F(LocalFilesystem, failed_copy_leaves_nothing_behind) {
  write("a/small.txt", "s");
  // The 64 bytes are written before the limit is set. During the copy small.txt fits and big.bin
  // does not, so the failure can come with part of the folder already copied.
  write("a/big.bin", std::string(64, 'b'));
  {
    const FileSizeLimit limit(16);
    EXPECT_NE(copy("/a", "/", "b", true).status(), MVLCommandStatus::OK);
  }
  std::vector<std::string> names;
  // The iterator gives hidden names too, so a leftover working folder would show up just like a
  // partial "b".
  for (const auto& item : fs::directory_iterator(root())) {
    names.push_back(item.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"a"});
}

TEST_F(LocalFilesystem, reads_give_ranges_and_fail_cleanly) {
  write("ten.txt", "0123456789");
  // The end is exclusive: 2 to 5 gives bytes 2, 3 and 4. An end of -1 means the end of the file,
  // one past it is clipped, and an end before the start gives empty data and no error.
  EXPECT_EQ(read("/ten.txt", 2, 5).data, bytesOf("234"));
  EXPECT_EQ(read("/ten.txt", 0, -1).data, bytesOf("0123456789"));
  EXPECT_EQ(read("/ten.txt", 8, 100).data, bytesOf("89"));
  EXPECT_EQ(read("/ten.txt", 5, 2).data, Bytes());
  EXPECT_EQ(read("/ten.txt", 0, -1).mimeType, "text/plain");
  write("empty", "");
  EXPECT_EQ(read("/empty", 0, -1).data, Bytes());
  EXPECT_EQ(read("/empty", 0, -1).mimeType, "*/*");
  fs::create_directories(disk("d"));
  // Opening a pipe for reading normally waits for a writer, and there is none here. It has to be
  // turned down as not found, or the test would hang.
  ASSERT_EQ(::mkfifo(disk("pipe").c_str(), 0600), 0);
  for (const char* unreadable : {"/d", "/missing", "/pipe"}) {
    SCOPED_TRACE(unreadable);
    EXPECT_EQ(read(unreadable, 0, -1).error, FileError::NotFound);
  }
  // A sparse file far larger than one read may hand over.
  write("huge.bin", "");
  // Growing the file this way takes hardly any disk space, and the added bytes read as zero. It is
  // one byte longer than a single read may return.
  fs::resize_file(disk("huge.bin"), MVLLocalFilesystem::kMaxReadLength + 1);
  const auto huge = read("/huge.bin", 0, -1);
  EXPECT_EQ(huge.error, FileError::NotReadable);
  EXPECT_FALSE(huge.data);
  // The limit is on the length of the requested range and not on the size of the file, so three
  // bytes of the same file can be read.
  EXPECT_EQ(read("/huge.bin", 10, 13).data, Bytes(3, 0));
}

TEST_F(LocalFilesystem, metadata_of_files_and_missing_items) {
  write("m.txt", "12345");
  MVLPluginResult answer;
  files.getFileMetadataForURL(url("/m.txt"), [&](MVLPluginResult r) { answer = std::move(r); });
  ASSERT_EQ(answer.status(), MVLCommandStatus::OK);
  const auto& metadata = *answer.message();
  EXPECT_EQ(metadata["size"], 5);
  EXPECT_EQ(metadata["name"], "m.txt");
  // The type is left empty here, although a read of a ".txt" file reports "text/plain".
  EXPECT_EQ(metadata["type"], "");
  EXPECT_EQ(metadata["fullPath"], "/m.txt");
  // The time is in milliseconds. A present-day time in seconds is around 1.7e9 and would not pass
  // this bound.
  EXPECT_GT(metadata["lastModifiedDate"].get<double>(), 1.0e12);
  // The same variable receives the second answer. metadata refers to the message of the first one,
  // so its checks have to stay above this call.
  files.getFileMetadataForURL(url("/none"), [&](MVLPluginResult r) { answer = std::move(r); });
  EXPECT_EQ(answer.status(), MVLCommandStatus::Error);
  EXPECT_EQ(code(answer), 1);
  EXPECT_TRUE(log.containsPrefix("error getting metadata: "));
}

TEST_F(LocalFilesystem, backup_metadata_needs_a_number_and_an_item) {
  write("m.txt", "x");
  const auto at = url("/m.txt");
  // Both 1 and 0 are accepted for an existing item. Text, a missing key and a missing file are
  // errors, so a page cannot take a malformed value for one that was applied.
  EXPECT_EQ(files.setMetadataForURL(at, Json{{"com.apple.MobileBackup", 1}}).status(),
            MVLCommandStatus::OK);
  EXPECT_EQ(files.setMetadataForURL(at, Json{{"com.apple.MobileBackup", 0}}).status(),
            MVLCommandStatus::OK);
  EXPECT_EQ(files.setMetadataForURL(at, Json{{"com.apple.MobileBackup", "yes"}}).status(),
            MVLCommandStatus::Error);
  EXPECT_EQ(files.setMetadataForURL(at, Json::object()).status(), MVLCommandStatus::Error);
  EXPECT_EQ(files.setMetadataForURL(url("/none"), Json{{"com.apple.MobileBackup", 1}}).status(),
            MVLCommandStatus::Error);
}

TEST(MimeTypes, come_from_the_type_database_with_fallbacks) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a.txt", "text/plain"},     {"x.css", "text/css"},         {"/p/song.m4a", "audio/mp4"},
      {"photo.JPG", "image/jpeg"}, {"noextension", std::nullopt}, {"a.unknownext", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(MVLLocalFilesystem::getMimeTypeFromPath(path), expected);
  }
}

TEST_F(LocalFilesystem, read_only_file_systems_refuse_changes) {
  write("f.txt", "keep");
  // This points at the same folder that the writable file system uses. The folder itself takes
  // changes, so the refusals can come only from the access setting.
  const MVLLocalFilesystem bundle("bundle", root().string(), FilesystemAccess::ReadOnly);
  const auto at = bundle.URLforFullPath("/f.txt");
  EXPECT_EQ(code(bundle.writeAtPosition(at, bytesOf("x"), 0)), 6);
  EXPECT_EQ(code(bundle.truncateFileAtURL(at, 0)), 6);
  EXPECT_EQ(code(bundle.removeFileAtURL(at)), 6);
  // Creating a new item is refused with the same code 6 as changing an existing one.
  EXPECT_EQ(code(bundle.getFileForURL(bundle.URLforFullPath(""), "n", Json{{"create", true}})), 6);
  EXPECT_EQ(contentOf(disk("f.txt")), "keep");
  FileReadResult read;
  bundle.readFileAtURL(at, 0, -1, [&read](FileReadResult r) { read = std::move(r); });
  EXPECT_EQ(read.data, bytesOf("keep"));
}

TEST_F(LocalFilesystem, read_only_file_systems_keep_their_metadata) {
  write("config.xml", "<widget/>");
  const MVLLocalFilesystem bundle("bundle", root().string(), FilesystemAccess::ReadOnly);
  const auto answer = bundle.setMetadataForURL(bundle.URLforFullPath("/config.xml"),
                                               Json{{"com.apple.MobileBackup", 1}});
  EXPECT_EQ(answer.status(), MVLCommandStatus::Error);
  EXPECT_EQ(code(answer), 6);
  // Asks the disk itself, because a call that marked the file and then reported a refusal would
  // pass the two checks above.
  EXPECT_EQ(::getxattr(disk("config.xml").c_str(), "user.mavrel.exclude-from-backup", nullptr, 0),
            -1);
}

TEST(FileErrors, every_operation_reports_a_reason_with_one_code) {
  // The second argument of the call is the answer for errors with no reason of their own. EIO has
  // none, so the Abort passed in comes back, while a full disk and a denied permission give their
  // own codes whatever the operation.
  for (const auto& [error, expected] :
       std::vector<std::pair<int, FileError>>{{ENOSPC, FileError::QuotaExceeded},
                                              {EDQUOT, FileError::QuotaExceeded},
                                              {EROFS, FileError::NoModificationAllowed},
                                              {EACCES, FileError::NoModificationAllowed},
                                              {EPERM, FileError::NoModificationAllowed},
                                              {EIO, FileError::Abort}}) {
    SCOPED_TRACE(error);
    EXPECT_EQ(MVLLocalFilesystem::fileErrorForErrno(error, FileError::Abort), expected);
  }
}

// Links placed inside the root (by the user, an unpacked archive, another program) that lead out
// of it: nothing is read, written or made through them.
class LinksOutOfTheRoot : public LocalFilesystem {
 protected:
  void SetUp() override {
    LocalFilesystem::SetUp();
    dir.write("outside/secret.txt", "secret");
    // The ways out: an absolute link to a file, a link to a folder, a relative link, and one whose
    // target does not exist yet, where a write that followed it would create the target. The last
    // two links stay inside the root and are meant to work.
    fs::create_symlink(dir.path() / "outside/secret.txt", root() / "file-link");
    fs::create_symlink(dir.path() / "outside", root() / "dir-link");
    fs::create_symlink("../outside/secret.txt", root() / "relative-link");
    fs::create_symlink(dir.path() / "outside/new.txt", root() / "dangling-link");
    write("inside.txt", "inside");
    fs::create_symlink(root() / "inside.txt", root() / "absolute-inside");
    fs::create_symlink("inside.txt", root() / "relative-inside");
  }
  void expectOutsideUntouched() const {
    EXPECT_EQ(contentOf(dir.path() / "outside/secret.txt"), "secret");
    // The folder starts with one file, so a count of 1 reveals anything created there, whatever
    // its name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "outside"), {}), 1);
  }
};

TEST_F(LinksOutOfTheRoot, refuse_reads_writes_creation_copies_and_moves) {
  for (const char* path : {"/file-link", "/dir-link/secret.txt", "/relative-link"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(read(path, 0, -1).data);
    EXPECT_NE(files.writeAtPosition(url(path), bytesOf("pwned"), 0).status(), MVLCommandStatus::OK);
    // "secret" has 6 bytes, so this position is an append, while the one above replaces the
    // content. Both ways of writing have to refuse the link.
    EXPECT_NE(files.writeAtPosition(url(path), bytesOf("pwned"), 6).status(), MVLCommandStatus::OK);
    (void)files.truncateFileAtURL(url(path), 0);
    EXPECT_NE(copy(path, "", "copied.txt", true).status(), MVLCommandStatus::OK);
    EXPECT_FALSE(fs::exists(root() / "copied.txt"));
    EXPECT_FALSE(files.filesystemPathForURL(url(path)));
    EXPECT_FALSE(files.makeEntryForLocalURL(url(path)));
  }
  // Here the link exists but its target does not. Following it would make a new file outside the
  // root.
  EXPECT_NE(files.writeAtPosition(url("/dangling-link"), bytesOf("made"), 0).status(),
            MVLCommandStatus::OK);
  // The three ways to reach outside while creating: through the starting folder, through the
  // requested name, and through a link that is itself the name. Each is tried for a file and for a
  // folder.
  for (const auto& [base, name] : std::vector<std::pair<std::string, std::string>>{
           {"/dir-link", "made.txt"}, {"", "dir-link/made.txt"}, {"", "dangling-link"}}) {
    SCOPED_TRACE(name);
    EXPECT_NE(files.getFileForURL(url(base), name, Json{{"create", true}}).status(),
              MVLCommandStatus::OK);
    EXPECT_NE(
        files.getFileForURL(url(base), name, Json{{"create", true}, {"getDir", true}}).status(),
        MVLCommandStatus::OK);
  }
  EXPECT_NE(copy("/inside.txt", "/dir-link", "copied.txt", true).status(), MVLCommandStatus::OK);
  EXPECT_NE(copy("/inside.txt", "/dir-link", "moved.txt", false).status(), MVLCommandStatus::OK);
  EXPECT_NE(files.readEntriesAtURL(url("/dir-link")).status(), MVLCommandStatus::OK);
  // After the refused move the source must still be in its place with its content.
  EXPECT_EQ(contentOf(disk("inside.txt")), "inside");
  expectOutsideUntouched();
}

TEST_F(LinksOutOfTheRoot, links_that_stay_inside_keep_working) {
  for (const char* path : {"/absolute-inside", "/relative-inside"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read(path, 0, -1).data, bytesOf("inside"));
  }
  EXPECT_EQ(files.writeAtPosition(url("/relative-inside"), bytesOf("INS"), 0).status(),
            MVLCommandStatus::OK);
  // The write goes through the link to the file it names. "INS" replaces "inside" from 0 and ends
  // the file there.
  EXPECT_EQ(contentOf(disk("inside.txt")), "INS");
  // Position 3 is now the end of the file, so this appends. It depends on the write before it.
  EXPECT_EQ(files.writeAtPosition(url("/absolute-inside"), bytesOf("!"), 3).status(),
            MVLCommandStatus::OK);
  EXPECT_EQ(contentOf(disk("inside.txt")), "INS!");
}

class FilesystemURLHandler : public LocalFilesystem {
 protected:
  // The handler works on file systems registered for the whole process, with this fixture as their
  // owner. TearDown has to clear them under the same owner, or they would remain for later tests.
  // The platform that was installed before is kept and put back for the same reason.
  void SetUp() override {
    LocalFilesystem::SetUp();
    // The photo library of a run without devices: none.
    previous =
        installPlatform(std::make_unique<JscPlatform>(AppDirectories::under(dir.path() / "data")));
    MVLFilesystemURLProtocol::setFileSystems(
        this, {std::make_shared<MVLLocalFilesystem>("persistent", root().string()),
               std::make_shared<MVLAssetLibraryFilesystem>()});
  }
  void TearDown() override {
    MVLFilesystemURLProtocol::clearFileSystems(this);
    installPlatform(std::move(previous));
  }
  std::unique_ptr<Platform> previous;

  static URLSchemeResponse get(std::string_view text) {
    // Without a registered handler this gives a default response, so a test fails on its status
    // check instead of calling an empty function.
    const auto handler = urlSchemeHandler("mvlfile");
    return handler ? handler(*Url::parse(text)) : URLSchemeResponse{};
  }
};

TEST_F(FilesystemURLHandler, serves_files_with_their_type_and_no_caching) {
  write("style/x.css", "body{}");
  const auto response = get("mvlfile://localhost/persistent/style/x.css");
  EXPECT_EQ(response.status, 200);
  // Lower case is deliberate variety: header names are found without regard to case.
  EXPECT_EQ(response.header("content-type"), "text/css");
  EXPECT_EQ(response.header("Cache-Control"), "no-cache");
  // The response names a file on disk, whose content is read from there, so the checks open the
  // path and do not look at the body.
  ASSERT_TRUE(response.file);
  EXPECT_EQ(contentOf(*response.file), "body{}");
  EXPECT_EQ(get("mvlfile://localhost/persistent/style/x.css?v=3").status, 200);
}

TEST_F(FilesystemURLHandler, answers_404_without_body_for_anything_else) {
  write("style/x.css", "body{}");
  // "docs2" lies beside the root and shares the start of its name. The two links lead into it from
  // inside the root.
  fs::create_directories(dir.path() / "docs2");
  dir.write("docs2/secret.txt", "secret");
  fs::create_symlink(dir.path() / "docs2/secret.txt", root() / "link-out");
  fs::create_symlink(dir.path() / "docs2", root() / "dir-out");
  // A folder, an unknown file system, a path with dots, an escaped one and a link leading out all
  // get the same answer. The photo library is registered, but it holds no such item in this run.
  for (const char* missing :
       {"mvlfile://localhost/persistent/missing.css", "mvlfile://localhost/nosuchfs/a.txt",
        "mvlfile://localhost/persistent/style",
        "mvlfile://localhost/persistent/../docs2/secret.txt",
        "mvlfile://localhost/persistent/..%2F..%2Fdocs2%2Fsecret.txt",
        "mvlfile://localhost/persistent2/secret.txt",
        "mvlfile://localhost/assets-library/asset/a.JPG?id=1&ext=JPG",
        "mvlfile://localhost/persistent/link-out",
        "mvlfile://localhost/persistent/dir-out/secret.txt"}) {
    SCOPED_TRACE(missing);
    const auto response = get(missing);
    EXPECT_EQ(response.status, 404);
    // The refusal must not be cached either, so a file created later at that URL is found when it
    // is asked for again.
    EXPECT_EQ(response.header("Cache-Control"), "no-cache");
    // With no type, file or body, the answer gives no hint whether the item is missing or lies out
    // of bounds.
    EXPECT_FALSE(response.header("Content-Type"));
    EXPECT_FALSE(response.file);
    EXPECT_TRUE(response.body.empty());
  }
}

}  // namespace
}  // namespace mavrel
