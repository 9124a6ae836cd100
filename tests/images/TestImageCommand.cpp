/*
 * Drives the image subcommand in process through runImageCommand and checks its exit status, its
 * printed text and the files it leaves. The fixture puts a turned JPEG and a plain PNG into a
 * temporary directory; run() turns strings into an argument array and captures both output
 * streams. Written files are read back and decoded, so size and colours are judged from the
 * result. The statuses form a contract: 0 for success or help, 1 for work that failed, 2 for a
 * wrong command line.
 */
#include "app/commands/ImageCommand.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/images/PictureFixtures.h"

namespace mavrel {
namespace {

using testing::quadrants;

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

// The list starts at the mode word, with no program name before it. Taking args by value gives
// writable character pointers, which stay valid during the call because the strings are not
// touched after argv is filled.
CommandRun run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = runImageCommand(int(argv.size()), argv.data());
  // Both captures must be ended before returning, since GoogleTest allows one active capture per
  // stream and the next run() starts new ones.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {status, out, err};
}

class ImageCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orientation 6 means a quarter turn, so the stored 400 x 300 JPEG is seen as 300 x 400.
    testing::writeFile(dir / "in.jpg",
                       testing::withExifOrientation(testing::jpegOf(quadrants(400, 300)), 6));
    testing::writeFile(dir / "in.png", testing::pngOf(quadrants(400, 300)));
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  testing::TempDir dir;
};

TEST_F(ImageCommand, fit_writes_an_upright_jpeg_of_the_fitted_size) {
  const CommandRun r = run({"fit", path("in.jpg"), path("out.jpg"), "--width", "100", "--height",
                            "100", "--quality", "80"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 300 x 400 fitted into 100 x 100 is scaled by 1/4, giving 75 x 100.
  EXPECT_EQ(r.out, path("out.jpg") + ": 75x100\n");
  const auto picture = decodePicture(testing::readFile(dir / "out.jpg"));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rasterSize(), (PixelSize{75, 100}));
  // The clockwise turn brings the stored bottom left corner, blue, to the top left and red to the
  // top right.
  EXPECT_EQ(testing::snapped(testing::cornersOf(*picture)),
            (testing::Corners{testing::kBlue, testing::kRed, testing::kWhite, testing::kGreen}));
}

TEST_F(ImageCommand, fill_writes_png_when_the_name_says_so) {
  const CommandRun r =
      run({"fill", path("in.png"), path("out.PNG"), "--width", "50.5", "--height", "50"});
  EXPECT_EQ(r.status, 0) << r.err;
  const Bytes out = testing::readFile(dir / "out.PNG");
  ASSERT_GT(out.size(), 8u);
  // A PNG signature has the letters PNG from its second byte on. The upper-case extension must
  // select that format too.
  EXPECT_EQ(out[1], 'P');
  const auto picture = decodePicture(out);
  ASSERT_TRUE(picture);
  // The fractional width 50.5 is accepted and ends as 50 whole pixels.
  EXPECT_EQ(picture->rasterSize(), (PixelSize{50, 50}));
}

TEST_F(ImageCommand, help_prints_usage) {
  const CommandRun r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: mavrel image fit|fill IN OUT"), std::string::npos);
}

TEST_F(ImageCommand, usage_mistakes_exit_2_with_a_reason) {
  // Apart from the empty list, each row spoils one thing in an otherwise plausible command line.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"shrink", "a", "b", "--width", "1", "--height", "1"},
      {"fit", path("in.jpg"), "--width", "10", "--height", "10"},
      {"fit", path("in.jpg"), path("o.jpg"), "--width", "10"},
      {"fit", path("in.jpg"), path("o.jpg"), "--width", "ten", "--height", "10"},
      {"fit", path("in.jpg"), path("o.jpg"), "--width", "10", "--height"},
      {"fit", path("in.jpg"), path("o.jpg"), "--width", "10", "--height", "10", "--quality", "0"},
      {"fit", path("in.jpg"), path("o.jpg"), "--width", "10", "--height", "10", "--quality", "101"},
      {"fit", path("in.jpg"), path("o.jpg"), "--width", "10", "--height", "10", "--colour"},
      {"fit", path("in.jpg"), path("o.jpg"), "extra", "--width", "10", "--height", "10"},
  };
  for (const auto& args : cases) {
    const CommandRun r = run(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("mavrel image: "), std::string::npos);
  }
}

TEST_F(ImageCommand, failures_exit_1_and_say_why) {
  // The JPEG start marker is there but the data stops inside the first segment's length.
  testing::writeFile(dir / "bad.jpg", Bytes{0xff, 0xd8, 0xff, 0xe0, 0x00});
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // A width of 0 parses as a number, so it counts as a failed scaling with status 1, unlike "ten",
  // which is a usage mistake.
  const Case cases[] = {
      {{"fit", path("missing.jpg"), path("o.jpg"), "--width", "10", "--height", "10"},
       "cannot read"},
      {{"fit", path("bad.jpg"), path("o.jpg"), "--width", "10", "--height", "10"}, "JPEG"},
      {{"fit", path("in.jpg"), path("o.jpg"), "--width", "0", "--height", "10"},
       "could not scale image"},
      {{"fill", path("in.jpg"), path("o.jpg"), "--width", "100000", "--height", "100000"},
       "could not scale image"},
      {{"fit", path("in.jpg"), path("no/such/dir/o.jpg"), "--width", "10", "--height", "10"},
       "cannot write"},
  };
  for (const auto& c : cases) {
    const CommandRun r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace mavrel
