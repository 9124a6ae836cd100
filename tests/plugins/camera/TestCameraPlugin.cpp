// The camera plugin through the real bridge: a page in the jsc engine calls "Camera"
// through its page module; a devices file scripts the camera, the library picker and the
// person's answers.
#include "plugins/camera/MVLCamera.h"

#include <libexif/exif-data.h>

#include <fmt/format.h>

#include "core/JsonHelpers.h"
#include "images/PictureCodec.h"
#include "ports/PhotoLibrary.h"
#include "scripted/Devices.h"
#include "tests/core/bridge/HostFixture.h"

namespace mavrel {
namespace {

// Sequential steps: each answer lands in `results` as [label, "ok" or "fail", value].
constexpr std::string_view kPrelude = R"(
  var camera = mavrel.require('mavrel/camera');
  var steps = [];
  function answer(label, kind) { return function (value) { results.push([label, kind, value === undefined ? null : value]); next(); }; }
  function picture(label, options) {
    steps.push(function () { camera.getPicture(answer(label, 'ok'), answer(label, 'fail'), options); });
  }
  function cleanup(label) {
    steps.push(function () { camera.cleanup(answer(label, 'ok'), answer(label, 'fail')); });
  }
  function next() { var s = steps.shift(); if (s) s(); }
)";

// A picture whose left half is red and right half blue.
Bytes halves(int width, int height, bool png = false) {
  // Pixels are 0xAARRGGBB. At a width of 1000 the columns 0 to 499 are red and 500 to 999 blue, so
  // a test can tell whether a scaled picture kept its sides. The JPEG form is lossy, so its
  // colours cannot be compared exactly.
  auto picture = Picture::create({width, height});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      picture->pixels()[y * width + x] = x < width / 2 ? 0xffff0000 : 0xff0000ff;
    }
  }
  return png ? *encodePng(*picture) : *encodeJpeg(*picture, 95);
}

// Sets up an app with the camera plugin and two source pictures of different shape, 1000 x 800 and
// 40 x 30. The size of an answer therefore tells which frame it was made from.
class CameraPlugin : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    MVLPluginRegistry::shared().registerClass<MVLCamera>("MVLCamera");
    // Writes the config without preferences. A test that needs one calls useConfig again before
    // run(), which starts the app.
    useConfig();
    writePicture("pictures/wide.jpg", halves(1000, 800));
    writePicture("pictures/small.png", halves(40, 30, true));
  }
  // `preferences` is raw XML put inside the widget element, after the feature.
  void useConfig(std::string_view preferences = "") {
    writeConfig(std::string(R"(<widget><feature name="Camera">
      <param name="ios-package" value="MVLCamera"/></feature>)") +
                std::string(preferences) + "</widget>");
  }
  // The string is built from the byte range, so zero bytes inside the picture are kept.
  void writePicture(const std::string& name, const Bytes& bytes) {
    dir.write(name, std::string(bytes.begin(), bytes.end()));
  }
  // Here the file is really written and then loaded from disk. It lies in the test's folder,
  // beside the pictures its relative names point to.
  void useDevices(std::string_view json) {
    currentPlatform().devices().use(DevicesFile::load(dir.write("devices.json", json)));
  }

  /// Runs the page's steps and answers the results by label, checking each answered once.
  std::map<std::string, Json> run(std::string_view steps, std::size_t count) {
    std::ifstream in(std::filesystem::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-camera.js");
    std::stringstream module;
    module << in.rdbuf();
    writeFile("www/mavrel-camera.js", module.str());
    // The steps only queue functions; the next() after them starts the first. Without it the page
    // would do nothing and the wait would run out.
    dir.write("app/www/index.html",
              std::string("<html><head><script src=\"mavrel.js\"></script>"
                          "<script src=\"mavrel-camera.js\"></script></head><body><script>\n"
                          "var results = [];\n") +
                  std::string(kPrelude) +
                  "document.addEventListener('deviceready', function () {\n" + std::string(steps) +
                  "\nnext(); });\n</script></body></html>");
    startAndWaitForDeviceReady();
    waitForResults(count);
    // Lets a second answer to the same call arrive, which the count below then reports.
    runUntilIdle();
    const auto answers = results();
    EXPECT_EQ(answers.size(), count) << answers.dump(2);
    // Keyed by label, so labels within one run must differ or the later answer replaces the
    // earlier. The label itself is dropped, leaving [kind, value], the form that fail() builds.
    std::map<std::string, Json> byLabel;
    for (const auto& item : answers) {
      byLabel[item[0].get<std::string>()] = Json::array({item[1], item[2]});
    }
    return byLabel;
  }

  std::filesystem::path temporary() const { return currentPlatform().directories().temporary; }

  static Json fail(std::string_view message) { return Json::array({"fail", message}); }
  /// The picture a file URL names.
  static PictureInfo fileInfo(const Json& answer) {
    // Cut to 200 characters, because an answer can be a whole picture in base64 and would flood
    // the failure message.
    const auto shown = answer.dump().substr(0, 200);
    EXPECT_EQ(answer[0], "ok") << shown;
    const auto url = Url::parse(answer[1].get<std::string>());
    EXPECT_TRUE(url && url->isFileURL()) << shown;
    std::ifstream in(url->filePath(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto info = inspectPicture(bytes);
    EXPECT_TRUE(info) << info.error();
    // An unreadable picture has already failed the check above. The empty info lets the caller's
    // comparison fail as well, where dereferencing would be undefined.
    return info ? *info : PictureInfo{};
  }
};

// Left open inside the "answers" array: a test appends its answers and closes it with "]}". Three
// frames are listed, and once they are used up the last one goes on being taken.
constexpr std::string_view kCamera = R"({
  "camera": {"authorization": "granted",
             "frames": ["pictures/wide.jpg", "pictures/wide.jpg", "pictures/small.png"]},
  "answers": [)";

TEST_F(CameraPlugin, pictures_taken_arrive_as_each_destination_asks) {
  // Six pictures from three frames: the first two are made from the 1000 x 800 picture, the other
  // four from the 40 x 30 one.
  useDevices(std::string(kCamera) + R"(
    {"screen": "camera", "take": true}, {"screen": "camera", "take": true},
    {"screen": "camera", "take": true}, {"screen": "camera", "take": true},
    {"screen": "camera", "take": true}, {"screen": "camera", "take": true}]})");
  auto answers = run(R"(
    picture('defaults');
    picture('much smaller', {targetWidth: 100, targetHeight: 100, encodingType: 1});
    picture('base64 png', {destinationType: 0, encodingType: 1});
    picture('fitted', {quality: 80, targetWidth: 640, targetHeight: 480});
    picture('one side only', {targetWidth: 10});
    picture('cropped', {allowEdit: true, targetWidth: 20, targetHeight: 100});
  )",
                     6);
  // The first picture is the first frame, untouched, in the first free temporary name.
  const auto first = fileInfo(answers["defaults"]);
  EXPECT_EQ(first.storedSize, (PixelSize{1000, 800}));
  EXPECT_EQ(Url::parse(answers["defaults"][1].get<std::string>())->filePath(),
            (temporary() / "mvl_photo_001.jpg").string());
  ASSERT_EQ(answers["base64 png"][0], "ok");
  // With destinationType 0 the answer is the bare base64 text of the picture, so it is decoded
  // here and not opened as a file.
  const auto png =
      inspectPicture(mvl_dataFromBase64String(answers["base64 png"][1].get<std::string>()));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->format, PictureFormat::Png);
  EXPECT_EQ(png->storedSize, (PixelSize{40, 30}));
  // Made from the 40 x 30 frame: 640 / 40 and 480 / 30 are both 16, so it fills the box exactly.
  // Pictures are enlarged to the target as well as reduced.
  EXPECT_EQ(fileInfo(answers["fitted"]).storedSize, (PixelSize{640, 480}));
  // Scaled far down, the picture keeps its halves: red on the left, blue on the right.
  EXPECT_EQ(fileInfo(answers["much smaller"]).storedSize, (PixelSize{100, 80}));
  std::ifstream in(Url::parse(answers["much smaller"][1].get<std::string>())->filePath(),
                   std::ios::binary);
  const Bytes small((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto decoded = decodePicture(small);
  ASSERT_TRUE(decoded);
  // Compares the four channels one by one and allows a difference of 8 in each. The answer is a
  // PNG, but its source was a JPEG, so pure red and blue may have shifted a little.
  const auto near = [](std::uint32_t pixel, std::uint32_t expected) {
    for (int shift : {0, 8, 16, 24}) {
      if (std::abs(int((pixel >> shift) & 0xff) - int((expected >> shift) & 0xff)) > 8) {
        return false;
      }
    }
    return true;
  };
  // Columns 10 and 90 of 100 lie far from the edge between the colours at 50, where scaling mixes
  // them.
  EXPECT_TRUE(near(decoded->pixelAt(10, 40), 0xffff0000u)) << std::hex << decoded->pixelAt(10, 40);
  EXPECT_TRUE(near(decoded->pixelAt(90, 40), 0xff0000ffu)) << std::hex << decoded->pixelAt(90, 40);
  // A target with one side missing is not applied, so the frame keeps its 40 x 30.
  EXPECT_EQ(fileInfo(answers["one side only"]).storedSize, (PixelSize{40, 30}));
  // allowEdit makes the picture square before it is fitted, so 20 x 100 gives 20 x 20. Without the
  // crop, 40 x 30 would have become 20 x 15.
  EXPECT_EQ(fileInfo(answers["cropped"]).storedSize, (PixelSize{20, 20}));
}

TEST_F(CameraPlugin, every_failure_answers_once_with_its_message) {
  // A null `expected` means that the message is not fixed in full and has only to contain "cannot
  // read picture".
  struct Case {
    const char* name;
    std::string devices;
    const char* options;
    Json expected;
  };
  const std::string camera = R"("camera": {"frames": ["pictures/wide.jpg"]})";
  // What a cancel answers depends on access to the photo library as well: "no image selected" when
  // it is granted, "has no access to assets" when it is denied or the devices have no library. An
  // answer for another screen, or none left, counts as a cancel. The refused cases also script the
  // dialog that follows a refusal.
  const Case cases[] = {
      {"no camera", R"({})", "{}", fail("No camera available")},
      {"unknown source", "{" + camera + "}", "{sourceType: 7}", fail("No camera available")},
      {"refused", R"({"camera": {"authorization": "denied", "frames": ["pictures/wide.jpg"]},
                      "answers": [{"screen": "dialog", "button": 1}]})",
       "{}", fail("has no access to camera")},
      {"refused when asked", R"({"camera": {"authorization": "undetermined",
                                            "frames": ["pictures/wide.jpg"]},
                                 "answers": [{"screen": "permission", "allow": false},
                                             {"screen": "dialog", "button": 2}]})",
       "{}", fail("has no access to camera")},
      {"cancelled", "{" + camera + R"(, "photos": {"authorization": "granted"},
                                       "answers": [{"screen": "camera", "cancel": true}]})",
       "{}", fail("no image selected")},
      {"cancelled without library access",
       "{" + camera + R"(, "photos": {"authorization": "denied"}, "answers": []})", "{}",
       fail("has no access to assets")},
      {"picker cancelled", R"({"photos": {"authorization": "granted"},
                               "answers": [{"screen": "picker", "cancel": true}]})",
       "{sourceType: 0}", fail("no image selected")},
      {"other screen's answer",
       R"({"photos": {}, "answers": [{"screen": "camera", "take": true}]})", "{sourceType: 2}",
       fail("no image selected")},
      {"cancelled on a machine without a library",
       R"({"answers": [{"screen": "picker", "cancel": true}]})", "{sourceType: 0}",
       fail("has no access to assets")},
      {"destination out of range", "{" + camera + "}", "{destinationType: 9}",
       fail("destination type 9 not supported")},
      {"encoding out of range", "{" + camera + "}", "{encodingType: 2}",
       fail("encoding type 2 not supported")},
      {"picture too large to decode",
       R"({"answers": [{"screen": "picker", "pick": "pictures/huge.jpg"}]})", "{sourceType: 0}",
       Json()},
      {"not a picture", R"({"answers": [{"screen": "picker", "pick": "pictures/text.jpg"}]})",
       "{sourceType: 0}", Json()},
  };
  // A JPEG whose header claims 40000 x 40000 pixels.
  auto huge = halves(16, 16);
  // Looks for the JPEG frame header, marker FF C0. After the marker come two length bytes and one
  // for precision, then height at i + 5 and width at i + 7, high byte first. 0x9c40 is 40000. The
  // loop's bound keeps i + 8 inside the data.
  for (std::size_t i = 0; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xff && huge[i + 1] == 0xc0) {
      huge[i + 5] = huge[i + 7] = 0x9c;
      huge[i + 6] = huge[i + 8] = 0x40;
      break;
    }
  }
  writePicture("pictures/huge.jpg", huge);
  dir.write("pictures/text.jpg", "not a picture");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Removes the previous row's host before the devices are exchanged, so nothing still pending
    // from it can use the new answers. On the first row there is none and the reset does nothing.
    controller.reset();
    runUntilIdle();
    useDevices(row.devices);
    log.clear();
    auto answers = run(fmt::format("picture('it', {});", row.options), 1);
    ASSERT_EQ(answers.size(), 1u);
    // Both unreadable files, the one with the enormous size and the one that is plain text, end
    // here with the same kind of message.
    if (row.expected.is_null()) {
      EXPECT_EQ(answers["it"][0], "fail");
      EXPECT_NE(answers["it"][1].get<std::string>().find("cannot read picture"), std::string::npos)
          << answers["it"];
    } else {
      EXPECT_EQ(answers["it"], row.expected);
    }
  }
}

TEST_F(CameraPlugin, options_of_the_wrong_kind_take_their_defaults) {
  // Two camera answers for two pictures; both are made from 1000 x 800 frames.
  useDevices(std::string(kCamera) + R"(
    {"screen": "camera", "take": true}, {"screen": "camera", "take": true}]})");
  auto answers = run(R"(
    picture('strange', {quality: 'high', destinationType: 'x', targetWidth: '10', targetHeight: {},
                        encodingType: [], cameraDirection: 42, allowEdit: 'no'});
    picture('quality out of range', {quality: 1000, targetWidth: 100, targetHeight: 100});
  )",
                     2);
  // The full size shows that '10' as a string and {} were not taken as target sizes, and the
  // readable file URL shows that 'x' did not change the destination.
  EXPECT_EQ(fileInfo(answers["strange"]).storedSize, (PixelSize{1000, 800}));
  // A quality of 1000 does not make the call fail; the answer is still a readable JPEG.
  EXPECT_EQ(fileInfo(answers["quality out of range"]).format, PictureFormat::Jpeg);
}

TEST_F(CameraPlugin, library_picks_answer_pictures_their_own_url_or_videos) {
  // The content is no film at all: a video is answered by its URL, and nothing in this test needs
  // it to be decodable.
  dir.write("movies/clip.mp4", "not really a film");
  useDevices(R"({"answers": [
    {"screen": "picker", "pick": "pictures/wide.jpg"},
    {"screen": "picker", "pick": "pictures/wide.jpg"},
    {"screen": "picker", "pick": "movies/clip.mp4"}]})");
  auto answers = run(R"(
    picture('scaled', {sourceType: 0, targetWidth: 100, targetHeight: 100, encodingType: 1});
    picture('own url', {sourceType: 2, destinationType: 2});
    picture('video', {sourceType: 0, mediaType: 1, destinationType: 0});
  )",
                     3);
  const auto scaled = fileInfo(answers["scaled"]);
  EXPECT_EQ(scaled.format, PictureFormat::Png);
  EXPECT_EQ(scaled.storedSize, (PixelSize{100, 80}));
  // With destinationType 2 and no library in the devices file, the answer is the URL of the picked
  // file itself, not of a copy in the temporary folder.
  EXPECT_EQ(
      answers["own url"],
      Json::array(
          {"ok", Url::fileURL((dir.path() / "pictures/wide.jpg").string()).absoluteString()}));
  // destinationType 0 asks for base64, yet a video is still answered by its file URL.
  EXPECT_EQ(answers["video"],
            Json::array(
                {"ok", Url::fileURL((dir.path() / "movies/clip.mp4").string()).absoluteString()}));
}

TEST_F(CameraPlugin, the_photo_library_keeps_pictures_and_names_its_own) {
  std::filesystem::create_directories(dir.path() / "library");
  writePicture("library/beach.jpg", halves(50, 40));
  // substr(1) drops the opening brace of kCamera, so that "photos" can be put in front of its
  // "camera" entry in the same object.
  useDevices(std::string(R"({"photos": {"folder": "library"},)") + std::string(kCamera.substr(1)) +
             R"(
    {"screen": "camera", "take": true}, {"screen": "camera", "take": true},
    {"screen": "picker", "pick": "library/beach.jpg"}]})");
  auto answers = run(R"(
    picture('saved too', {saveToPhotoAlbum: true, destinationType: 0});
    picture('into the library', {destinationType: 2, targetWidth: 100, targetHeight: 100});
    picture('library item', {sourceType: 0, destinationType: 2});
  )",
                     3);
  EXPECT_EQ(answers["saved too"][0], "ok");
  // Asks the same library the plugin saved to, so find() can confirm that an answered URL really
  // leads to an item.
  const auto library = photoLibrary();
  for (const char* label : {"into the library", "library item"}) {
    SCOPED_TRACE(label);
    ASSERT_EQ(answers[label][0], "ok");
    const auto url = answers[label][1].get<std::string>();
    EXPECT_TRUE(url.starts_with("assets-library://")) << url;
    EXPECT_TRUE(library->find(url)) << url;
  }
  // A picture already in the folder is answered by a library URL that leads back to that very
  // file, not to a new copy.
  EXPECT_EQ(library->find(answers["library item"][1].get<std::string>())->file.filename(),
            "beach.jpg");
  std::vector<std::string> files;
  // Two of the three calls add a file: one through saveToPhotoAlbum, one through destinationType
  // 2. Picking the beach adds none.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "library")) {
    files.push_back(entry.path().extension().string());
  }
  // The beach, the picture saved beside its answer, and the one the library URL names.
  EXPECT_EQ(files.size(), 3u);
}

TEST_F(CameraPlugin, a_file_that_cannot_be_written_is_an_io_error) {
  useDevices(std::string(kCamera) + R"({"screen": "camera", "take": true}]})");
  // A regular file takes the place of the temporary folder, so no path below it can be created.
  // Unlike removed permissions, this also stops a test run as root.
  std::filesystem::remove_all(temporary());
  std::filesystem::create_directories(temporary().parent_path());
  std::ofstream(temporary()) << "a file where the folder should be";
  auto answers = run("picture('it');", 1);
  EXPECT_EQ(answers["it"][0], "fail");
  // The wording comes from the failed write and is not fixed here; it must just not be empty.
  EXPECT_FALSE(answers["it"][1].get<std::string>().empty());
}

TEST_F(CameraPlugin, cleanup_removes_the_pictures_it_wrote) {
  useDevices(std::string(kCamera) + R"(
    {"screen": "camera", "take": true}, {"screen": "camera", "take": true}]})");
  dir.write("keep.txt", "");
  // The first cleanup has nothing to remove and still succeeds. The last has to come after both
  // pictures, as the steps run in the order they are queued.
  auto answers = run(R"(
    cleanup('nothing yet');
    picture('one');
    picture('two', {encodingType: 1});
    cleanup('both');
  )",
                     4);
  // The page turns an undefined value into null before it records it, so a success without a value
  // reads as ["ok", null].
  EXPECT_EQ(answers["nothing yet"], Json::array({"ok", nullptr}));
  EXPECT_EQ(answers["both"], Json::array({"ok", nullptr}));
  // The answers still hold the URLs handed out before the cleanup, which now lead to no file, for
  // the JPEG and the PNG alike.
  for (const char* taken : {"one", "two"}) {
    EXPECT_FALSE(
        std::filesystem::exists(Url::parse(answers[taken][1].get<std::string>())->filePath()));
  }
}

TEST_F(CameraPlugin, the_position_is_recorded_when_the_app_asks) {
  // Replaces the config SetUp wrote, which has no such preference. This works because the app is
  // not started until run().
  useConfig(R"(<preference name="CameraUsesGeolocation" value="true"/>)");
  // South latitude and a height below sea level are negative here, while EXIF keeps the direction
  // in a tag of its own. As in the library test, the opening brace of kCamera is dropped to join
  // the two objects.
  useDevices(std::string(R"({
    "position": {"timeline": [{"at": 0, "latitude": -33.8568, "longitude": 151.2153, "altitude": -4}]},)") +
             std::string(kCamera.substr(1)) + R"(
    {"screen": "camera", "take": true}, {"screen": "camera", "take": true}]})");
  auto answers = run(R"(
    picture('tagged', {targetWidth: 100, targetHeight: 100});
    picture('untouched pictures are not', {});
  )",
                     2);
  // The caller owns the data returned and has to release it with exif_data_unref. It can be null,
  // which is why both uses below check it first.
  const auto exifOf = [](const Json& answer) {
    const auto path = Url::parse(answer[1].get<std::string>())->filePath();
    return exif_data_new_from_file(path.c_str());
  };
  ExifData* const tagged = exifOf(answers["tagged"]);
  ASSERT_NE(tagged, nullptr);
  // Gives a GPS tag as text, or an empty string when the picture does not have it, so a missing
  // tag fails a comparison and does not crash.
  const auto text = [&](ExifTag tag) {
    ExifEntry* entry = exif_content_get_entry(tagged->ifd[EXIF_IFD_GPS], tag);
    char value[64] = "";
    if (entry) {
      exif_entry_get_value(entry, value, sizeof value);
    }
    return std::string(value);
  };
  EXPECT_EQ(text(ExifTag(EXIF_TAG_GPS_LATITUDE_REF)), "S");
  EXPECT_EQ(text(ExifTag(EXIF_TAG_GPS_LONGITUDE_REF)), "E");
  // 33.8568 degrees are 33 degrees and 0.8568 x 60 = 51.408 minutes, and 0.408 x 60 is about 24.5
  // seconds. The comparison stops after the first digit of the seconds, so rounding does not
  // matter.
  EXPECT_EQ(text(ExifTag(EXIF_TAG_GPS_LATITUDE)).substr(0, 9), "33, 51, 2");
  // The height of -4 is stored without its sign.
  EXPECT_EQ(text(ExifTag(EXIF_TAG_GPS_ALTITUDE)).substr(0, 1), "4");
  EXPECT_FALSE(text(ExifTag(EXIF_TAG_GPS_DATE_STAMP)).empty());
  exif_data_unref(tagged);
  ExifData* const plain = exifOf(answers["untouched pictures are not"]);
  // A picture answered without scaling is the frame as it was, so no position is added. Having no
  // EXIF data at all and having an empty GPS section both count as untagged.
  EXPECT_TRUE(!plain || !plain->ifd[EXIF_IFD_GPS]->count);
  if (plain) {
    exif_data_unref(plain);
  }
}

TEST_F(CameraPlugin, temporary_names_count_up_to_the_first_free_one) {
  const auto folder = dir.path() / "tmp";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(MVLCamera::tempFilePath(folder, "jpg"), folder / "mvl_photo_001.jpg");
  dir.write("tmp/mvl_photo_001.jpg", "");
  dir.write("tmp/mvl_photo_002.png", "");
  // Numbers are counted for each extension apart: mvl_photo_001.jpg is taken, so the next is 002,
  // and the existing mvl_photo_002.png does not stand in its way. For "png" the number 001 is
  // still free.
  EXPECT_EQ(MVLCamera::tempFilePath(folder, "jpg"), folder / "mvl_photo_002.jpg");
  EXPECT_EQ(MVLCamera::tempFilePath(folder, "png"), folder / "mvl_photo_001.png");
}

}  // namespace
}  // namespace mavrel
