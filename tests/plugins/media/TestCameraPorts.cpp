// The camera port over real GStreamer pipelines and real picture files, chosen as a run does.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/RunLoop.h"
#include "images/PictureCodec.h"
#include "ports/Camera.h"
#include "scripted/Devices.h"
#include "services/gstreamer/GstCamera.h"
#include "tests/support/FakePlatform.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::TempDir;

// The defaulted equality lets a test compare a whole vector of sizes in one expectation.
struct Size2 {
  int width = 0;
  int height = 0;
  bool operator==(const Size2&) const = default;
};

// GoogleTest finds this through the type's namespace and uses it in failure messages, so a wrong
// size reads as "4x3" instead of raw bytes.
void PrintTo(const Size2& size, std::ostream* os) {
  *os << size.width << "x" << size.height;
}

// Red above, white below: tells the first row from the last.
Bytes twoToned(int width, int height) {
  auto picture = Picture::create({width, height});
  // The split is by pixel count, not by row. 5 x 2 has 10 pixels, so indexes 0 to 4, exactly the
  // first row, are red. 4 x 3 has 12, so the red ends halfway through the middle row. The tests
  // may therefore rely on the first and last pixels alone.
  for (int i = 0; i < width * height; ++i) {
    picture->pixels()[i] = i < width * height / 2 ? 0xffff0000 : 0xffffffff;
  }
  return *encodePng(*picture);
}

struct Failure {
  CameraFailure kind;
  std::string text;
};

// A camera of the run a devices file scripts, and what it reports.
class CameraPortsTest : public ::testing::Test {
 protected:
  CameraPortsTest() { installPlatform(std::make_unique<FakePlatform>(dir.path() / "app")); }
  // The order matters: the camera goes first, then the loop runs what is still queued while the
  // platform and the recording vectors exist, and the platform is removed last. The members
  // themselves are destroyed after this body, so late callbacks still find them.
  ~CameraPortsTest() override {
    camera.reset();
    RunLoop::main().runUntilIdle();
    installPlatform(nullptr);
  }

  // The JSON is parsed from the text; the path merely places it in the test's folder, where the
  // pictures with relative names are written. Call it before open(), which asks for a camera under
  // the devices then in use.
  void script(const std::string& devices) {
    currentPlatform().devices().use(DevicesFile::parse(devices, dir.path() / "devices.json"));
  }
  void writePicture(const std::string& name, int width, int height) {
    const auto png = twoToned(width, height);
    dir.write(name, std::string(png.begin(), png.end()));
  }
  // Each call replaces the camera of an earlier one, so a reference returned before is dead
  // afterwards. The recorded frames and failures are kept: a test that opens several cameras
  // clears them or counts on from the old size.
  CameraPort& open() {
    camera = cameraPort();
    camera->onFrame = [this](const CameraFrame& frame) {
      frames.push_back({frame.width, frame.height});
      // Four bytes a pixel, so a 4 x 3 frame must hold 48. A failed ASSERT leaves just this
      // callback; the test itself runs on.
      ASSERT_EQ(frame.rgba->size(), std::size_t(frame.width) * frame.height * 4);
    };
    camera->onFailure = [this](CameraFailure kind, const std::string& text) {
      failures.push_back({kind, text});
    };
    return *camera;
  }
  // Turns the main loop until the condition holds and gives false after ten seconds, so a camera
  // that stays silent fails a test instead of hanging it.
  bool runUntil(const std::function<bool()>& done) { return RunLoop::main().runUntil(done, 10s); }

  struct Taken {
    std::optional<CameraFrame> frame;
    std::string error;
  };
  // Makes the asynchronous call look synchronous by turning the loop until the answer arrives.
  // Without an answer the expectation fails and an empty Taken comes back, with neither frame nor
  // error text.
  Taken take() {
    std::optional<Taken> taken;
    camera->takePicture([&](std::optional<CameraFrame> frame, const std::string& error) {
      EXPECT_FALSE(taken) << "answered twice";
      taken = Taken{std::move(frame), error};
    });
    EXPECT_TRUE(runUntil([&] { return taken.has_value(); }));
    return taken.value_or(Taken{});
  }

  // Declared first and so destroyed last, after the camera that may still read files in it.
  TempDir dir;
  std::unique_ptr<CameraPort> camera;
  std::vector<Size2> frames;
  std::vector<Failure> failures;
};

TEST_F(CameraPortsTest, scripted_frames_come_in_order_and_the_last_repeats) {
  writePicture("pictures/a.png", 4, 3);
  writePicture("pictures/b.png", 5, 2);
  script(R"({"camera": {"frames": ["pictures/a.png", "pictures/b.png"]}})");
  auto& port = open();
  EXPECT_TRUE(port.hasCamera(CameraFacing::Rear));
  EXPECT_TRUE(port.hasCamera(CameraFacing::Front));
  port.start(CameraFacing::Rear);
  // Nothing may be delivered from within start(): a caller can finish its own setup before the
  // first callback, which needs a turn of the loop.
  EXPECT_TRUE(frames.empty()) << "a frame inside the call";
  ASSERT_TRUE(runUntil([&] { return frames.size() >= 4; }));
  // Two scripted frames give a, b, b, b. More than four may have arrived by the time the wait
  // ends, so only the first four are compared.
  EXPECT_EQ(std::vector(frames.begin(), frames.begin() + 4),
            (std::vector<Size2>{{4, 3}, {5, 2}, {5, 2}, {5, 2}}));
  port.stop();
  EXPECT_FALSE(port.running());
}

TEST_F(CameraPortsTest, scripted_pictures_taken_are_the_next_frames_with_their_pixels) {
  writePicture("a.png", 4, 3);
  writePicture("b.png", 6, 2);
  script(R"({"camera": {"authorization": "granted", "frames": ["a.png", "b.png"]}})");
  open();
  std::vector<Size2> taken;
  for (int i = 0; i < 3; ++i) {
    const auto picture = take();
    ASSERT_TRUE(picture.frame) << picture.error;
    taken.push_back({picture.frame->width, picture.frame->height});
    if (i == 0) {
      // Red at the top, white at the bottom, as RGBA.
      const auto& rgba = *picture.frame->rgba;
      EXPECT_EQ((std::vector<int>{rgba[0], rgba[1], rgba[2], rgba[3]}),
                (std::vector<int>{255, 0, 0, 255}));
      // The last pixel of 4 x 3 starts at byte 44 of 48. Red is 255 in both halves, so the blue
      // byte at 46 is what tells white from red and proves that the rows are not upside down.
      EXPECT_EQ(rgba[rgba.size() - 4], 255);
      EXPECT_EQ(rgba[rgba.size() - 2], 255);
    }
  }
  // The third request finds the list used up and gets the last frame again, as the preview does.
  EXPECT_EQ(taken, (std::vector<Size2>{{4, 3}, {6, 2}, {6, 2}}));
  EXPECT_FALSE(camera->running());
}

TEST_F(CameraPortsTest, a_scripted_picture_that_cannot_be_read_is_an_error) {
  dir.write("broken.jpg", "not a picture");
  script(R"({"camera": {"frames": ["missing.png", "broken.jpg"]}})");
  open();
  // A frame that fails still counts as used: the second request names the second file, not the
  // first again.
  for (const char* name : {"missing.png", "broken.jpg"}) {
    const auto picture = take();
    EXPECT_FALSE(picture.frame);
    EXPECT_NE(picture.error.find(name), std::string::npos) << picture.error;
  }
  camera->start(CameraFacing::Rear);
  ASSERT_TRUE(runUntil([&] { return !failures.empty(); }));
  // The camera exists but has no readable picture to show, hence Lost and not NoCamera.
  EXPECT_EQ(failures[0].kind, CameraFailure::Lost);
  EXPECT_FALSE(camera->running());
}

TEST_F(CameraPortsTest, a_test_pipeline_gives_frames_of_its_caps_size_and_pictures) {
  script(
      R"({"camera": {"pipeline": "videotestsrc pattern=ball ! video/x-raw,width=160,height=120"}})");
  auto& port = open();
  // A picture while nothing runs starts the camera for it alone.
  auto picture = take();
  ASSERT_TRUE(picture.frame) << picture.error;
  EXPECT_EQ((Size2{picture.frame->width, picture.frame->height}), (Size2{160, 120}));
  EXPECT_FALSE(port.running());
  // Checked besides running(), since a pipeline left open after the single picture would not show
  // in the flag.
  EXPECT_EQ(runningCameraPipelines(), 0);

  port.start(CameraFacing::Front);
  ASSERT_TRUE(runUntil([&] { return frames.size() >= 3; }));
  EXPECT_EQ(frames[0], (Size2{160, 120}));
  picture = take();
  ASSERT_TRUE(picture.frame) << picture.error;
  EXPECT_TRUE(port.running()) << "a picture left the preview as it was";
  // Waiting for one more frame than before proves that the preview still delivers after the
  // picture, which the running flag alone does not.
  const auto before = frames.size();
  ASSERT_TRUE(runUntil([&] { return frames.size() > before; }));
  EXPECT_TRUE(failures.empty());
}

TEST_F(CameraPortsTest, a_pipeline_that_breaks_reports_a_failure_and_stops) {
  struct Case {
    const char* pipeline;
    CameraFailure kind;
  };
  // NoCamera stands for pipelines that cannot be built, give no video or cannot open their source.
  // Lost stands for those that open and then end or break: two buffers and no more, or a readable
  // file that is no PNG.
  const Case cases[] = {
      {"videotestsrc ! nosuchelement", CameraFailure::NoCamera},
      {"audiotestsrc", CameraFailure::NoCamera},
      {"fakesrc ! fakesink", CameraFailure::NoCamera},
      {"videotestsrc num-buffers=2", CameraFailure::Lost},
      {"filesrc location=/nonexistent/file ! pngdec", CameraFailure::NoCamera},
      {"filesrc location=junk.png ! pngdec", CameraFailure::Lost},
  };
  dir.write("junk.png", std::string(4096, 'x'));
  for (const auto& broken : cases) {
    SCOPED_TRACE(broken.pipeline);
    failures.clear();
    auto pipeline = std::string(broken.pipeline);
    // The row has a relative name because the folder is known only at run time; 8 is the length of
    // "junk.png". The text is then pasted into JSON unescaped, so a row may hold no quotes or
    // backslashes.
    if (const auto at = pipeline.find("junk.png"); at != std::string::npos) {
      pipeline.replace(at, 8, (dir.path() / "junk.png").string());
    }
    script(R"({"camera": {"pipeline": ")" + pipeline + "\"}}");
    auto& port = open();
    port.start(CameraFacing::Rear);
    ASSERT_TRUE(runUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures[0].kind, broken.kind) << failures[0].text;
    EXPECT_FALSE(failures[0].text.empty());
    EXPECT_FALSE(port.running());
    EXPECT_EQ(runningCameraPipelines(), 0);
    // The Lost rows are left out because a picture may still succeed there: the source with two
    // buffers has frames to give before it ends.
    if (broken.kind == CameraFailure::NoCamera) {
      EXPECT_FALSE(take().frame);
    }
    RunLoop::main().runUntilIdle();
    // Draining the loop first catches a second report. The refused picture above must answer
    // through its own callback and not add to the failures.
    EXPECT_EQ(failures.size(), 1u);
  }
}

TEST_F(CameraPortsTest, stopping_or_dropping_the_camera_ends_its_pipeline) {
  script(R"({"camera": {"pipeline": "videotestsrc"}})");
  auto& port = open();
  port.start(CameraFacing::Rear);
  ASSERT_TRUE(runUntil([&] { return !frames.empty(); }));
  EXPECT_EQ(runningCameraPipelines(), 1);
  port.stop();
  // Checked without turning the loop, so stop() must have ended the pipeline by the time it
  // returns.
  EXPECT_EQ(runningCameraPipelines(), 0);
  const auto seen = frames.size();
  RunLoop::main().runUntil([] { return false; }, 100ms);
  EXPECT_EQ(frames.size(), seen) << "frames after stop";

  // The frames of the first camera are still in the vector, so the wait compares with the count
  // seen before. This camera is then destroyed while running, without a stop().
  open().start(CameraFacing::Rear);
  ASSERT_TRUE(runUntil([&] { return frames.size() > seen; }));
  camera.reset();
  EXPECT_EQ(runningCameraPipelines(), 0);
  RunLoop::main().runUntilIdle();

  // A picture asked for and then stopped is answered once, with the reason.
  std::vector<std::string> answers;
  open().takePicture([&](std::optional<CameraFrame> frame, const std::string& error) {
    answers.push_back(frame ? "frame" : error);
  });
  // The loop has not turned since the request, so the stop meets a picture that is still pending.
  camera->stop();
  RunLoop::main().runUntil([] { return false; }, 100ms);
  EXPECT_EQ(answers, std::vector<std::string>{"the camera stopped"});
  EXPECT_EQ(runningCameraPipelines(), 0);
}

TEST_F(CameraPortsTest, permission_decides_whether_the_camera_runs) {
  writePicture("a.png", 2, 2);
  // The first two fields are JSON fragments that are pasted into the devices text; runs says
  // whether frames are expected.
  struct Case {
    const char* camera;
    const char* answers;
    bool runs;
  };
  // In the last row the permission screen finds no scripted answer, and that counts as a refusal.
  const Case cases[] = {
      {R"("authorization": "denied")", "[]", false},
      {R"("authorization": "restricted")", "[]", false},
      {R"("authorization": "undetermined")", R"([{"screen": "permission", "allow": false}])",
       false},
      {R"("authorization": "undetermined")", R"([{"screen": "permission", "allow": true}])", true},
      {R"("authorization": "undetermined")", "[]", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.camera) + " " + row.answers);
    frames.clear();
    failures.clear();
    script(std::string(R"({"camera": {"frames": ["a.png"], )") + row.camera + R"(}, "answers": )" +
           row.answers + "}");
    open().start(CameraFacing::Rear);
    // Waits for either outcome, so a row that goes the wrong way fails at the next line at once
    // instead of after the time limit.
    ASSERT_TRUE(runUntil([&] { return !frames.empty() || !failures.empty(); }));
    EXPECT_EQ(!frames.empty(), row.runs);
    if (!row.runs) {
      EXPECT_EQ(failures.at(0).kind, CameraFailure::Denied);
      EXPECT_FALSE(take().frame);
    }
  }
}

TEST_F(CameraPortsTest, without_a_scripted_camera_the_backend_has_none) {
  auto& port = open();
  EXPECT_FALSE(port.hasCamera(CameraFacing::Rear));
  EXPECT_FALSE(port.hasCamera(CameraFacing::Front));
  port.start(CameraFacing::Rear);
  // The missing camera is reported from the loop, not from within start(), just as frames are.
  EXPECT_TRUE(failures.empty());
  ASSERT_TRUE(runUntil([&] { return !failures.empty(); }));
  EXPECT_EQ(failures[0].kind, CameraFailure::NoCamera);
  EXPECT_FALSE(take().frame);

  // Permission alone makes no camera: the script names neither frames nor a pipeline.
  script(R"({"camera": {"authorization": "granted"}})");
  EXPECT_FALSE(open().hasCamera(CameraFacing::Rear));
}

}  // namespace
}  // namespace mavrel
