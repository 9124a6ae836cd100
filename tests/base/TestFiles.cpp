// Writing files whole and claiming names: what the plugins, the scripted photo folder and the
// commands all write through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/FileDescriptor.h"
#include "base/Files.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// Each test works in its own folder, named after the process id and the test's name, so test
// processes running side by side do not see each other's files. SetUp starts it empty and TearDown
// deletes it.
class Files : public testing::Test {
 protected:
  void SetUp() override {
    _folder =
        fs::temp_directory_path() / ("mavrel-files-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by a run that died may have this very name; its
    // files would show up in names() and shift the counted names.
    fs::remove_all(_folder);
    fs::create_directories(_folder);
  }
  void TearDown() override {
    // A test may have taken the write permission away, and without it the entries of the folder
    // could not be removed.
    fs::permissions(_folder, fs::perms::owner_all);
    fs::remove_all(_folder);
  }

  // Reads in binary, so NUL and non-text bytes survive the comparison. A file that cannot be
  // opened reads as an empty string, not as an error.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Lists everything directly in the folder, so comparing the whole set also reveals a partial
  // file left behind.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(_folder)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

  fs::path _folder;
};

TEST_F(Files, a_whole_write_replaces_the_old_content_and_leaves_nothing_beside_it) {
  const auto file = _folder / "report.xml";
  ASSERT_TRUE(writeWholeFile(file, "old and longer"));
  // The explicit length of 5 (three letters, a NUL and 0xff) keeps the constructor from stopping
  // at the NUL. The old text has 14 bytes, so a write without truncation would leave its tail.
  const std::string bytes("new\0\xff", 5);
  ASSERT_TRUE(writeWholeFile(file, bytes));
  EXPECT_EQ(read(file), bytes);
  EXPECT_EQ(names(), std::set<std::string>{"report.xml"});
}

TEST_F(Files, a_failed_write_keeps_the_old_file_and_says_which_step_failed) {
  const auto file = _folder / "kept.txt";
  ASSERT_TRUE(writeWholeFile(file, "kept"));
  // A folder where the partial file would go: its bytes cannot be written.
  fs::create_directory(_folder / "kept.txt.partial");
  const auto failed = writeFileAtomically(file, std::as_bytes(std::span(std::string_view("x"))));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, FileWriteFailure::Step::Write);
  EXPECT_EQ(read(file), "kept");

  // A folder of the file's name: the bytes are written but cannot take the name.
  const auto folder = _folder / "folder";
  fs::create_directories(folder / "inside");
  const auto renamed = writeFileAtomically(folder, std::as_bytes(std::span(std::string_view("x"))));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->step, FileWriteFailure::Step::Rename);
  // After a failed rename the bytes already written must be cleaned away too.
  EXPECT_FALSE(fs::exists(_folder / "folder.partial"));
}

TEST_F(Files, claimed_names_count_past_every_taken_one_and_are_never_handed_out_twice) {
  ASSERT_TRUE(writeWholeFile(_folder / "photo_001.jpg", "taken"));
  // Looking for a free name does not take it: the first claim below still gets 002.
  EXPECT_EQ(firstFreeName(_folder, "photo_", "jpg"), _folder / "photo_002.jpg");
  std::string error;
  const auto first = claimFreeName(_folder, "photo_", "jpg", error);
  // Nothing is written to 002 between the two claims, so getting 003 here shows that claiming
  // alone occupies a name.
  const auto second = claimFreeName(_folder, "photo_", "jpg", error);
  ASSERT_TRUE(first && second) << error;
  EXPECT_EQ(*first, _folder / "photo_002.jpg");
  EXPECT_EQ(*second, _folder / "photo_003.jpg");
  EXPECT_EQ(read(_folder / "photo_001.jpg"), "taken");
  // Missing parent folders are created on the way, and counting starts at 001 in the new folder.
  EXPECT_EQ(claimFreeName(_folder / "made" / "on" / "demand", "a", "wav", error),
            _folder / "made/on/demand/a001.wav");
}

TEST_F(Files, a_folder_that_takes_no_file_gives_no_name_and_says_why) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes into read-only folders";
  }
  // Reading and searching stay allowed, so the folder can still be listed and only creating a file
  // in it fails.
  fs::permissions(_folder, fs::perms::owner_read | fs::perms::owner_exec);
  std::string error;
  EXPECT_FALSE(claimFreeName(_folder, "photo_", "jpg", error));
  EXPECT_FALSE(error.empty());
}

TEST_F(Files, every_byte_is_written_at_the_position_or_at_the_offset) {
  const auto file = _folder / "data";
  const FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const std::string start = "0123456789";
  ASSERT_EQ(writeAll(fd.get(), std::as_bytes(std::span(start))), 0);
  // The first write leaves the position at 10. Writing "ab" at offset 4 replaces the 4 and the 5
  // without moving it, so "!" lands at the end.
  ASSERT_EQ(writeAllAt(fd.get(), std::as_bytes(std::span(std::string_view("ab"))), 4), 0);
  ASSERT_EQ(writeAll(fd.get(), std::as_bytes(std::span(std::string_view("!")))), 0);
  EXPECT_EQ(read(file), "0123ab6789!");
  // The result is the errno value itself, with 0 for success, not -1.
  EXPECT_EQ(writeAll(-1, std::as_bytes(std::span(start))), EBADF);
}

}  // namespace
}  // namespace mavrel
