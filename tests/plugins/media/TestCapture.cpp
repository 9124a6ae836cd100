// The capture plugin through the real bridge: the recorder screen answered by the devices file,
// the supported modes and the format data of files made here.
#include <gmock/gmock.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "images/PictureCodec.h"
#include "plugins/file/MVLFile.h"
#include "plugins/media/MVLAudioRecorderViewController.h"
#include "plugins/media/MVLCapture.h"
#include "tests/core/bridge/HostFixture.h"
#include "tests/plugins/media/SoundFiles.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// A test sets the devices, writes the page, starts the host and then reads what the page
// collected. The devices and the page must be in place before the start, because the script runs
// as soon as deviceready fires.
class Capture : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    MVLPluginRegistry::shared().registerClass<MVLCapture>("MVLCapture");
    MVLPluginRegistry::shared().registerClass<MVLFile>("MVLFile");
    // The feature name is the service the page passes to exec, and the value must equal a name
    // registered just above. File is needed as well because the answers carry mvlfile addresses.
    writeConfig(R"(<widget>
      <feature name="Capture"><param name="ios-package" value="MVLCapture"/></feature>
      <feature name="File"><param name="ios-package" value="MVLFile"/></feature>
    </widget>)");
  }

  // Relative names in the JSON, such as "seen.png", are found in the test's folder. It is const
  // because it changes the platform, not the fixture.
  void useDevices(std::string_view json) const {
    currentPlatform().devices().use(DevicesFile::parse(json, dir.path() / "devices.json"));
  }

  /// A page whose answers land in `results` as [label, "ok" or "error", value].
  void writeCapturePage(std::string_view script) const {
    // The module under test is the one from the page library; it is copied beside index.html
    // because the page loads it by a relative address.
    std::ifstream in(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-capture.js");
    std::stringstream module;
    module << in.rdbuf();
    writeFile("www/mavrel-capture.js", module.str());
    // The script is pasted unescaped into the deviceready handler, where it can use ok, fail and
    // send. For errors only the code is kept, so expected rows end in a number such as 3.
    dir.write("app/www/index.html", R"(<html><head><script src="mavrel.js"></script>
      <script src="mavrel-capture.js"></script></head><body><script>
      var results = [];
      var capture = navigator.device.capture;
      function ok(label) { return function (value) { results.push([label, 'ok', value]); }; }
      function fail(label) { return function (e) { results.push([label, 'error', e.code]); }; }
      function send(label, action, args) {
        mavrel.require('mavrel/exec')(ok(label), fail(label), 'Capture', action, args);
      }
      document.addEventListener('deviceready', function () {)" +
                                        std::string(script) + "\n});</script></body></html>");
  }

  fs::path temporary() const { return currentPlatform().directories().temporary; }
};

TEST_F(Capture, a_recorded_sound_is_answered_as_a_wav_file_of_the_temporary_folder) {
  // Each opening of the recorder uses up one answer, in order. The second would record for 5
  // seconds, so a length near 0.3 can only come from the page's limit.
  useDevices(R"({"microphone": {"pipeline": "audiotestsrc"},
                 "answers": [{"screen": "audioRecorder", "seconds": 0.4},
                             {"screen": "audioRecorder", "seconds": 5}]})");
  // The second capture starts inside the first one's callback, when the first screen has finished;
  // started side by side it would be answered as busy.
  writeCapturePage(R"(
    capture.captureAudio(function (files) {
      results.push(['first', 'ok', files.map(function (f) {
        return {name: f.name, fullPath: f.fullPath, localURL: f.localURL, type: f.type,
                size: f.size, time: f.lastModifiedDate.getTime()};
      })]);
      // A time limit shorter than the answer's seconds ends the second recording.
      capture.captureAudio(function (files) {
        results.push(['second', 'ok', files[0].name]);
        files[0].getFormatData(ok('format'), fail('format'));
      }, fail('second'), {duration: 0.3});
    }, fail('first'));
  )");
  const auto started = std::chrono::system_clock::now();
  startAndWaitForDeviceReady();
  const auto all = waitForResults(3);
  ASSERT_EQ(all.size(), 3u) << all.dump();
  const auto& first = all[0][2][0];
  EXPECT_EQ(first["name"], "audio_001.wav");
  // The temporary folder's path is normalised before the comparison because the page gets a path
  // without redundant parts, and paths are compared as written, not as files.
  EXPECT_EQ(fs::path(first["fullPath"].get<std::string>()),
            temporary().lexically_normal() / "audio_001.wav");
  EXPECT_EQ(first["localURL"], "mvlfile://localhost/temporary/audio_001.wav");
  EXPECT_EQ(first["type"], "audio/wav");
  EXPECT_EQ(first["size"], fs::file_size(temporary() / "audio_001.wav"));
  // The page gives milliseconds since the epoch. The 1000 taken off leaves room for file times
  // that are coarser than the clock read before the start.
  EXPECT_GE(
      first["time"].get<double>(),
      std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count() -
          1000.0);
  EXPECT_EQ(all[1], Json({"second", "ok", "audio_002.wav"}));
  EXPECT_EQ(all[2][0], "format");
  // The tolerance allows 0.15 to 0.45 seconds: wide enough for a busy machine and far from the 5
  // seconds of the answer.
  EXPECT_NEAR(all[2][2]["duration"].get<double>(), 0.3, 0.15);
  // One channel of 16 bits at 44100 samples a second, 705600 bits a second.
  EXPECT_EQ(all[2][2]["bitrate"], 44100 * 16);
}

TEST_F(Capture, the_recorder_screen_answers_once_per_opening_and_busy_while_open) {
  useDevices(R"({"microphone": {"pipeline": "audiotestsrc"},
                 "answers": [{"screen": "audioRecorder", "cancel": true},
                             {"screen": "camera", "take": true}]})");
  // The second call comes while the first screen is open and is refused at once, so its code 1
  // precedes the first call's code 3. The third waits 200 ms for that screen to close, then finds
  // that the next answer belongs to the camera screen, which counts as a cancel.
  writeCapturePage(R"(
    capture.captureAudio(ok('cancelled'), fail('cancelled'));
    capture.captureAudio(ok('while open'), fail('while open'));
    setTimeout(function () {
      capture.captureAudio(ok('other answer'), fail('other answer'));
    }, 200);
  )");
  startAndWaitForDeviceReady();
  const auto all = waitForResults(3);
  EXPECT_EQ(all, Json::parse(R"([["while open", "error", 1], ["cancelled", "error", 3],
                                 ["other answer", "error", 3]])"));
  // Gives a second answer to one of the calls time to show up; the count must stay at three.
  runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(results().size(), 3u);
}

TEST_F(Capture, a_refused_or_missing_microphone_answers_code_0) {
  // The first script has a microphone that is refused, the second has none. Both also hold a
  // recorder answer, so code 0 shows that the microphone is checked before the answer can count.
  for (const std::string_view devices :
       {R"({"microphone": {"authorization": "denied"},
            "answers": [{"screen": "audioRecorder", "seconds": 1}]})",
        R"({"answers": [{"screen": "audioRecorder", "seconds": 1}]})"}) {
    SCOPED_TRACE(devices);
    useDevices(devices);
    writeCapturePage("capture.captureAudio(ok('audio'), fail('audio'));");
    startAndWaitForDeviceReady();
    EXPECT_EQ(waitForResults(1), Json::parse(R"([["audio", "error", 0]])"));
    // Drops this round's host so that the next round starts a new one with its own page and
    // devices.
    controller.reset();
  }
}

TEST_F(Capture, without_a_camera_pictures_and_videos_are_not_supported) {
  // No devices are scripted here, so there is no camera. Neither callback of getMediaModes adds a
  // row; the page reads the two lists from the capture object 50 ms later, and so the rows number
  // three.
  writeCapturePage(R"(
    capture.captureImage(ok('image'), fail('image'));
    capture.captureVideo(ok('video'), fail('video'), {duration: 3});
    send('modes', 'getMediaModes', []);
    setTimeout(function () {
      results.push(['modes', capture.supportedImageModes, capture.supportedVideoModes]);
    }, 50);
  )");
  startAndWaitForDeviceReady();
  EXPECT_EQ(waitForResults(3), Json::parse(R"([["image", "error", 20], ["video", "error", 20],
                                               ["modes", [], []]])"));
  EXPECT_TRUE(log.contains("Capture.imageCapture: camera not available."));
  EXPECT_TRUE(log.contains("Capture.captureVideo: video mode not available."));
}

// The camera sees a 64 x 48 picture; the answers take two pictures, record two videos (the
// second ended by the page's time limit) and cancel a third.
TEST_F(Capture, pictures_and_videos_from_the_camera_are_answered_as_files_of_the_temporary_folder) {
  auto picture = Picture::create(PixelSize{64, 48});
  ASSERT_TRUE(picture);
  // One opaque colour is enough, as this test checks sizes and types but no pixels.
  std::fill_n(picture->pixels(), 64 * 48, 0xff3080c0u);
  const auto png = encodePng(*picture);
  ASSERT_TRUE(png);
  dir.write("seen.png", std::string(png->begin(), png->end()));
  // The answers are used in the order the screens open, so they must match the nesting of the
  // calls in the page below.
  useDevices(R"({"camera": {"frames": ["seen.png"]},
                 "answers": [{"screen": "camera", "take": true},
                             {"screen": "camera", "take": true},
                             {"screen": "camera", "seconds": 0.6},
                             {"screen": "camera", "seconds": 5},
                             {"screen": "camera", "cancel": true}]})");
  // Each capture is started from the callback of the one before, because one screen can be open at
  // a time. The second picture goes through the promise form, the others through callbacks. Each
  // file is also asked for its format, whose answer may arrive while the next capture is running.
  writeCapturePage(R"(
    function described(label, then) {
      return function (files) {
        var f = files[0];
        results.push([label, 'ok', {count: files.length, name: f.name, type: f.type,
                                    localURL: f.localURL, size: f.size}]);
        f.getFormatData().then(ok(label + ' format'), fail(label + ' format'));
        if (then) { then(); }
      };
    }
    capture.captureImage(described('picture 1', function () {
      capture.captureImage().then(described('picture 2', function () {
        capture.captureVideo(described('video', function () {
          capture.captureVideo(described('limited video', function () {
            capture.captureVideo(ok('cancelled'), fail('cancelled'));
          }), fail('limited video'), {duration: 0.4});
        }), fail('video'));
      }), fail('picture 2'));
    }), fail('picture 1'));
    send('modes', 'getMediaModes', []);
    setTimeout(function () {
      results.push(['modes', capture.supportedImageModes, capture.supportedVideoModes]);
    }, 50);
  )");
  startAndWaitForDeviceReady();
  // Four captures with two rows each, one cancelled capture and one row of modes make ten.
  const auto all = waitForResults(10);
  ASSERT_EQ(all.size(), 10u) << all.dump() << "\n"
                             << fmt::format("{}", fmt::join(log.lines(), "\n"));
  // Format answers and later captures may interleave, so the rows are looked up by label and not
  // by position.
  std::map<std::string, Json> byLabel;
  for (const auto& result : all) {
    byLabel[result[0].get<std::string>()] = result;
  }
  EXPECT_EQ(byLabel["modes"],
            Json::parse(R"(["modes", [{"height": 0, "width": 0, "type": "image/jpeg"},
                                      {"height": 0, "width": 0, "type": "image/png"}],
                                     [{"height": 0, "width": 0, "type": "video/webm"}]])"));
  // The camera shows a PNG, yet the taken pictures are JPEG files; the numbers in the names count
  // on from one capture to the next.
  for (const auto& [label, name] :
       {std::pair("picture 1", "photo_001.jpg"), std::pair("picture 2", "photo_002.jpg")}) {
    SCOPED_TRACE(label);
    const auto& file = byLabel[label][2];
    EXPECT_EQ(file["name"], name);
    EXPECT_EQ(file["type"], "image/jpeg");
    EXPECT_EQ(file["localURL"], std::string("mvlfile://localhost/temporary/") + name);
    EXPECT_EQ(file["size"], fs::file_size(temporary() / name));
    EXPECT_EQ(byLabel[std::string(label) + " format"][2]["width"], 64);
    EXPECT_EQ(byLabel[std::string(label) + " format"][2]["height"], 48);
  }
  // The second recording ends at the page's limit, long before the answer's 5 seconds.
  for (const auto& [label, name, seconds] : {std::tuple("video", "video_001.webm", 0.6),
                                             std::tuple("limited video", "video_002.webm", 0.4)}) {
    SCOPED_TRACE(label);
    const auto& file = byLabel[label][2];
    EXPECT_EQ(file["name"], name);
    EXPECT_EQ(file["type"], "video/webm");
    // The encoded length differs from run to run, so it is enough that the file is not empty.
    EXPECT_GT(file["size"].get<double>(), 0);
    const auto& format = byLabel[std::string(label) + " format"][2];
    EXPECT_EQ(format["width"], 64);
    EXPECT_EQ(format["height"], 48);
    // Frames come about 15 times a second; a loaded machine shows them later still.
    EXPECT_NEAR(format["duration"].get<double>(), seconds, 0.3);
  }
  EXPECT_EQ(byLabel["cancelled"], Json({"cancelled", "error", 3}));
  // A cancelled recording must leave no file behind under the next free name.
  EXPECT_FALSE(fs::exists(temporary() / "video_003.webm"));
  EXPECT_TRUE(log.contains("[device] video camera screen shown"));
}

TEST_F(Capture, a_refused_camera_answers_code_0_and_shows_no_screen) {
  // Both a working pipeline and an answer are scripted, so the refusal alone can explain the
  // result.
  useDevices(R"({"camera": {"authorization": "denied", "pipeline": "videotestsrc"},
                 "answers": [{"screen": "camera", "take": true}]})");
  writeCapturePage(R"(
    capture.captureImage(ok('image'), fail('image'));
    capture.captureVideo(ok('video'), fail('video'));
  )");
  startAndWaitForDeviceReady();
  EXPECT_EQ(waitForResults(2), Json::parse(R"([["image", "error", 0], ["video", "error", 0]])"));
  EXPECT_TRUE(log.contains("Capture: access to the camera is not allowed."));
  // This text is part of the line logged for a shown camera screen, such as "[device] video camera
  // screen shown", so one check covers the screens of both calls.
  EXPECT_FALSE(log.contains("camera screen shown"));
}

TEST_F(Capture, format_data_reads_pictures_and_sounds_and_refuses_unknown_types) {
  const auto picture = Picture::create(PixelSize{3, 2});
  ASSERT_TRUE(picture);
  const auto png = encodePng(*picture);
  ASSERT_TRUE(png);
  dir.write("app/www/dot.png", std::string(png->begin(), png->end()));
  // 4000 samples at 8000 a second last 0.5 seconds, the duration expected below.
  testing::writeWav(appDir() / "www" / "tone.wav", 4000);
  dir.write("app/www/notes.unknownext", "?");
  const auto www = (appDir() / "www").string();
  // The first and third calls pass no type: the plugin has to recognise .png by itself and gives
  // code 2 for the unknown ending. The last call names a good type, but its path lies outside the
  // app's folders and gets code 0.
  writeCapturePage(R"(
    var www = ')" + www +
                   R"(';
    send('png', 'getFormatData', [www + '/dot.png']);
    send('wav', 'getFormatData', [www + '/tone.wav', 'audio/wav']);
    send('unknown', 'getFormatData', [www + '/notes.unknownext']);
    send('outside', 'getFormatData', ['/etc/hostname', 'audio/wav']);
  )");
  startAndWaitForDeviceReady();
  const auto all = waitForResults(4);
  ASSERT_EQ(all.size(), 4u) << all.dump();
  // A still picture has a size but no bitrate, codecs or duration; those fields are present all
  // the same, as 0 or null.
  EXPECT_EQ(all[0], Json::parse(R"(["png", "ok", {"codecs": null, "bitrate": 0, "height": 2,
                                                   "width": 3, "duration": 0}])"));
  EXPECT_EQ(all[1][2]["duration"], 0.5);
  EXPECT_EQ(all[1][2]["bitrate"], 8000 * 16);
  EXPECT_EQ(all[2], Json::parse(R"(["unknown", "error", 2])"));
  EXPECT_EQ(all[3], Json::parse(R"(["outside", "error", 0])"));
}

// Seconds are padded to two digits and minutes are not: 75 is one minute and 15 seconds, "1:15",
// while 9 gives "0:09". Ten minutes simply widen the first part.
TEST(RecorderTime, the_timer_label_shows_minutes_and_seconds) {
  EXPECT_EQ(MVLAudioRecorderViewController::formatTime(9), "0:09");
  EXPECT_EQ(MVLAudioRecorderViewController::formatTime(59), "0:59");
  EXPECT_EQ(MVLAudioRecorderViewController::formatTime(75), "1:15");
  EXPECT_EQ(MVLAudioRecorderViewController::formatTime(600), "10:00");
}

}  // namespace
}  // namespace mavrel
