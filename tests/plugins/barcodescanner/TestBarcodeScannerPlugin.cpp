// The barcode scanner through the real bridge: a page in the jsc engine calls
// "BarcodeScanner" with the page module; the camera and the scanner screen are the devices
// file's.
#include "plugins/barcodescanner/MVLBarcodeScanner.h"

#include <fmt/format.h>

#include "images/PictureCodec.h"
#include "plugins/barcodescanner/MVLbcsProcessor.h"
#include "scripted/Devices.h"
#include "tests/core/bridge/HostFixture.h"
#include "tests/support/BarcodePictures.h"

namespace mavrel {
namespace {

using ZXing::BarcodeFormat;

// A picture file of a camera frame.
void writePicture(const std::filesystem::path& file, const CameraFrame& frame) {
  // The pixels may start uninitialized because the loop below writes all width x height of them.
  auto picture = Picture::create({frame.width, frame.height}, Picture::Fill::Uninitialized);
  const auto& rgba = *frame.rgba;
  for (std::size_t i = 0; i < static_cast<std::size_t>(frame.width) * frame.height; ++i) {
    // Packs the frame's red, green, blue and alpha bytes into one 0xAARRGGBB value with alpha
    // forced to opaque: the bytes 100, 200, 50 become 0xff64c832. Each byte is widened before the
    // shift so that it happens in unsigned 32-bit arithmetic.
    picture->pixels()[i] = 0xff000000u | std::uint32_t{rgba[i * 4]} << 16 |
                           std::uint32_t{rgba[i * 4 + 1]} << 8 | rgba[i * 4 + 2];
  }
  const auto png = encodePng(*picture);
  // An ofstream does not create folders, so the parent has to exist first. The stream is a
  // temporary that closes at the end of its statement, so the file is complete when the function
  // returns.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// Sets up an app with the scanner as its one plugin and two pictures for the camera: plain.png,
// which holds no code, and ean.png, which holds an EAN-13.
class BarcodeScannerPage : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    MVLPluginRegistry::shared().registerClass<MVLBarcodeScanner>("MVLBarcodeScanner");
    writeConfig(R"(<widget><feature name="BarcodeScanner">
      <param name="ios-package" value="MVLBarcodeScanner"/></feature></widget>)");
    std::ifstream in(std::filesystem::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-barcodescanner.js");
    std::stringstream module;
    module << in.rdbuf();
    writeFile("www/mavrel-barcodescanner.js", module.str());
    writePicture(dir.path() / "pictures/plain.png", mavrel::testing::plainFrame());
    // Twelve digits go in and the writer adds the check digit, so the tests expect 5901234123457.
    writePicture(dir.path() / "pictures/ean.png",
                 mavrel::testing::frameWithCode(BarcodeFormat::EAN13, "590123412345"));
  }

  // The path given to the parser lies in the folder that SetUp writes the pictures to, where the
  // JSON's relative names such as "pictures/plain.png" belong.
  void useDevices(std::string_view json) const {
    currentPlatform().devices().use(DevicesFile::parse(json, dir.path() / "devices.json"));
  }

  /// A page that runs `steps` at "deviceready"; `record(label)` gives the success and failure
  /// callbacks that push [label, "ok" or "fail", value] to `results`.
  void writeScanPage(std::string_view steps) const {
    // The page is joined from strings, not formatted, so braces in `steps` need no doubling.
    // `scan` and `results` are globals, which lets a test call or read them later through eval.
    dir.write("app/www/index.html", std::string(R"(<html><head><script src="mavrel.js"></script>
<script src="mavrel-barcodescanner.js"></script></head><body><script>
var results = [];
var scanner = mavrel.require('mavrel/barcodescanner');
function record(label) {
  return [function (value) { results.push([label, 'ok', value]); },
          function (value) { results.push([label, 'fail', value]); }];
}
function scan(label) { var r = record(label); scanner.scan(r[0], r[1]); }
document.addEventListener('deviceready', function () {
)") + std::string(steps) + "\n});\n</script></body></html>");
  }

  /// Runs the page until `count` results are in, and a little longer for any extra answer.
  Json run(std::string_view steps, std::size_t count) {
    // The results are read again after settle(), so an answer beyond `count` is in the returned
    // list and fails the caller's comparison.
    writeScanPage(steps);
    startAndWaitForDeviceReady();
    const auto answers = waitForResults(count);
    settle();
    return results();
  }

  /// Lets every scan in flight end: the camera delivers frames on timers.
  void settle() {
    // A scan is in flight as long as the plugin has a processor. With no controller or no plugin
    // instance there is nothing to wait for, and the condition holds at once.
    runUntil([this] { return !scanner() || !scanner()->processor(); }, std::chrono::seconds(5));
    runUntilIdle();
  }

  // Null once a test has reset the controller. The cast relies on this fixture's config, which
  // maps "BarcodeScanner" to MVLBarcodeScanner.
  MVLBarcodeScanner* scanner() {
    return controller
               ? static_cast<MVLBarcodeScanner*>(controller->getCommandInstance("BarcodeScanner"))
               : nullptr;
  }

  // The value of a successful scan. `cancelled` is the number 0 or 1, not a boolean, and a
  // cancelled scan comes through the success callback with empty strings, as the next helper
  // shows.
  static Json code(std::string text, std::string format) {
    return Json{{"text", std::move(text)}, {"format", std::move(format)}, {"cancelled", 0}};
  }
  static Json cancelled() { return Json{{"text", ""}, {"format", ""}, {"cancelled", 1}}; }
};

TEST_F(BarcodeScannerPage, a_code_the_camera_sees_is_answered_once_with_its_format) {
  // The first two frames hold no code and must not end the scan; the third does. Comparing the
  // whole list also rules out a second answer for the same scan.
  useDevices(R"({"camera": {"frames": ["pictures/plain.png", "pictures/plain.png",
                                         "pictures/ean.png"]},
                 "answers": [{"screen": "scanner", "scan": true}]})");
  const auto answers = run("scan('scan');", 1);
  EXPECT_EQ(answers, Json::array({Json::array({"scan", "ok", code("5901234123457", "EAN_13")})}));
  EXPECT_TRUE(log.contains("[device] scanner shown"));
  EXPECT_TRUE(log.contains("[device] scanner closed"));
}

TEST_F(BarcodeScannerPage, cancels_and_failures_answer_the_scan_once) {
  // `answer` is a pair of callback kind and value. For a failure the value is the beginning of the
  // message, for a success the whole object.
  struct Case {
    std::string what;
    std::string devices;
    Json answer;
  };
  const std::string camera = R"("camera": {"frames": ["pictures/plain.png"]})";
  // When the script has no answer for the scanner, or one meant for another screen, the scan
  // counts as cancelled. A refused, restricted or just denied permission gives one message, a
  // missing camera another. The last case loses the camera midway, since pictures/gone.png is not
  // written.
  const std::vector<Case> cases = {
      {"the person cancels", "{" + camera + R"(, "answers": [{"cancel": true}]})",
       Json::array({"ok", cancelled()})},
      {"no answer left", "{" + camera + "}", Json::array({"ok", cancelled()})},
      {"an answer for another screen",
       "{" + camera + R"(, "answers": [{"screen": "dialog", "button": 1}]})",
       Json::array({"ok", cancelled()})},
      {"no camera", "{}", Json::array({"fail", "unable to obtain video capture device"})},
      {"camera refused",
       R"({"camera": {"authorization": "denied", "frames": ["pictures/ean.png"]},
           "answers": [{"screen": "scanner", "scan": true}]})",
       Json::array({"fail", "unable to obtain video capture device input"})},
      {"camera restricted",
       R"({"camera": {"authorization": "restricted", "frames": ["pictures/ean.png"]}})",
       Json::array({"fail", "unable to obtain video capture device input"})},
      {"permission asked and refused",
       R"({"camera": {"authorization": "undetermined", "frames": ["pictures/ean.png"]},
           "answers": [{"screen": "permission", "allow": false},
                       {"screen": "scanner", "scan": true}]})",
       Json::array({"fail", "unable to obtain video capture device input"})},
      {"permission asked and given",
       R"({"camera": {"authorization": "undetermined", "frames": ["pictures/ean.png"]},
           "answers": [{"screen": "permission", "allow": true},
                       {"screen": "scanner", "scan": true}]})",
       Json::array({"ok", code("5901234123457", "EAN_13")})},
      {"a camera lost while scanning",
       R"({"camera": {"frames": ["pictures/plain.png", "pictures/gone.png"]},
           "answers": [{"screen": "scanner", "scan": true}]})",
       Json::array({"fail", "video capture device lost: "})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    useDevices(c.devices);
    const auto answers = run("scan('scan');", 1);
    ASSERT_EQ(answers.size(), 1u) << answers.dump();
    const auto& answer = answers[0];
    // A result is [label, kind, value] and the case holds [kind, value], so the indexes are one
    // apart.
    EXPECT_EQ(answer[1], c.answer[0]);
    // Messages are compared by their beginning because the lost camera's ends in a detail after
    // the colon. Objects are compared whole.
    if (c.answer[1].is_string() && answer[2].is_string()) {
      EXPECT_TRUE(answer[2].get<std::string>().starts_with(c.answer[1].get<std::string>()))
          << answer.dump();
    } else {
      EXPECT_EQ(answer[2], c.answer[1]);
    }
    // Each case needs a new host and plugin; events still queued from the old ones are run before
    // the next devices are set.
    controller.reset();
    runUntilIdle();
  }
}

TEST_F(BarcodeScannerPage, one_scan_at_a_time_and_encode_is_not_offered) {
  // One answer is enough, as the second scan is turned down before it shows a screen.
  useDevices(R"({"camera": {"frames": ["pictures/plain.png"]},
                 "answers": [{"cancel": true}]})");
  const auto answers = run(R"(
    scan('first');
    scan('second');
    var r = record('encode');
    scanner.encode('TEXT_TYPE', 'hello', r[0], r[1]);
  )",
                           3);
  ASSERT_EQ(answers.size(), 3u) << answers.dump();
  // The refusals of the second scan and of encode arrive while the first scan is still open, so
  // the first call is answered last.
  EXPECT_EQ(answers[0], Json::array({"second", "fail", "a scan is already in progress"}));
  EXPECT_EQ(answers[1], Json::array({"encode", "fail", "encode function not supported"}));
  EXPECT_EQ(answers[2], Json::array({"first", "ok", cancelled()}));
}

TEST_F(BarcodeScannerPage, a_new_page_closes_the_scanner_and_answers_nothing) {
  // The camera sees no code, so the scan goes on until the page goes.
  useDevices(R"({"camera": {"frames": ["pictures/plain.png"]},
                 "answers": [{"screen": "scanner", "scan": true}]})");
  // The same file is loaded again with "?again" in its address; without this check the new page
  // would start a scan of its own.
  writeScanPage(R"(
    if (location.search !== '?again') { scan('scan'); }
  )");
  startAndWaitForDeviceReady();
  // Waits until frames are being captured, so that the page leaves in the middle of a scan and not
  // before the camera has started.
  ASSERT_TRUE(runUntil([this] {
    return scanner() && scanner()->processor() && scanner()->processor()->capturing();
  }));
  eval("location.href = 'index.html?again'");
  ASSERT_TRUE(runUntil([this] { return eval("location.search") == "?again"; }));
  settle();
  EXPECT_TRUE(log.contains("[device] scanner closed"));
  // The plugin instance outlives the page and only its processor is gone. The new page has its own
  // empty `results`, where a stray answer to the old scan would show up.
  EXPECT_FALSE(scanner()->processor());
  EXPECT_EQ(results(), Json::array());
  // The plugin scans again for the new page.
  useDevices(R"({"camera": {"frames": ["pictures/ean.png"]},
                 "answers": [{"screen": "scanner", "scan": true}]})");
  // Scanning from the new page shows that the scan broken off above does not leave the plugin
  // answering "a scan is already in progress".
  eval("scan('again')");
  EXPECT_EQ(waitForResults(1),
            Json::array({Json::array({"again", "ok", code("5901234123457", "EAN_13")})}));
}

}  // namespace
}  // namespace mavrel
