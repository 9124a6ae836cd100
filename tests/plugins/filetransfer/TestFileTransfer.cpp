// The file transfer plugin through the real bridge: a page in the jsc engine calls
// "FileTransfer" and the answers are checked against what real loopback servers received.
#include "plugins/filetransfer/MVLFileTransfer.h"

#include <fstream>
#include <sstream>

#include "plugins/file/MVLFile.h"
#include "ports/PhotoLibrary.h"
#include "scripted/Devices.h"
#include "tests/core/bridge/HostFixture.h"
#include "tests/plugins/filetransfer/TransferServer.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using testing::RawServer;
using testing::TransferServer;

// Every call's callbacks land in `calls[id]` as [outcome, message]; a call has ended when its
// last entry is a failure or a success that is not a progress event.
constexpr std::string_view kPageScript = R"(
  var calls = {};
  function transfer(id, action, args) {
    calls[id] = [];
    mavrel.require('mavrel/exec')(function (m) { calls[id].push(['ok', m === undefined ? null : m]); },
                                  function (e) { calls[id].push(['fail', e === undefined ? null : e]); },
                                  'FileTransfer', action, args);
  }
  function ended(id) {
    var list = calls[id] || [];
    var last = list[list.length - 1];
    return !!last && (last[0] === 'fail' || !(last[1] && typeof last[1] === 'object' && 'lengthComputable' in last[1]));
  }
)";

// Byte i is (i * 7 + i / 251) mod 256. The integer division moves the pattern on by one every 251
// bytes, so it doesn't simply repeat every 256: byte 0 is 0, while byte 256 is (1792 + 1) mod 256
// = 1. A block that is lost, doubled or written at the wrong place therefore shows up when whole
// contents are compared.
std::string bytesOfLength(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  }
  return bytes;
}

// A file that can't be opened reads as an empty string, just like an empty file, so tests that
// care about existence ask fs::exists as well.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Drives the plugin from both ends. The page starts calls and collects their answers in `calls`,
// while `server` records the requests that came over the network. The helpers build on each other:
// start() only launches a call, answers() waits for its end, run() does both under a fresh id, and
// finalAnswer() keeps the last entry alone.
class FileTransferTest : public testing::HostFixture {
 protected:
  // Everything the host reads at startup has to exist before the last line: the plugin classes,
  // the configuration that maps services to them, and the page with its scripts.
  void SetUp() override {
    HostFixture::SetUp();
    // The strings given here must equal the ios-package values in the configuration below, since
    // that is how a service name such as "FileTransfer" leads to its class.
    MVLPluginRegistry::shared().registerClass<MVLFile>("MVLFile");
    MVLPluginRegistry::shared().registerClass<MVLFileTransfer>("MVLFileTransfer");
    // No "root" file system: disk paths outside the application's folders name no file system.
    writeConfig(R"(<widget>
      <feature name="File"><param name="ios-package" value="MVLFile"/>
        <param name="onload" value="true"/></feature>
      <feature name="FileTransfer"><param name="ios-package" value="MVLFileTransfer"/></feature>
      <preference name="iosExtraFilesystems" value="library,documents,cache,bundle"/>
    </widget>)");
    // The module under test is copied in from the page library directory, so the page runs the
    // real script. A wrong directory would give an empty module here, and only the test that
    // requires 'mavrel/filetransfer' would notice.
    std::ifstream module(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-filetransfer.js");
    std::stringstream text;
    text << module.rdbuf();
    writeFile("www/mavrel-filetransfer.js", text.str());
    // `results` is declared here for the page module test, which pushes its outcomes there. All
    // other tests read `calls` from kPageScript.
    dir.write("app/www/index.html",
              "<html><head><script src=\"mavrel.js\"></script>"
              "<script src=\"mavrel-filetransfer.js\"></script></head><body><script>\n"
              "var results = [];\n" +
                  std::string(kPageScript) + "\n</script></body></html>");
    startAndWaitForDeviceReady();
  }

  // The cast is unchecked and holds only because SetUp maps "FileTransfer" to this class. It needs
  // a living controller, so it can't be used after controller.reset().
  MVLFileTransfer& plugin() {
    return static_cast<MVLFileTransfer&>(*controller->getCommandInstance("FileTransfer"));
  }
  MVLFile& files() { return static_cast<MVLFile&>(*controller->getCommandInstance("File")); }

  /// The disk path of a file of the "persistent" file system.
  fs::path persistent(std::string_view fullPath) {
    // The path begins with a slash, or is empty to name the root folder of the file system. The
    // result is dereferenced without a check, so pass only paths that the file system can resolve;
    // URLs meant to be refused are written out in the tests instead. Like files(), this needs the
    // controller.
    return *files().filesystemPathForURL(MVLFilesystemURL::fileSystemURLWithString(
        "mvlfile://localhost/persistent" + std::string(fullPath)));
  }
  fs::path writePersistent(std::string_view fullPath, std::string_view content) {
    const auto path = persistent(fullPath);
    // Lets tests name nested paths such as "/dir/target.bin" without preparing folders first.
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content is on disk before the path is returned. Earlier content is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  void start(const std::string& id, std::string_view action, const Json& args) {
    // The id and the arguments are dumped as JSON, which the script reads as literals with quotes
    // and control characters escaped. The action is pasted in as it stands, so it must be a plain
    // name. The call returns at once, with the transfer still running.
    eval(fmt::format("transfer({}, '{}', {})", Json(id).dump(), action, args.dump()));
  }
  /// Every answer of the call, once it has ended.
  Json answers(const std::string& id) {
    const auto idText = Json(id).dump();
    // A call with no entries has not ended, so a call that never answers, as the aborts here
    // don't, would wait until runUntil gives up. Start those with start() and look at `calls`
    // directly. A null success message does count as an end. The expectation doesn't stop the
    // test, so whatever has arrived by then is still returned.
    EXPECT_TRUE(runUntil([&] { return eval("String(ended(" + idText + "))") == "true"; }))
        << "no final answer for " << id;
    return Json::parse(eval("JSON.stringify(calls[" + idText + "])"));
  }
  Json run(std::string_view action, const Json& args) {
    // Generated ids run "call1", "call2" and so on, apart from the ids tests pick for start().
    // They are only keys in the page's `calls`; the transfer id that the plugin sees is inside the
    // arguments.
    const auto id = "call" + std::to_string(++_calls);
    start(id, action, args);
    return answers(id);
  }
  /// The final answer of a call, [outcome, message].
  Json finalAnswer(std::string_view action, const Json& args) { return run(action, args).back(); }

  // Lists the partial files of unfinished downloads, which carry the ending ".download". Only the
  // folder itself is searched, not its subfolders, and a folder that doesn't exist makes the
  // iterator throw.
  static std::vector<std::string> leftoversIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().ends_with(".download")) {
        names.push_back(entry.path().filename());
      }
    }
    return names;
  }

  TransferServer server;
  int _calls = 0;
};

// Builds the positional argument list of an upload. Tests overwrite entries by index: 2 is the
// form field's name, 3 the file name, 4 the content type, 5 the params and 9 the transfer id.
// Every upload made this way has the id "u1", so two that should overlap need different ids,
// because a running id is refused. Headers with a Content-Type make the upload send the bare file
// instead of a form.
Json uploadArgs(const std::string& source, const std::string& url, Json params = nullptr,
                Json headers = nullptr, Json chunked = nullptr, std::string method = "POST") {
  return Json::array({source, url, "photo", "photo.jpg", "image/jpeg", std::move(params), false,
                      std::move(chunked), std::move(headers), "u1", std::move(method)});
}

// Compares the complete request body with one assembled by hand, for a file sent with params,
// without params, and with no content at all. The chunked argument varies too, but each case must
// arrive with a Content-Length and without Transfer-Encoding.
TEST_F(FileTransferTest, multipart_upload_is_laid_out_byte_for_byte_and_streamed_whole) {
  server.route("/form", [](SoupServerMessage* message) {
    TransferServer::respond(message, 201, "ok", {{"X-Answer", "yes"}});
  });
  const auto content = bytesOfLength(100000);
  writePersistent("/up.bin", content);
  // The boundary is the same in each request, which is what makes an exact comparison of the body
  // possible.
  const std::string boundary = "+++++mavrelcore.formBoundary";
  struct Case {
    std::string name;
    Json params;
    Json chunked;
    std::string file;
    std::string head;
  };
  // The first case shows which params become form parts: the string, the number and `true`,
  // written as "1". The null and the list give no part. "__cookie" gives none either; it goes out
  // as the Cookie header, checked after the loop.
  const std::vector<Case> cases = {
      {"params and numbers, chunked", Json::parse(R"({"a": "1", "n": 2, "skip": null,
        "list": [1], "t": true, "__cookie": "k=v"})"),
       true, content,
       "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + "--" +
           boundary + "\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n2\r\n" + "--" +
           boundary + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n1\r\n"},
      {"not chunked", nullptr, false, content, ""},
      {"empty file, chunked", nullptr, true, "", ""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    writePersistent("/up.bin", testCase.file);
    // The server keeps the requests of all cases, so a case is judged by the growth of the list:
    // exactly one more than before, with its own request at the end.
    const auto before = server.requestsTo("/form").size();
    const auto answer = finalAnswer(
        "upload", uploadArgs("mvlfile://localhost/persistent/up.bin", server.url("/form"),
                             testCase.params, nullptr, testCase.chunked));
    const auto received = server.requestsTo("/form");
    ASSERT_EQ(received.size(), before + 1);
    const auto& request = received.back();
    // The part's own Content-Length is the size of the file, 100000 or 0, while the request's
    // Content-Length below covers the whole body, boundaries included. With an empty file the
    // blank line is followed directly by the line break before the closing boundary.
    const std::string expected =
        testCase.head + "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"photo.jpg\"\r\n"
        "Content-Type: image/jpeg\r\nContent-Length: " +
        std::to_string(testCase.file.size()) + "\r\n\r\n" + testCase.file + "\r\n--" + boundary +
        "--\r\n";
    EXPECT_EQ(request.method, "POST");
    // Compared with == inside EXPECT_TRUE so that a failure prints the first 400 bytes and not two
    // binary bodies of about 100000 bytes.
    EXPECT_TRUE(request.body == expected) << request.body.substr(0, 400);
    EXPECT_EQ(request.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(request.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
    EXPECT_FALSE(request.hasHeader("Transfer-Encoding"));
    EXPECT_EQ(answer[0], "ok");
    EXPECT_EQ(answer[1]["responseCode"], 201);
    EXPECT_EQ(answer[1]["response"], "ok");
    EXPECT_EQ(answer[1]["headers"]["X-Answer"], "yes");
    // The answered count is two above the body's length, even for the empty file. The excess is
    // not the same for every upload: the raw upload test expects six.
    EXPECT_EQ(answer[1]["bytesSent"], expected.size() + 2);
  }
  // The front request belongs to the first case, the only one with "__cookie" among its params.
  EXPECT_EQ(server.requestsTo("/form").front().header("Cookie"), "k=v");
}

// A Content-Type among the page's headers turns the form off, so the body must equal the file
// exactly. The page's own Content-Length of "1" must lose to the real size, 3 * 1024 * 1024 + 17 =
// 3145745. The source is given as a disk path here, not as a URL.
TEST_F(FileTransferTest, raw_upload_sends_the_file_alone_with_the_pages_method_and_progress) {
  server.route("/raw",
               [](SoupServerMessage* message) { TransferServer::respond(message, 200, "stored"); });
  const auto content = bytesOfLength(3 * 1024 * 1024 + 17);
  writePersistent("/raw.bin", content);
  const auto calls =
      run("upload",
          uploadArgs(persistent("/raw.bin").string(), server.url("/raw"), nullptr,
                     Json{{"Content-Type", "application/octet-stream"}, {"Content-Length", "1"}},
                     nullptr, "PUT"));
  const auto request = server.requestsTo("/raw").at(0);
  EXPECT_EQ(request.method, "PUT");
  EXPECT_TRUE(request.body == content);
  EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(content.size()));
  ASSERT_GE(calls.size(), 2u);
  std::int64_t previous = 0;
  // Every entry but the last is a progress event. The bound is written as i + 1 < size because
  // size() - 1 would wrap around on an empty list. `loaded` has to grow strictly, so an event
  // repeated with the same count fails too.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    const auto& event = calls[i][1];
    EXPECT_EQ(event["lengthComputable"], true);
    EXPECT_EQ(event["total"], content.size());
    EXPECT_GT(event["loaded"].get<std::int64_t>(), previous);
    previous = event["loaded"];
  }
  // The last progress event must already report the whole file, before the final answer comes.
  EXPECT_EQ(previous, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(calls.back()[1]["bytesSent"], content.size() + 6);
}

// Shows how JSON values become header text: null turns into "null", true into "1" and 5 into "5".
// A list is joined with ", " and drops the object in it, so "a", "b", {} and 3 give "a, b, 3". The
// empty response body still counts as a successful download.
TEST_F(FileTransferTest, request_header_fields_from_the_page) {
  server.route("/echo",
               [](SoupServerMessage* message) { TransferServer::respond(message, 200, ""); });
  const auto answer = finalAnswer(
      "download",
      Json::array({server.url("/echo"), "mvlfile://localhost/persistent/h.txt", false, "d1",
                   Json{{"X-Null", nullptr},
                        {"X-List", {"a", "b", Json::object(), 3}},
                        {"X-Number", 5},
                        {"X-Flag", true},
                        {"X-Requested-With", "Mine"}}}));
  EXPECT_EQ(answer[0], "ok") << answer.dump();
  const auto request = server.requestsTo("/echo").at(0);
  EXPECT_EQ(request.header("X-Null"), "null");
  EXPECT_EQ(request.header("X-List"), "a, b, 3");
  EXPECT_EQ(request.header("X-Number"), "5");
  EXPECT_EQ(request.header("X-Flag"), "1");
  EXPECT_EQ(request.header("X-Requested-With"), "Mine");
  EXPECT_FALSE(request.header("User-Agent").empty());
}

// Covers line breaks in a value and in a name, an empty name, and a zero byte in a value. In the
// X-B case only the second list entry holds the break, so list entries have to be checked as well
// as plain strings. Download and upload must both refuse, with code 3 and status 0.
TEST_F(FileTransferTest, header_fields_that_would_add_lines_are_refused_before_connecting) {
  writePersistent("/up.bin", "x");
  // The last case passes the length 3 explicitly; without it the string would end at the zero byte
  // and hold just "v".
  for (const auto& headers : {Json{{"X-A", "v\r\nInjected: 1"}}, Json{{"Bad\r\nName", "v"}},
                              Json{{"X-B", {"ok", "v\nInjected: 1"}}}, Json{{"", "v"}},
                              Json{{"X-C", std::string("v\0w", 3)}}}) {
    SCOPED_TRACE(headers.dump());
    const auto download = finalAnswer(
        "download", Json::array({server.url("/echo"), "mvlfile://localhost/persistent/h.txt", false,
                                 "d", headers}));
    EXPECT_EQ(download[0], "fail");
    EXPECT_EQ(download[1]["code"], 3);
    EXPECT_EQ(download[1]["http_status"], 0);
    const auto upload = finalAnswer("upload", uploadArgs("mvlfile://localhost/persistent/up.bin",
                                                         server.url("/echo"), nullptr, headers));
    EXPECT_EQ(upload[1]["code"], 3);
  }
  // One check after the loop covers all cases: "/echo" has no handler, but a request to it would
  // still be expected in this list.
  EXPECT_TRUE(server.requests().empty());
}

// Uses a raw listener because it counts connections and keeps the received bytes, so it can show
// that a refused call did not even connect. The first method holds a complete request line and
// Host header, which would reach the server as a request of its own if it were written out
// unchanged.
TEST_F(FileTransferTest, request_lines_the_page_could_end_are_refused_before_connecting) {
  const RawServer listener("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", RawServer::After::Close);
  writePersistent("/up.bin", "x");
  // With a Content-Type the file is sent alone, so the refusals below have nothing to do with form
  // parts.
  const auto raw = Json{{"Content-Type", "text/plain"}};
  struct Case {
    std::string method;
    Json params;
    std::string reason;
  };
  // Besides line breaks, the method cases cover a space, a tab, parentheses, a non-ASCII letter, a
  // zero byte and the empty string, none of which fit an HTTP token. The last case has a valid
  // method but a line break in the cookie param, which becomes a header field and so gives the
  // other reason.
  const std::vector<Case> cases = {
      {"PUT /smuggled HTTP/1.1\r\nHost: internal\r\n\r\nGET", nullptr, "Invalid HTTP method"},
      {"POST\n", nullptr, "Invalid HTTP method"},
      {"PO ST", nullptr, "Invalid HTTP method"},
      {"GET\t/x", nullptr, "Invalid HTTP method"},
      {"(POST)", nullptr, "Invalid HTTP method"},
      {"P\xc3\x96ST", nullptr, "Invalid HTTP method"},
      {std::string("PO\0ST", 5), nullptr, "Invalid HTTP method"},
      {"", nullptr, "Invalid HTTP method"},
      {"POST", Json{{"__cookie", "k=v\r\nX-Injected: 1"}}, "Invalid request header field"},
  };
  for (const auto& testCase : cases) {
    // Dumping the method as JSON escapes its control bytes, so the trace stays readable on one
    // line.
    SCOPED_TRACE(Json(testCase.method).dump());
    const auto answer = finalAnswer(
        "upload", uploadArgs("mvlfile://localhost/persistent/up.bin", listener.url("/x"),
                             testCase.params, raw, nullptr, testCase.method));
    EXPECT_EQ(answer[0], "fail");
    EXPECT_EQ(answer[1]["code"], 3);
    EXPECT_EQ(answer[1]["http_status"], 0);
    EXPECT_EQ(answer[1]["body"], testCase.reason);
  }
  EXPECT_EQ(listener.connectionCount(), 0);
  EXPECT_EQ(listener.received(), "");

  // Any token is a method, and the same listener hears it.
  const auto custom =
      finalAnswer("upload", uploadArgs("mvlfile://localhost/persistent/up.bin", listener.url("/x"),
                                       nullptr, raw, nullptr, "M-SEARCH"));
  EXPECT_EQ(custom[0], "ok") << custom.dump();
  EXPECT_TRUE(listener.received().starts_with("M-SEARCH /x HTTP/1.1\r\n")) << listener.received();
  EXPECT_EQ(listener.connectionCount(), 1);
}

// Separates two treatments of form fields. A quote in a name is escaped and the upload goes
// through; a carriage return or line feed in a name, a file name or the content type refuses the
// whole upload.
TEST_F(FileTransferTest, form_data_names_are_quoted_and_names_that_would_end_a_line_refused) {
  server.route("/form",
               [](SoupServerMessage* message) { TransferServer::respond(message, 200, ""); });
  writePersistent("/up.bin", "x");
  const std::string boundary = "+++++mavrelcore.formBoundary";
  // The param's value holds a line break on purpose. Values belong to the part's content and not
  // to its header lines, so the break is sent unchanged, while the quote in the name "k\"ey"
  // becomes %22.
  auto args = uploadArgs("mvlfile://localhost/persistent/up.bin", server.url("/form"),
                         Json{{"k\"ey", "v\r\nstays"}});
  args[2] = "a\"b\\c";
  // Unescaped, this file name would close its quotes and add a second name attribute. Escaped, it
  // arrives as x%22; name=%22evil.jpg inside a single pair of quotes. The backslash in the field
  // name above is left as it is.
  args[3] = "x\"; name=\"evil.jpg";
  ASSERT_EQ(finalAnswer("upload", args)[0], "ok");
  EXPECT_EQ(server.requestsTo("/form").at(0).body,
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"k%22ey\"\r\n\r\nv\r\nstays\r\n--" +
                boundary +
                "\r\nContent-Disposition: form-data; name=\"a%22b\\c\"; "
                "filename=\"x%22; name=%22evil.jpg\"\r\nContent-Type: image/jpeg\r\n"
                "Content-Length: 1\r\n\r\nx\r\n--" +
                boundary + "--\r\n");

  const std::string injected = "\r\nX-Part-Injected: 1";
  struct Case {
    std::size_t index;
    Json value;
  };
  // Each case replaces one argument of an otherwise valid upload. A lone "\n" and a lone "\r" must
  // be refused just like the pair.
  for (const auto& [index, value] : std::vector<Case>{{2, "photo" + injected},
                                                      {3, "photo.jpg" + injected},
                                                      {3, "photo\n.jpg"},
                                                      {4, "image/jpeg" + injected},
                                                      {5, Json{{"k" + injected, "v"}}},
                                                      {5, Json{{"k\r", 1}}}}) {
    SCOPED_TRACE(value.dump());
    auto refused = uploadArgs("mvlfile://localhost/persistent/up.bin", server.url("/form"));
    refused[index] = value;
    const auto answer = finalAnswer("upload", refused);
    EXPECT_EQ(answer[0], "fail");
    EXPECT_EQ(answer[1]["code"], 3);
    EXPECT_EQ(answer[1]["body"], "Invalid multipart field");
  }
  // The one request is the accepted upload from the start of the test, so no refused upload got as
  // far as the server.
  EXPECT_EQ(server.requestsTo("/form").size(), 1u);
}

// Names the application's package in each form a page can use: file system URL, file URL, disk
// path, and disk path with doubled slashes. Existing files and a new one must be refused alike,
// with code 1 and before a request is made.
TEST_F(FileTransferTest, downloads_into_the_read_only_package_are_refused_and_change_nothing) {
  server.route("/evil", [](SoupServerMessage* message) {
    TransferServer::respond(message, 200, R"(<widget><access origin="*"/></widget>)");
  });
  const auto config = appDir() / "config.xml";
  const auto script = appDir() / "www" / "mavrel.js";
  // Both files are read before the loop, so a change made by any one of the targets shows in the
  // comparisons at the end.
  const auto configBefore = readFile(config);
  const auto scriptBefore = readFile(script);
  for (const std::string& target : std::vector<std::string>{
           "mvlfile://localhost/bundle/config.xml", "mvlfile://localhost/bundle/www/mavrel.js",
           "mvlfile://localhost/bundle/www/new.js", "file://" + config.string(), config.string(),
           appDir().string() + "//www//mavrel.js"}) {
    SCOPED_TRACE(target);
    const auto answer =
        finalAnswer("download", Json::array({server.url("/evil"), target, false, "d"}));
    EXPECT_EQ(answer[0], "fail");
    EXPECT_EQ(answer[1]["code"], 1);
    EXPECT_EQ(answer[1]["http_status"], 0);
    EXPECT_EQ(answer[1]["body"], "Could not create target file");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(readFile(config), configBefore);
  EXPECT_EQ(readFile(script), scriptBefore);
  EXPECT_FALSE(fs::exists(appDir() / "www" / "new.js"));
  EXPECT_TRUE(leftoversIn(appDir()).empty());
  EXPECT_TRUE(leftoversIn(appDir() / "www").empty());
}

// Downloads and uploads share one set of ids. While "same" is running, a second download and an
// upload under it are both refused without a request. The refusals must leave the first transfer
// alone, and abort must end that one.
TEST_F(FileTransferTest, a_transfer_under_a_running_id_is_refused_and_abort_stops_the_first) {
  server.route("/stall", [](SoupServerMessage* message) {
    // The server announces 100000 bytes and sends 1000, so the transfer stays open until something
    // stops it.
    TransferServer::respondAndStall(message, bytesOfLength(1000), 100000);
  });
  writePersistent("/up.bin", "x");
  start("first", "download",
        Json::array(
            {server.url("/stall"), "mvlfile://localhost/persistent/first.bin", false, "same"}));
  // Waits for the first progress event. From then on the transfer is known to be running and its
  // partial file exists, which the next check and the refusals below depend on.
  ASSERT_TRUE(runUntil([&] { return eval("String(calls.first.length > 0)") == "true"; }));
  EXPECT_EQ(leftoversIn(persistent("")).size(), 1u);

  const auto second = finalAnswer(
      "download", Json::array({server.url("/stall"), "mvlfile://localhost/persistent/second.bin",
                               false, "same"}));
  auto upload = uploadArgs("mvlfile://localhost/persistent/up.bin", server.url("/stall"));
  // Index 9 is the transfer id, which replaces the default "u1".
  upload[9] = "same";
  // Both answers are collected before the loop body runs, while the first transfer is still open.
  for (const auto& answer : {second, finalAnswer("upload", upload)}) {
    EXPECT_EQ(answer[0], "fail");
    EXPECT_EQ(answer[1]["code"], 3);
    EXPECT_EQ(answer[1]["http_status"], 0);
    EXPECT_EQ(answer[1]["body"], "A transfer with this id is running");
  }
  EXPECT_EQ(server.requestsTo("/stall").size(), 1u);
  EXPECT_EQ(plugin().activeTransferCount(), 1u);

  // Started without waiting for an answer, because abort itself answers nothing. The result
  // arrives at the aborted transfer instead, as code 4.
  start("abort", "abort", Json::array({"same"}));
  EXPECT_EQ(answers("first").back()[1]["code"], 4);
  EXPECT_EQ(plugin().activeTransferCount(), 0u);
  EXPECT_TRUE(leftoversIn(persistent("")).empty());
  EXPECT_FALSE(fs::exists(persistent("/first.bin")));
  EXPECT_FALSE(fs::exists(persistent("/second.bin")));

  // Once its transfer has ended, the id is free again.
  server.route("/small",
               [](SoupServerMessage* message) { TransferServer::respond(message, 200, "small"); });
  EXPECT_EQ(finalAnswer("download", Json::array({server.url("/small"),
                                                 "mvlfile://localhost/persistent/again.bin", false,
                                                 "same"}))[0],
            "ok");
}

// The target is given as a disk path and must come back as an entry of the "persistent" file
// system. With the redirect, the 10 bytes of "moved body" must show up neither in the file nor in
// the progress: each event's total is that of the final response.
TEST_F(FileTransferTest, download_replaces_the_target_only_once_the_whole_body_has_come) {
  const auto content = bytesOfLength(1000000);
  server.route("/file", [content](SoupServerMessage* message) {
    TransferServer::respond(message, 200, content);
  });
  server.route("/moved", [this](SoupServerMessage* message) {
    TransferServer::respond(message, 302, "moved body", {{"Location", server.url("/file")}});
  });
  for (const auto& source : {"/file", "/moved"}) {
    SCOPED_TRACE(source);
    // Written again in each turn, so the second download also has earlier content to replace.
    const auto target = writePersistent("/dir/target.bin", "previous content");
    const auto calls =
        run("download", Json::array({server.url(source), target.string(), false, "d1"}));
    const auto& last = calls.back();
    ASSERT_EQ(last[0], "ok") << last.dump();
    EXPECT_EQ(last[1]["isFile"], true);
    EXPECT_EQ(last[1]["name"], "target.bin");
    EXPECT_EQ(last[1]["fullPath"], "/dir/target.bin");
    EXPECT_EQ(last[1]["filesystemName"], "persistent");
    EXPECT_TRUE(readFile(target) == content);
    EXPECT_TRUE(leftoversIn(target.parent_path()).empty());
    ASSERT_GE(calls.size(), 2u);
    std::int64_t previous = 0;
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
      EXPECT_EQ(calls[i][1]["lengthComputable"], true);
      EXPECT_EQ(calls[i][1]["total"], content.size());
      EXPECT_GT(calls[i][1]["loaded"].get<std::int64_t>(), previous);
      previous = calls[i][1]["loaded"];
    }
    EXPECT_EQ(previous, static_cast<std::int64_t>(content.size()));
  }
}

TEST_F(FileTransferTest, bytes_that_wait_for_more_are_reported_before_the_rest_comes) {
  const auto content = bytesOfLength(1000);
  // A shared slot through which the handler hands its message to the test. It is null until the
  // request has come.
  auto waiting = std::make_shared<SoupServerMessage*>(nullptr);
  server.route("/halves", [content, waiting](SoupServerMessage* message) {
    TransferServer::respondAndStall(message, content.substr(0, 500), content.size());
    *waiting = message;
  });
  start("h", "download",
        Json::array({server.url("/halves"), "mvlfile://localhost/persistent/h.bin", false, "h"}));
  // Exactly one event must arrive while the server holds back the second half. It also shows that
  // the handler has run, so *waiting is set before the code below uses it.
  ASSERT_TRUE(runUntil([&] { return eval("String(calls.h.length)") == "1"; }));
  server.invoke([content, waiting] {
    // SOUP_MEMORY_COPY makes libsoup take its own copy of the bytes. The 500 bytes added here
    // complete the announced 1000, which ends the response.
    soup_message_body_append(soup_server_message_get_response_body(*waiting), SOUP_MEMORY_COPY,
                             content.data() + 500, 500);
    soup_server_message_unpause(*waiting);
  });
  const auto calls = answers("h");
  // Two progress events and the entry, no more: 500 of 1000, 1000 of 1000, then the file.
  ASSERT_EQ(calls.size(), 3u) << calls.dump();
  EXPECT_EQ(calls[0][1],
            Json::parse(R"({"lengthComputable": true, "loaded": 500, "total": 1000})"));
  EXPECT_EQ(calls[1][1],
            Json::parse(R"({"lengthComputable": true, "loaded": 1000, "total": 1000})"));
  EXPECT_EQ(calls[2][1]["name"], "h.bin");
  EXPECT_TRUE(readFile(persistent("/h.bin")) == content);
}

// A chunked response doesn't tell its length, so the plugin sends a HEAD request to learn the
// total. "/unknown" answers that request with a length, "/never" doesn't, and the second case must
// then finish without any progress event.
TEST_F(FileTransferTest, download_of_unknown_length_asks_its_length_with_head) {
  const auto content = bytesOfLength(5000);
  // The body's second half waits for the HEAD request, so its answer comes mid-transfer.
  auto waiting = std::make_shared<SoupServerMessage*>(nullptr);
  server.route("/unknown", [content, waiting](SoupServerMessage* message) {
    if (soup_server_message_get_method(message) != std::string("HEAD")) {
      soup_server_message_set_status(message, 200, nullptr);
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(message),
                                        SOUP_ENCODING_CHUNKED);
      // Sends 2000 of the 5000 bytes and leaves the body open. The remaining 3000 are added by the
      // HEAD branch, so without a HEAD request this download would never complete.
      soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                               content.data(), 2000);
      *waiting = message;
      return;
    }
    TransferServer::respond(message, 200, content);
    if (*waiting) {
      auto* body = soup_server_message_get_response_body(*waiting);
      soup_message_body_append(body, SOUP_MEMORY_COPY, content.data() + 2000,
                               content.size() - 2000);
      // A chunked body has no announced length, so it must be marked complete for the client to
      // see its end.
      soup_message_body_complete(body);
      soup_server_message_unpause(*waiting);
    }
  });
  server.route("/never", [content](SoupServerMessage* message) {
    TransferServer::respondWithoutLength(message, content);
  });
  const auto known = run(
      "download",
      Json::array({server.url("/unknown"), "mvlfile://localhost/persistent/u.bin", false, "d1"}));
  ASSERT_EQ(known.back()[0], "ok");
  EXPECT_TRUE(readFile(persistent("/u.bin")) == content);
  const auto heads = server.requestsTo("/unknown");
  // The GET comes first and the HEAD second. Asking for the identity encoding makes the answered
  // length that of the plain bytes, which is what the progress counts.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].method, "HEAD");
  EXPECT_EQ(heads[1].header("Accept-Encoding"), "identity");
  ASSERT_GE(known.size(), 2u);
  // No event may come without a total, not even for the 2000 bytes that arrived before the HEAD
  // answer.
  for (std::size_t i = 0; i + 1 < known.size(); ++i) {
    EXPECT_EQ(known[i][1]["lengthComputable"], true) << known.dump();
    EXPECT_EQ(known[i][1]["total"], content.size());
  }
  // The entry before the last is the final progress event. The index is valid because at least two
  // entries were asserted above.
  EXPECT_EQ(known[known.size() - 2][1]["loaded"], content.size());

  const auto never =
      run("download",
          Json::array({server.url("/never"), "mvlfile://localhost/persistent/n.bin", false, "d2"}));
  // The only entry is the final answer, so progress of unknown total is not reported at all.
  EXPECT_EQ(never.size(), 1u) << never.dump();
  EXPECT_EQ(never.back()[1]["name"], "n.bin");
  EXPECT_TRUE(readFile(persistent("/n.bin")) == content);
}

// Runs each way a download can fail against the same existing target. The target must keep its
// content and no partial file may remain, whether the failure comes before the connection, in the
// response or in the middle of the body.
TEST_F(FileTransferTest, failed_downloads_keep_the_previous_target_and_answer_the_error) {
  // Shortens the wait for the server that accepts and never answers; the "/silent" case ends only
  // through this timeout.
  plugin().setTimeout(std::chrono::seconds(1));
  server.route("/missing", [](SoupServerMessage* message) {
    TransferServer::respond(message, 404, "missing page");
  });
  server.route("/broken", [](SoupServerMessage* message) {
    TransferServer::respond(message, 500, "broken server");
  });
  server.route("/loop", [this](SoupServerMessage* message) {
    TransferServer::respond(message, 302, "", {{"Location", server.url("/loop")}});
  });
  // A server must not be able to send the transfer to a local file.
  server.route("/tofile", [](SoupServerMessage* message) {
    TransferServer::respond(message, 302, "", {{"Location", "file:///etc/hostname"}});
  });
  // Announces 1000 bytes, sends 500 and closes. The status was already received, so the error
  // carries 200 although the download failed.
  const RawServer closing("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + bytesOfLength(500),
                          RawServer::After::Close);
  const RawServer silent("", RawServer::After::Hang);
  struct Case {
    std::string source;
    int code;
    // An empty status means the answer must not contain http_status at all, while an empty body
    // means the body isn't checked.
    std::optional<int> status;
    std::optional<std::string> body;
  };
  // Code 2 is for a source that doesn't parse as a URL. One that parses but can't be fetched, such
  // as the ftp address, gets code 3 with status 0, as do the endless redirect and the redirect to
  // a local file.
  const std::vector<Case> cases = {
      {server.url("/missing"), 3, 404, "missing page"},
      {server.url("/broken"), 3, 500, "broken server"},
      {closing.url("/half"), 3, 200, std::nullopt},
      {silent.url("/silent"), 3, 0, std::nullopt},
      {server.url("/loop"), 3, 0, std::nullopt},
      {server.url("/tofile"), 3, 0, std::nullopt},
      {"ftp://127.0.0.1/file", 3, 0, std::nullopt},
      {"not a url", 2, std::nullopt, std::nullopt},
  };
  const auto target = writePersistent("/keep.bin", "previous content");
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.source);
    const auto answer =
        finalAnswer("download", Json::array({testCase.source, target.string(), false, "d1"}));
    EXPECT_EQ(answer[0], "fail");
    EXPECT_EQ(answer[1]["code"], testCase.code);
    // The source is answered as the page gave it, also after redirects.
    EXPECT_EQ(answer[1]["source"], testCase.source);
    // A source that does not parse is answered before the target is looked at.
    EXPECT_EQ(answer[1]["target"],
              testCase.code == 2 ? target.string() : "mvlfile://localhost/persistent/keep.bin");
    if (testCase.status) {
      EXPECT_EQ(answer[1]["http_status"], *testCase.status);
    } else {
      EXPECT_FALSE(answer[1].contains("http_status"));
    }
    if (testCase.body) {
      EXPECT_EQ(answer[1]["body"], *testCase.body);
    }
    EXPECT_EQ(readFile(target), "previous content");
    EXPECT_TRUE(leftoversIn(target.parent_path()).empty());
  }
}

// The upload side of the same rules: a server's error passes on its status and body, a closed
// connection gives status 0, and an address that doesn't parse gives code 2 without a status. A
// file system URL parses but is no place to upload to, so it fails with code 3.
TEST_F(FileTransferTest, failed_uploads_answer_the_status_and_the_body) {
  server.route("/broken", [](SoupServerMessage* message) {
    TransferServer::respond(message, 500, "broken server");
  });
  const RawServer closing("", RawServer::After::Close);
  writePersistent("/up.bin", "bytes");
  struct Case {
    std::string server;
    int code;
    std::optional<int> status;
    std::optional<std::string> body;
  };
  for (const auto& testCase : std::vector<Case>{
           {server.url("/broken"), 3, 500, "broken server"},
           {closing.url("/closed"), 3, 0, std::nullopt},
           {"mvlfile://localhost/persistent/up.bin", 3, 0, std::nullopt},
           {"no url", 2, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(testCase.server);
    const auto answer =
        finalAnswer("upload", uploadArgs("mvlfile://localhost/persistent/up.bin", testCase.server));
    EXPECT_EQ(answer[0], "fail");
    EXPECT_EQ(answer[1]["code"], testCase.code);
    EXPECT_EQ(answer[1]["source"], "mvlfile://localhost/persistent/up.bin");
    EXPECT_EQ(answer[1]["target"], testCase.server);
    EXPECT_EQ(answer[1].contains("http_status"), testCase.status.has_value());
    if (testCase.status) {
      EXPECT_EQ(answer[1]["http_status"], *testCase.status);
    }
    if (testCase.body) {
      EXPECT_EQ(answer[1]["body"], *testCase.body);
    }
  }
}

// Tries disk paths, parent steps, unknown file systems, the root itself, a symbolic link and an
// empty string. Targets are refused before any request, and the second half applies the same
// limits to the files a page may send or copy.
TEST_F(FileTransferTest, targets_and_sources_outside_every_file_system_are_refused) {
  server.route("/file", [](SoupServerMessage* message) {
    TransferServer::respond(message, 200, "content");
  });
  const auto outside = dir.path() / "outside.bin";
  fs::create_directories(dir.path() / "elsewhere");
  // The root folder has to exist before the link can be made in it. The link sits inside the file
  // system but leads out of it, so "/link/x.bin" has to be judged by where it really ends up.
  fs::create_directories(persistent(""));
  fs::create_directory_symlink(dir.path() / "elsewhere", persistent("/link"));
  const std::string persistentRoot = persistent("").string();
  for (const std::string& target : std::vector<std::string>{
           outside.string(), "file://" + outside.string(), "http://127.0.0.1/x.bin",
           persistentRoot + "/../../outside.bin",
           "mvlfile://localhost/persistent/../../outside.bin", "mvlfile://localhost/nosuch/x.bin",
           "mvlfile://localhost/persistent", "mvlfile://localhost/persistent/link/x.bin",
           std::string()}) {
    SCOPED_TRACE(target);
    const auto answer =
        finalAnswer("download", Json::array({server.url("/file"), target, false, "d1"}));
    EXPECT_EQ(answer[0], "fail");
    EXPECT_EQ(answer[1]["code"], 1);
    EXPECT_EQ(answer[1]["body"], "Could not create target file");
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  EXPECT_TRUE(server.requests().empty());

  // A target whose folder cannot be made is refused once the response has come.
  writePersistent("/plain", "a file, not a folder");
  // "/plain" is a file, so no folder of that name can be made. Unlike the refusals above, this one
  // carries status 200.
  const auto noFolder = finalAnswer(
      "download",
      Json::array({server.url("/file"), "mvlfile://localhost/persistent/plain/x.bin", false, "d"}));
  EXPECT_EQ(noFolder[0], "fail");
  EXPECT_EQ(noFolder[1]["code"], 1);
  EXPECT_EQ(noFolder[1]["http_status"], 200);
  EXPECT_TRUE(noFolder[1]["body"].get<std::string>().starts_with(
      "Could not create path to save downloaded file: "))
      << noFolder.dump();
  EXPECT_EQ(readFile(persistent("/plain")), "a file, not a folder");
  // The download into "/plain" did reach the server, so the rest of the test compares with this
  // count and not with zero.
  const auto requestsBefore = server.requests().size();

  // The outside file now exists with content, so the refusals below can't be explained by the file
  // being absent. The two last sources cover that separately: a missing file and the root folder.
  std::ofstream(outside) << "secret";
  for (const std::string& source : std::vector<std::string>{
           outside.string(), "file://" + outside.string(), persistentRoot + "/../../outside.bin",
           "mvlfile://localhost/persistent/missing.bin", "mvlfile://localhost/persistent"}) {
    SCOPED_TRACE(source);
    const auto upload = finalAnswer("upload", uploadArgs(source, server.url("/file")));
    EXPECT_EQ(upload[1]["code"], 1);
  }
  for (const std::string& source : std::vector<std::string>{
           "file://" + outside.string(), "mvlfile://localhost/persistent/../../outside.bin"}) {
    SCOPED_TRACE(source);
    const auto download = finalAnswer(
        "download", Json::array({source, "mvlfile://localhost/persistent/copy.bin", false, "d"}));
    EXPECT_EQ(download[1]["code"], 1);
  }
  EXPECT_EQ(server.requests().size(), requestsBefore);
  EXPECT_FALSE(fs::exists(persistent("/copy.bin")));
}

// Uploads the same picture by its library URL and by the matching file system URL. An item the
// library doesn't hold and a denied permission must both fail with code 1 and send nothing.
TEST_F(FileTransferTest, photo_library_items_upload_through_their_file_system) {
  server.route("/photo",
               [](SoupServerMessage* message) { TransferServer::respond(message, 200, "ok"); });
  const auto picture = bytesOfLength(70000);
  const auto file = dir.write("pictures/2024/shot.jpg", picture);
  // Installs a new device description with the given permission, so one test can change the
  // authorization between cases. The doubled braces are fmt escapes for the JSON's own braces.
  const auto useLibrary = [this](std::string_view authorization) {
    currentPlatform().devices().use(DevicesFile::parse(
        fmt::format(R"({{"photos": {{"authorization": "{}", "folder": "pictures"}}}})",
                    authorization),
        dir.path() / "devices.json"));
  };
  // Permission is granted first so that the asset's URL can be looked up. The denied case later
  // uses this same URL, which leaves the permission as the only difference.
  useLibrary("granted");
  const auto asset = photoLibrary()->assetForFile(file);
  ASSERT_TRUE(asset);
  const auto fileSystemURL = "mvlfile://localhost/assets-library" +
                             asset->url.substr(std::string("assets-library:/").size());
  // gone.jpg, which the library does not hold.
  const std::string missing = "assets-library://asset/gone.jpg?id=676F6E652E6A7067&ext=jpg";
  const struct {
    std::string_view authorization;
    std::string source;
    bool sent;
  } cases[] = {
      {"granted", asset->url, true},
      {"granted", fileSystemURL, true},
      {"granted", missing, false},
      {"denied", asset->url, false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(fmt::format("{} {}", testCase.authorization, testCase.source));
    useLibrary(testCase.authorization);
    const auto before = server.requestsTo("/photo").size();
    const auto answer =
        finalAnswer("upload", uploadArgs(testCase.source, server.url("/photo"), nullptr,
                                         Json{{"Content-Type", "image/jpeg"}}));
    const auto received = server.requestsTo("/photo");
    if (!testCase.sent) {
      EXPECT_EQ(answer[0], "fail");
      EXPECT_EQ(answer[1]["code"], 1);
      EXPECT_EQ(received.size(), before);
      continue;
    }
    EXPECT_EQ(answer[0], "ok") << answer.dump();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_TRUE(received.back().body == picture);
  }
}

// A download may also read from a file system URL. It is then a copy that reports progress and
// creates the target's folder; "/b" doesn't exist before the first call.
TEST_F(FileTransferTest, local_files_download_as_copies_with_progress) {
  const auto content = bytesOfLength(70000);
  writePersistent("/a/source.bin", content);
  // A disk path's doubled slashes are read as one.
  const auto viaPath = finalAnswer(
      "download", Json::array({"mvlfile://localhost/persistent/a/source.bin",
                               persistent("").string() + "//b//path.bin", false, "d0"}));
  EXPECT_EQ(viaPath[1]["fullPath"], "/b/path.bin") << viaPath.dump();
  EXPECT_TRUE(readFile(persistent("/b/path.bin")) == content);
  const auto calls =
      run("download", Json::array({"mvlfile://localhost/persistent/a/source.bin",
                                   "mvlfile://localhost/persistent/b/copy.bin", false, "d1"}));
  ASSERT_EQ(calls.back()[0], "ok") << calls.dump();
  EXPECT_TRUE(readFile(persistent("/b/copy.bin")) == content);
  // The final entry has no total, so this also shows that at least one progress event came before
  // it.
  EXPECT_EQ(calls.front()[1]["total"], content.size());
}

// Three aborts are sent, two for the running transfer and one for an unknown id. Together they may
// cause just one failure, on the transfer itself, and the file that stood at the target before
// must survive.
TEST_F(FileTransferTest, abort_answers_once_and_removes_only_the_partial_download) {
  server.route("/stall", [](SoupServerMessage* message) {
    TransferServer::respondAndStall(message, bytesOfLength(50000), 100000);
  });
  const auto target = writePersistent("/stalled.bin", "previous content");
  start("s1", "download", Json::array({server.url("/stall"), target.string(), false, "s1"}));
  ASSERT_TRUE(runUntil([&] { return eval("String((calls.s1 || []).length > 0)") == "true"; }));
  EXPECT_EQ(leftoversIn(target.parent_path()).size(), 1u);
  start("a1", "abort", Json::array({"s1"}));
  start("a2", "abort", Json::array({"s1"}));
  start("a3", "abort", Json::array({"no such id"}));
  // Waits on the transfer alone, since the aborts get no answer to wait for. All lists are read
  // together further down, after the loop has had time to deliver anything extra.
  ASSERT_TRUE(runUntil([&] { return eval("String(ended('s1'))") == "true"; }));
  // Later turns of the loop bring nothing more.
  runUntilIdle();
  const auto calls = Json::parse(eval("JSON.stringify(calls)"));
  const auto& s1 = calls["s1"];
  EXPECT_EQ(s1.back()[0], "fail");
  // Compares the whole error object, so an aborted transfer must not carry http_status or body.
  // The target is answered as a file system URL although the page gave a disk path.
  EXPECT_EQ(s1.back()[1],
            Json::parse(R"({"code": 4, "source": ")" + server.url("/stall") +
                        R"(", "target": "mvlfile://localhost/persistent/stalled.bin"})"));
  // Everything before the last entry must be progress, which leaves exactly one failure.
  for (std::size_t i = 0; i + 1 < s1.size(); ++i) {
    EXPECT_EQ(s1[i][0], "ok");
  }
  EXPECT_TRUE(calls["a1"].empty());
  EXPECT_TRUE(calls["a2"].empty());
  EXPECT_TRUE(calls["a3"].empty());
  EXPECT_EQ(readFile(target), "previous content");
  EXPECT_TRUE(leftoversIn(target.parent_path()).empty());
  EXPECT_EQ(plugin().activeTransferCount(), 0u);
  // After completion too, abort is silent.
  server.route("/small",
               [](SoupServerMessage* message) { TransferServer::respond(message, 200, "small"); });
  EXPECT_EQ(finalAnswer("download",
                        Json::array({server.url("/small"), target.string(), false, "done"}))[0],
            "ok");
  start("a4", "abort", Json::array({"done"}));
  runUntilIdle();
  EXPECT_EQ(eval("JSON.stringify(calls.a4)"), "[]");
}

// Goes through three stages on one host: ten transfers that finish, fifty stalled ones stopped by
// onReset(), and five that are running when the controller is destroyed. No stopped transfer may
// leave a target or a partial file.
TEST_F(FileTransferTest, transfers_run_side_by_side_and_a_reset_stops_them_all) {
  const auto content = bytesOfLength(200000);
  server.route("/file", [content](SoupServerMessage* message) {
    TransferServer::respond(message, 200, content);
  });
  for (int i = 0; i < 10; ++i) {
    start("p" + std::to_string(i), "download",
          Json::array({server.url("/file"),
                       "mvlfile://localhost/persistent/many/" + std::to_string(i) + ".bin", false,
                       "p" + std::to_string(i)}));
  }
  // The calls are awaited in order of their ids, but they may finish in any order, since each
  // keeps its own list of answers.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(answers("p" + std::to_string(i)).back()[0], "ok");
    EXPECT_TRUE(readFile(persistent("/many/" + std::to_string(i) + ".bin")) == content);
  }

  server.route("/stall", [](SoupServerMessage* message) {
    TransferServer::respondAndStall(message, bytesOfLength(1000), 100000);
  });
  for (int i = 0; i < 50; ++i) {
    start("r" + std::to_string(i), "download",
          Json::array({server.url("/stall"),
                       "mvlfile://localhost/persistent/reset/" + std::to_string(i) + ".bin", false,
                       "r" + std::to_string(i)}));
  }
  // Makes sure that all fifty requests have reached the server, so the reset meets transfers that
  // are really under way.
  ASSERT_TRUE(runUntil([&] { return server.requestsTo("/stall").size() == 50; }));
  EXPECT_EQ(plugin().activeTransferCount(), 50u);
  plugin().onReset();
  EXPECT_EQ(plugin().activeTransferCount(), 0u);
  runUntilIdle();
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(fs::exists(persistent("/reset/" + std::to_string(i) + ".bin")));
  }
  // The transfers may be stopped before their folder is made, and leftoversIn() would throw on a
  // folder that doesn't exist.
  if (fs::exists(persistent("/reset"))) {
    EXPECT_TRUE(leftoversIn(persistent("/reset")).empty());
  }

  // The host may go while transfers run.
  for (int i = 0; i < 5; ++i) {
    start("g" + std::to_string(i), "download",
          Json::array({server.url("/stall"), "mvlfile://localhost/persistent/gone.bin", false,
                       "g" + std::to_string(i)}));
  }
  // The server's list still holds the fifty requests from before the reset, so five new ones make
  // 55.
  ASSERT_TRUE(runUntil([&] { return server.requestsTo("/stall").size() == 55; }));
  // The path must be looked up first: persistent() asks the File plugin, which is reached through
  // the controller that the next line destroys.
  const auto gone = persistent("/gone.bin");
  controller.reset();
  runUntilIdle();
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(leftoversIn(gone.parent_path()).empty());
}

// Cookies are kept between transfers, so a download from "/login" affects a later one to another
// path of the same server.
TEST_F(FileTransferTest, cookies_set_by_a_server_go_back_to_it) {
  server.route("/login", [](SoupServerMessage* message) {
    TransferServer::respond(message, 200, "in", {{"Set-Cookie", "session=abc; Path=/"}});
  });
  server.route("/echo",
               [](SoupServerMessage* message) { TransferServer::respond(message, 200, ""); });
  EXPECT_EQ(finalAnswer("download",
                        Json::array({server.url("/login"), "mvlfile://localhost/persistent/l.txt",
                                     false, "d1"}))[0],
            "ok");
  EXPECT_EQ(finalAnswer("download",
                        Json::array({server.url("/echo"), "mvlfile://localhost/persistent/e.txt",
                                     false, "d2"}))[0],
            "ok");
  EXPECT_EQ(server.requestsTo("/echo").at(0).header("Cookie"), "session=abc");
  // A page's own cookie replaces the store's for that request.
  writePersistent("/up.bin", "x");
  (void)finalAnswer("upload", uploadArgs("mvlfile://localhost/persistent/up.bin",
                                         server.url("/echo"), Json{{"__cookie", "k=v"}}));
  // This is the second request to "/echo". It must hold the page's cookie alone, without the
  // stored session=abc.
  EXPECT_EQ(server.requestsTo("/echo").at(1).header("Cookie"), "k=v");
}

// The third download argument decides whether a certificate that can't be verified is accepted.
// The same server is asked three times, with false, true and false, so the last call shows that
// the accepted one left nothing behind for later transfers.
TEST_F(FileTransferTest, self_signed_certificates_pass_only_with_trust_all_hosts) {
  TransferServer secure(TransferServer::Scheme::Https);
  secure.route("/file",
               [](SoupServerMessage* message) { TransferServer::respond(message, 200, "secret"); });
  const auto refused = finalAnswer(
      "download",
      Json::array({secure.url("/file"), "mvlfile://localhost/persistent/s.txt", false, "d1"}));
  EXPECT_EQ(refused[0], "fail");
  EXPECT_EQ(refused[1]["code"], 3);
  // The connection fails during the TLS handshake, before any HTTP response, so there is no status
  // to report.
  EXPECT_EQ(refused[1]["http_status"], 0);
  EXPECT_FALSE(fs::exists(persistent("/s.txt")));
  const auto trusted = finalAnswer(
      "download",
      Json::array({secure.url("/file"), "mvlfile://localhost/persistent/s.txt", true, "d2"}));
  EXPECT_EQ(trusted[0], "ok") << trusted.dump();
  EXPECT_EQ(readFile(persistent("/s.txt")), "secret");
  // Trust was that transfer's alone.
  EXPECT_EQ(finalAnswer("download",
                        Json::array({secure.url("/file"), "mvlfile://localhost/persistent/t.txt",
                                     false, "d3"}))[1]["code"],
            3);
}

// Goes through the JavaScript API instead of raw bridge calls. The download and the stalled
// transfer are called without a success callback and answer through promises; the upload is given
// two callbacks. The upload starts from the finished download's entry, and the stalled transfer
// aborts itself on its first progress event.
TEST_F(FileTransferTest, page_module_reports_progress_and_answers_callbacks_or_promises) {
  const auto content = bytesOfLength(300000);
  server.route("/file", [content](SoupServerMessage* message) {
    TransferServer::respond(message, 200, content);
  });
  server.route("/up",
               [](SoupServerMessage* message) { TransferServer::respond(message, 200, "thanks"); });
  server.route("/stall", [](SoupServerMessage* message) {
    TransferServer::respondAndStall(message, bytesOfLength(1000), 100000);
  });
  // The script is a fmt template, so its own braces are doubled and only {0}, {1} and {2} are
  // filled in. The failure callbacks push to `results` too, so an unexpected error appears in the
  // output and not just as a timeout.
  eval(fmt::format(R"(
    var ft = mavrel.require('mavrel/filetransfer');
    var download = new ft.FileTransfer();
    var progress = [];
    download.onprogress = function (e) {{ progress.push([e.loaded, e.total, e.target === download]); }};
    download.download('{0}', 'mvlfile://localhost/persistent/page.bin').then(function (entry) {{
      results.push(['download', entry.fullPath, progress.length > 0, progress[progress.length - 1]]);
      new ft.FileTransfer().upload(entry.nativeURL, '{1}', function (answer) {{
        results.push(['upload', answer.responseCode, answer.response]);
      }}, function (e) {{ results.push(['upload failed', e]); }}, {{ fileName: 'page.bin' }});
    }}, function (e) {{ results.push(['download failed', e]); }});
    var stalled = new ft.FileTransfer();
    stalled.onprogress = function () {{ stalled.abort(); }};
    stalled.download('{2}', 'mvlfile://localhost/persistent/stalled.bin', null).catch(function (e) {{
      results.push(['aborted', e instanceof ft.FileTransferError, e.code === ft.FileTransferError.ABORT_ERR]);
    }});
  )",
                   server.url("/file"), server.url("/up"), server.url("/stall")));
  auto answers = waitForResults(3);
  ASSERT_EQ(answers.size(), 3u) << answers.dump();
  // The abort runs independently of the download and upload, so the order of arrival isn't fixed.
  // Sorting compares the lists by their first string, which puts "aborted" before "download"
  // before "upload".
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers[0], Json::parse(R"(["aborted", true, true])"));
  // The last progress event must read 300000 of 300000, with the FileTransfer object itself as the
  // event's target.
  EXPECT_EQ(answers[1],
            Json::parse(fmt::format(R"(["download", "/page.bin", true, [{0}, {0}, true]])",
                                    content.size())));
  EXPECT_EQ(answers[2], Json::parse(R"(["upload", 200, "thanks"])"));
  // The upload is a form, so the file's bytes are searched for inside the body and not compared
  // with all of it.
  EXPECT_NE(server.requestsTo("/up").at(0).body.find(content), std::string::npos);
}

}  // namespace
}  // namespace mavrel
