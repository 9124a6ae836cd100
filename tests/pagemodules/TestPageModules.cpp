// The page modules through the real bridge and plugins, as a page in the jsc engine uses
// them: cancels in their Promise and callback forms, readable transfer errors, and the URL the
// application was opened with reaching a handler defined late.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/NotificationCenter.h"
#include "core/Notifications.h"
#include "plugins/barcodescanner/MVLBarcodeScanner.h"
#include "plugins/camera/MVLCamera.h"
#include "plugins/contacts/MVLContacts.h"
#include "plugins/dialogs/MVLNotification.h"
#include "plugins/file/MVLFile.h"
#include "plugins/filetransfer/MVLFileTransfer.h"
#include "plugins/media/MVLCapture.h"
#include "scripted/Devices.h"
#include "tests/core/bridge/HostFixture.h"
#include "tests/plugins/filetransfer/TransferServer.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// An ios-package value has to equal the string SetUp passes to registerClass for that plugin, so a
// feature added here needs its registration there as well.
constexpr std::string_view kConfig = R"(<widget>
  <feature name="Contacts"><param name="ios-package" value="MVLContacts"/></feature>
  <feature name="Camera"><param name="ios-package" value="MVLCamera"/></feature>
  <feature name="Capture"><param name="ios-package" value="MVLCapture"/></feature>
  <feature name="File"><param name="ios-package" value="MVLFile"/></feature>
  <feature name="BarcodeScanner"><param name="ios-package" value="MVLBarcodeScanner"/></feature>
  <feature name="Notification"><param name="ios-package" value="MVLNotification"/></feature>
  <feature name="FileTransfer"><param name="ios-package" value="MVLFileTransfer"/></feature>
  <access origin="*"/>
</widget>)";

// These are read from MAVREL_PAGE_LIBRARY_DIR, copied into the app's www folder and loaded by
// script tags in this order, after mavrel.js, which gives the page the mavrel.require the tests
// call.
constexpr std::string_view kModules[] = {
    "mavrel-contacts.js", "mavrel-camera.js",       "mavrel-capture.js",       "mavrel-file.js",
    "mavrel-dialogs.js",  "mavrel-filetransfer.js", "mavrel-barcodescanner.js"};

// What a callback heard, and how a Promise settled, land in `results`.
constexpr std::string_view kPrelude = R"(
  var afterAnswer = function () {};
  function heard(form) {
    return function (value) {
      results.push([form, value && typeof value === 'object' && 'code' in value ? value.code : value]);
      afterAnswer();
    };
  }
  function settled(promise) {
    return promise.then(function (value) { results.push(['resolved', value]); },
      function (e) {
        results.push(['rejected', e instanceof Error, e.name, e.message, e.cancelled === true]);
      });
  }
)";

// Base of the tests below: it registers the seven plugins behind the seven modules, so a test has
// only to choose its devices and write its page. Devices and page are set before the app is
// started.
class PageModules : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    auto& registry = MVLPluginRegistry::shared();
    registry.registerClass<MVLContacts>("MVLContacts");
    registry.registerClass<MVLCamera>("MVLCamera");
    registry.registerClass<MVLCapture>("MVLCapture");
    registry.registerClass<MVLFile>("MVLFile");
    registry.registerClass<MVLBarcodeScanner>("MVLBarcodeScanner");
    registry.registerClass<MVLNotification>("MVLNotification");
    registry.registerClass<MVLFileTransfer>("MVLFileTransfer");
    writeConfig(kConfig);
  }

  // The JSON is parsed from memory and never written to disk; the path only tells the parser where
  // such a file would be.
  void useDevices(std::string_view json) const {
    currentPlatform().devices().use(DevicesFile::parse(json, dir.path() / "devices.json"));
  }

  /// A page that loads the modules and runs `script` (and, with `early`, `early` at once).
  void writeModulePage(std::string_view script, std::string_view early = "") const {
    // The modules are written out anew for each page, so the page loads them by relative URL, like
    // an application's own scripts.
    std::string scripts;
    for (const auto module : kModules) {
      std::ifstream in(fs::path(MAVREL_PAGE_LIBRARY_DIR) / module);
      std::stringstream text;
      text << in.rdbuf();
      writeFile(fmt::format("www/{}", module), text.str());
      scripts += fmt::format("<script src=\"{}\"></script>", module);
    }
    // `early` runs while the page is still being parsed, `script` when "deviceready" fires.
    // `results` is declared before the prelude and both scripts because all of them push to it.
    // Doubled braces are needed in the format string itself; the inserted scripts are arguments
    // and keep their single braces.
    dir.write("app/www/index.html",
              fmt::format("<html><head><script src=\"mavrel.js\"></script>{}</head><body><script>\n"
                          "var results = [];\n{}\n{}\n"
                          "document.addEventListener('deviceready', function () {{\n{}\n}});\n"
                          "</script></body></html>",
                          scripts, kPrelude, early, script));
  }
};

// One row of the cancel table. The test turns `call` into two calls, with callbacks and without,
// and compares what each form pushed to `results`.
struct CancelCase {
  std::string name;
  /// Two answers that cancel: one for the callback form, one for the Promise form.
  std::string devices;
  /// The call, with `CALLBACKS` where the callbacks go; without them it answers a Promise.
  std::string call;
  /// What the callback form heard; null when it hears nothing.
  Json callbackHeard;
  // The message of the CancelError the Promise form rejects with. For the picture it is the same
  // text the failure callback hears; the other rows have a text of their own here.
  std::string cancelMessage;
};

// Builds a devices file with the same answer twice. `devices` must be empty or end with its own
// comma: twice("", X) gives { "answers": [X, X]}, while a contacts entry without the comma would
// not parse.
std::string twice(std::string_view devices, std::string_view answer) {
  return fmt::format(R"({{{0} "answers": [{1}, {1}]}})", devices, answer);
}

// The callback forms differ and have to stay so: the contact picker and the dialog call nothing,
// the new contact and the scan report through the success callback, the picture and the capture
// through the failure callback. The capture's row expects a bare 3 because heard() reduces an
// object with a `code` to that code.
const CancelCase kCancels[] = {
    {"contact_picker",
     twice(R"("contacts": {"authorization": "granted", "records": []},)",
           R"({"screen": "contactPicker", "cancel": true})"),
     "mavrel.require('mavrel/contacts').pickContact(['*'] CALLBACKS)", Json(),
     "The contact picker was cancelled."},
    {"new_contact",
     twice(R"("contacts": {"authorization": "granted", "records": []},)",
           R"({"screen": "newContact", "cancel": true})"),
     "mavrel.require('mavrel/contacts').newContact(CALLBACKS)", Json::array({"ok", -1}),
     "The new contact was cancelled."},
    {"picture",
     twice(R"("photos": {"authorization": "granted"},)", R"({"screen": "picker", "cancel": true})"),
     "mavrel.require('mavrel/camera').getPicture(CALLBACKS {sourceType: 0})",
     Json::array({"fail", "no image selected"}), "no image selected"},
    {"capture",
     twice(R"("microphone": {"pipeline": "audiotestsrc"},)",
           R"({"screen": "audioRecorder", "cancel": true})"),
     "mavrel.require('mavrel/capture').captureAudio(CALLBACKS)", Json::array({"fail", 3}),
     "The capture was cancelled."},
    {"scan",
     twice(R"("camera": {"pipeline": "videotestsrc"},)",
           R"({"screen": "scanner", "cancel": true})"),
     "mavrel.require('mavrel/barcodescanner').scan(CALLBACKS)",
     Json::array({"ok", {{"text", ""}, {"format", ""}, {"cancelled", 1}}}),
     "The scan was cancelled."},
    {"dialog", twice("", R"({"screen": "dialog", "cancel": true})"),
     "mavrel.require('mavrel/notification').confirm('Sure?' CALLBACKS)", Json(),
     "The dialog was closed without an answer."},
};

// googletest finds this overload by its argument type and prints the row's name when a test fails,
// instead of the bytes of the struct.
void PrintTo(const CancelCase& test, std::ostream* out) {
  *out << test.name;
}

// Joins the page fixture with the table row, so that GetParam() and the page helpers are both at
// hand in the test body.
class Cancels : public PageModules, public ::testing::WithParamInterface<CancelCase> {};

// Both forms run on one page with two identical answers, so the second form cannot pass merely
// because the answers had run out.
TEST_P(Cancels, reject_the_promise_and_leave_callbacks_as_they_were) {
  const auto& test = GetParam();
  useDevices(test.devices);
  // Every row contains the marker with text before it, so the position is valid and reading the
  // character in front of it is too.
  const auto at = test.call.find("CALLBACKS");
  // The character before the marker decides where the commas go. "getPicture(CALLBACKS
  // {sourceType: 0})" needs one after the callbacks; "confirm('Sure?' CALLBACKS)" needs one before
  // them. With the marker alone in the brackets a trailing comma remains, which JavaScript allows
  // in a call.
  const bool first = test.call[at - 1] == '(';
  auto withCallbacks = test.call;
  // The 9 is the length of the word CALLBACKS, here and in the Promise form below.
  withCallbacks.replace(at, 9,
                        first ? "heard('ok'), heard('fail')," : ", heard('ok'), heard('fail')");
  auto withoutCallbacks = test.call;
  withoutCallbacks.replace(at, 9, "");
  // The Promise form asks once the callback form has its answer (screens of one kind show one at
  // a time), or at once when the callback form hears nothing: its answer has come when the
  // Promise settles, as the host answers in order.
  const bool silent = test.callbackHeard.is_null();
  // afterAnswer is replaced before the callback form is called, as heard() runs it right after
  // pushing its result. The Promise call sits inside that function, so it is not made until then.
  writeModulePage(fmt::format("afterAnswer = function () {{ settled({0}); }};\n{1};\n{2}",
                              withoutCallbacks, withCallbacks, silent ? "afterAnswer();" : ""));
  startAndWaitForDeviceReady();
  auto expected = Json::array();
  if (!test.callbackHeard.is_null()) {
    expected.push_back(test.callbackHeard);
  }
  // heard() pushes before it starts the Promise form, so the rejection comes last. Its two `true`
  // values say that the error is an instance of Error and that its `cancelled` is exactly true.
  expected.push_back(Json::array({"rejected", true, "CancelError", test.cancelMessage, true}));
  EXPECT_EQ(waitForResults(expected.size()), expected);
  // The wait above ends as soon as enough results are in. Running on and comparing again catches a
  // late extra one, such as a callback called where none should be.
  runUntilIdle();
  EXPECT_EQ(results(), expected);
}

// The row's name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(PageModules, Cancels, ::testing::ValuesIn(kCancels),
                         [](const auto& info) { return info.param.name; });

TEST_F(PageModules, a_transfer_error_says_what_failed) {
  testing::TransferServer server;  // answers 404 to every path
  // Accepts the connection and closes it with nothing sent, so the download fails without any HTTP
  // status. It shares code 3 with the 404 case, and the message is what tells the two apart.
  testing::RawServer closing("", testing::RawServer::After::Close);
  struct Case {
    std::string call;
    int code;
    std::string message;
  };
  // The upload case names both a missing file and a port where no server is expected: code 1 shows
  // that the missing file is what gets reported. The targets 'a', 'b' and 'c' differ so that the
  // downloads do not share a file.
  const Case cases[] = {
      {fmt::format("download('{}', 'mvlfile://localhost/temporary/a')", server.url("/gone")), 3,
       "The server answered HTTP 404"},
      {fmt::format("download('{}', 'mvlfile://localhost/temporary/b')", closing.url("/")), 3,
       "The connection failed"},
      {"upload('mvlfile://localhost/temporary/missing.txt', 'http://127.0.0.1:1/')", 1,
       "The file could not be read or written"},
      {"download('not a url', 'mvlfile://localhost/temporary/c')", 2,
       "The address is not valid or not allowed"},
  };
  std::string script = "var FileTransfer = mavrel.require('mavrel/filetransfer').FileTransfer;\n";
  for (const auto& test : cases) {
    // The callback form and the Promise form reject with the same error.
    script += fmt::format(
        "new FileTransfer().{0}.catch(function (e) {{ results.push(['promise', e.code, e.message, "
        "e instanceof Error]); }});\n",
        test.call);
    // The callbacks go in before the last closing bracket, so download('u', 'f') becomes
    // download('u', 'f', function () {}, function (e) {...}). The success callback pushes nothing;
    // a transfer that wrongly succeeded would leave the results short.
    auto withCallbacks = test.call;
    withCallbacks.insert(withCallbacks.rfind(')'),
                         ", function () {}, function (e) { results.push(['callback', e.code, "
                         "e.message, e instanceof Error]); }");
    script += "new FileTransfer()." + withCallbacks + ";\n";
  }
  writeModulePage(script);
  startAndWaitForDeviceReady();
  // Four cases in two forms make eight answers. The transfers run side by side and may finish in
  // any order, so the loop below looks for each answer anywhere in the list.
  const auto answers = waitForResults(2 * std::size(cases));
  for (const auto& test : cases) {
    SCOPED_TRACE(test.call);
    for (const std::string form : {"promise", "callback"}) {
      EXPECT_NE(std::find(answers.begin(), answers.end(),
                          Json::array({form, test.code, test.message, true})),
                answers.end())
          << answers.dump();
    }
  }
}

// Covers the URL that opened the app, which can arrive before the page has anything to receive it.
class OpenURL : public PageModules {
 protected:
  /// Opens the app with `url` before its page has loaded, and waits until the page is ready and
  /// the host has handed the URL over.
  void openBeforeTheHandler(std::string_view url) {
    // start() is used here, not startAndWaitForDeviceReady(), because the URL has to be posted
    // before the page is ready. `url` must parse, as the result is dereferenced at once.
    start();
    NotificationCenter::shared().post(kPluginHandleOpenURLNotification, *Url::parse(url));
    EXPECT_TRUE(runUntil([this] { return eval("String(window.__ready === true)") == "true"; }));
    // Ready does not yet mean that the URL has been handed over; the remaining events have to run
    // before a test may conclude that nobody took it.
    runUntilIdle();
  }
};

TEST_F(OpenURL, a_handler_or_listener_defined_late_receives_the_url_that_came_before_it) {
  for (const std::string take :
       {"window.handleOpenURL = function (url) { results.push(url); };",
        "document.addEventListener('openurl', function (e) { results.push(e.detail.url); });"}) {
    SCOPED_TRACE(take);
    // The page defines no handler and no listener, so the URL has to be kept until `take` is
    // evaluated below.
    writeModulePage("");
    openBeforeTheHandler("mavreldemo://item/7");
    EXPECT_EQ(results(), Json::array());
    // As after an await, or from a module: the page takes it once it is there, and later URLs
    // arrive at once.
    eval(take);
    EXPECT_EQ(waitForResults(1), Json::array({"mavreldemo://item/7"}));
    NotificationCenter::shared().post(kPluginHandleOpenURLNotification,
                                      *Url::parse("mavreldemo://item/8"));
    // The second URL is added after the first, which is not delivered again. The size check after
    // the idle run makes sure of that for late deliveries too.
    EXPECT_EQ(waitForResults(2), Json::array({"mavreldemo://item/7", "mavreldemo://item/8"}));
    runUntilIdle();
    EXPECT_EQ(results().size(), 2u);
    // Ends this round's page and host, so the next way of taking the URL starts with a new page
    // and none of its predecessor's handlers.
    controller.reset();
  }
}

TEST_F(OpenURL, a_handler_defined_in_time_takes_the_url_directly) {
  // Passed as `early`, the handler exists before "deviceready", so the URL finds it without having
  // to wait for one.
  writeModulePage("", "window.handleOpenURL = function (url) { results.push(url); };");
  openBeforeTheHandler("mavreldemo://now");
  EXPECT_EQ(waitForResults(1), Json::array({"mavreldemo://now"}));
}

TEST_F(OpenURL, a_url_never_taken_is_reported_when_the_page_goes) {
  writeModulePage("");
  openBeforeTheHandler("mavreldemo://lost");
  // Nothing is reported yet, as a handler could still be defined while the page lives.
  EXPECT_FALSE(log.contains("mavreldemo://lost"));
  // The event is dispatched by hand, so the page hears that it is going but stays loaded, and the
  // test can go on evaluating script in it.
  eval("window.dispatchEvent(new Event('pagehide'))");
  runUntilIdle();
  EXPECT_TRUE(log.contains(
      "[page] WARN: mavrel: the page never took the URL it was opened with: mavreldemo://lost "
      "(define handleOpenURL or listen for the document event \"openurl\")"));
  // A handler defined after the report must not cause another one, so the URL may appear in a
  // single log line.
  eval("window.handleOpenURL = function (url) { results.push(url); }");
  runUntilIdle();
  const auto& lines = log.lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const auto& line) { return line.find("mavreldemo://lost") != line.npos; }),
      1);
}

}  // namespace
}  // namespace mavrel
