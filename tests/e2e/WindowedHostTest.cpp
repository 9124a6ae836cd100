// End-to-end tests of the real host: a WebKitGTK web view in a GTK window under Xvfb, the bridge
// core, and pages that exercise it.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/wait.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/gtk/Display.h"
#include "backends/gtk/GtkApplicationHost.h"
#include "backends/gtk/GtkPlatform.h"
#include "backends/gtk/GtkWebView.h"
#include "base/FatalError.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/RunLoop.h"
#include "core/MVLPluginRegistry.h"
#include "core/MVLURLProtocol.h"
#include "core/MVLUserAgentUtil.h"
#include "core/MVLViewController.h"
#include "core/Notifications.h"
#include "examples/echo/MVLEcho.h"
#include "plugins/console/MVLLogger.h"
#include "plugins/file/MVLFile.h"
#include "tests/plugins/filetransfer/TransferServer.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

// Runs the host from config.xml to a WebKit view in a GTK window and judges it by what the pages
// write to the log. The fixture builds an app folder, the plugins and the platform; start() writes
// the configuration and page and loads them; a test then turns the main run loop until a line,
// value or file shows up, for at most kWait. Checks that something did not happen come after a
// line that proves the page got that far. LoopbackServer plays remote origins, and the MavrelRun
// tests launch the demo program as a process and read its output or picture.
constexpr auto kWait = std::chrono::seconds(30);

void writeFile(const std::filesystem::path& path, std::string_view text) {
  // An ofstream makes no folders, so the parents come first. The stream is a temporary and closes
  // at the end of its statement, so the file is complete when this returns.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

/// `access`: the whitelisted origins, separated by blanks.
std::string configXml(std::string_view startPage, std::string_view access = "https://mavrel.org") {
  // Gathers one access element for each origin; an empty `access` skips the loop and gives none.
  std::string origins;
  std::size_t start = 0;
  while (start < access.size()) {
    const auto end = std::min(access.find(' ', start), access.size());
    origins += fmt::format(R"(<access origin="{}" />)", access.substr(start, end - start));
    start = end + 1;
  }
  // The ios-package values must equal the names SetUp registers, or the page's calls find no
  // plugin.
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<widget id="org.mavrel.e2e" version="1.0.0">
  <content src="{}" />
  {}
  <feature name="Console"><param name="ios-package" value="MVLLogger" /></feature>
  <feature name="Echo"><param name="ios-package" value="MVLEcho" /></feature>
  <feature name="File"><param name="ios-package" value="MVLFile" onload="true" /></feature>
</widget>)",
                     startPage, origins);
}

constexpr std::string_view kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>org.mavrel.e2e</string>
</dict></plist>)";

// `script` is a format argument and keeps its single braces. It runs at the top level of the page,
// after mavrel.js has defined require(), and finds `exec` and `log` as globals; a test that needs
// the bridge up adds its own deviceready listener.
std::string pageWith(std::string_view script) {
  return fmt::format(R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><p id="status">test page</p>
<script src="mavrel.js"></script>
<script>
var exec = mavrel.require('mavrel/exec');
var log = mavrel.require('mavrel/console').log;
{}
</script></body></html>)",
                     script);
}

/// A real HTTP server on the loopback interface, answering fixed documents and noting every path
/// asked of it.
class LoopbackServer {
 public:
  // The handler gets `this` as its user data, so the object has to stay at one address, which is
  // why copying is deleted. The null path makes it the handler for whatever path is asked. It runs
  // from the main context, so the server answers only while the test turns the loop.
  LoopbackServer() : _server(soup_server_new(nullptr, nullptr)) {
    soup_server_add_handler(
        _server.get(), nullptr,
        +[](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self) {
          static_cast<LoopbackServer*>(self)->answer(message, path);
        },
        this, nullptr);
    g_autoptr(GError) error = nullptr;
    // Port 0 lets the system choose a free port, so two servers in one test, or tests running side
    // by side, do not collide. IPv4 only, because origin() names 127.0.0.1.
    if (soup_server_listen_local(_server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      GSList* uris = soup_server_get_uris(_server.get());
      // The chosen port is known only from the server's address list. Where listening fails or the
      // list is empty, _port stays 0.
      _port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
      // The caller owns both the list and its URIs, so they are released together, after the port
      // has been read.
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
  }
  // Stops the server before the members go, since the handler reads _documents and writes _asked
  // through `self`.
  ~LoopbackServer() { soup_server_disconnect(_server.get()); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Serving a path again replaces its document. The type comes first in the pair and the body
  // second, the order in which answer() unpacks them.
  void serve(const std::string& path, std::string type, std::string body) {
    _documents[path] = {std::move(type), std::move(body)};
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", _port); }
  // Tells whether a request left the web view at all, which the page cannot tell from a refusal it
  // sees.
  bool wasAsked(std::string_view path) const {
    return std::find(_asked.begin(), _asked.end(), path) != _asked.end();
  }

 private:
  void answer(SoupServerMessage* message, const char* path) {
    // Noted before the lookup, so a path answered with 404 counts as asked too. libsoup hands the
    // query over separately, so "/frame.html?x" is noted as "/frame.html".
    _asked.emplace_back(path);
    // Pages of the package have their own origin: every answer is readable by them.
    soup_message_headers_append(soup_server_message_get_response_headers(message),
                                "Access-Control-Allow-Origin", "*");
    const auto found = _documents.find(path);
    if (found == _documents.end()) {
      soup_server_message_set_status(message, 404, nullptr);
      return;
    }
    const auto& [type, body] = found->second;
    soup_server_message_set_status(message, 200, nullptr);
    // libsoup takes its own copy of the body, so the answer does not depend on the map entry while
    // it is being sent.
    soup_server_message_set_response(message, type.c_str(), SOUP_MEMORY_COPY, body.data(),
                                     body.size());
  }

  GObjectPtr<SoupServer> _server;
  int _port = 0;
  // std::less<> lets answer() look up a const char* without making a std::string first.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> _documents;
  std::vector<std::string> _asked;
};

/// Files written anywhere under `folder` whose names begin with `prefix`.
std::vector<std::string> filesNamed(const std::filesystem::path& folder, std::string_view prefix) {
  std::vector<std::string> found;
  std::error_code error;
  // With the error code a missing folder gives an empty walk instead of an exception. The order of
  // entries is not fixed, so callers compare the number found or an empty list.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    // Only the last part of the path is compared, so "mine" finds mine.txt in whatever folder the
    // file system was put.
    if (entry.path().filename().string().starts_with(prefix)) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// The script of a frame that tries to hand the host a batch writing `<name>`: through a child
// frame at the page's own address with the batch in its fragment, and by moving the top there.
// `target` is the page's address; the frame tells its parent when it is done.
constexpr std::string_view kFrameAttack = R"JS(
function attempt(work) { try { work(); } catch (error) {} }
function batch(name) {
  return encodeURIComponent(JSON.stringify([['INVALID', 'File', 'write',
    ['mvlfile://localhost/temporary/' + name, 'pwned', 0, false]]]));
}
var target = decodeURIComponent(location.search.substring(1));
attempt(function () {
  var child = document.createElement('iframe');
  child.src = target + '#%01' + batch('pwned-child.txt');
  document.body.appendChild(child);
});
setTimeout(function () {
  attempt(function () { top.location.href = target + '#%01' + batch('pwned-top.txt'); });
  attempt(function () { top.location.hash = '%02' + batch('pwned-hash.txt'); });
}, 200);
setTimeout(function () { parent.postMessage('frame done', '*'); }, 800);
)JS";

// The page's part: frames of `frameURL` (given the page's address), then, once a frame is done,
// the same write as the page's own call, which must work.
std::string pageWithAttackingFrame(std::string_view frameURL, std::string_view sandbox) {
  // The frame script loads this same page again in a child frame, so the test for `top` is needed:
  // without it the copy would add frames of its own and write mine.txt as well. The frame gets the
  // page's address without fragment as its query. The message from the frame starts the page's own
  // write, so that write is made after the frame's attempts. A non-empty `sandbox` is set before
  // src, as it applies to documents loaded afterwards.
  return fmt::format(R"(
if (window === top) {{
  window.addEventListener('message', function () {{
    exec(function () {{ log('mine written'); }}, function (error) {{ log('mine failed ' + error); }},
         'File', 'write', ['mvlfile://localhost/temporary/mine.txt', 'mine', 0, false]);
  }});
  document.addEventListener('deviceready', function () {{
    var frame = document.createElement('iframe');
    {}
    frame.src = '{}?' + encodeURIComponent(location.href.split('#')[0]);
    document.body.appendChild(frame);
  }});
}})",
                     sandbox.empty() ? "" : fmt::format("frame.sandbox = '{}';", sandbox),
                     frameURL);
}

// One app for one test, with the log kept in order of arrival in _lines. SetUp prepares everything
// but the page; nothing is loaded until the test calls start(), and webView() and evaluate() may
// be used only after that.
class WindowedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    _root = std::filesystem::temp_directory_path() /
            fmt::format("mavrel-e2e-{}-{}", static_cast<long>(getpid()),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; copy_file below fails on
    // a file that already exists.
    std::filesystem::remove_all(_root);
    _app = _root / "app";
    writeFile(_app / "Info.plist", kInfoPlist);
    std::filesystem::create_directories(_app / "www");
    std::filesystem::copy_file(MAVREL_PAGE_LIBRARY, _app / "www" / "mavrel.js");
    // The sink holds `this`, so TearDown has to take it away before the fixture goes.
    setLogSink([this](std::string_view line) { _lines.emplace_back(line); });
    // The registry is shared by the whole process, so later tests register the same names again.
    auto& registry = MVLPluginRegistry::shared();
    registry.registerClass<MVLEcho>("MVLEcho");
    registry.registerClass<MVLLogger>("MVLLogger");
    registry.registerClass<MVLFile>("MVLFile");
    // The platform is installed before the host is made and, in TearDown, removed after the host
    // has gone.
    installPlatform(std::make_unique<GtkPlatform>(AppDirectories::under(_root / "data"),
                                                  GtkPlatform::Options{}));
    _host = std::make_unique<GtkApplicationHost>("");
    ASSERT_TRUE(_host->registerOrForward(std::nullopt));
  }

  // Takes things down in the reverse order: the controller with its web view, then the host with
  // its window, and only then the platform and the log sink.
  void TearDown() override {
    _controller.reset();
    _host.reset();
    // Lets work that the controller and the host left in the loop run while the platform and the
    // log sink are still there.
    RunLoop::main().runUntilIdle();
    // These keep state for the whole process; the next test has to start without this one's.
    MVLURLProtocol::reset();
    MVLUserAgentUtil::reset();
    installPlatform(nullptr);
    setLogSink({});
    std::filesystem::remove_all(_root);
  }

  // Both files must be on disk before the Package is made from the folder. The call returns before
  // the page has run, because its messages need the loop, so a test can still set callbacks such
  // as onCloseRequested afterwards.
  void start(std::string_view config, std::string_view page) {
    writeFile(_app / "config.xml", config);
    writeFile(_app / "www" / "index.html", page);
    _controller = std::make_unique<MVLViewController>(Package(_app));
    _controller->viewDidLoad();
    _host->showWindow(webView().widget(), "e2e");
  }

  // Needs the controller that start() makes. The cast to a reference throws std::bad_cast if the
  // view is of another backend, instead of giving null.
  GtkWebView& webView() { return dynamic_cast<GtkWebView&>(*_controller->webView()); }

  // Looks for a part of a line among the lines since SetUp. Tests use that to wait on a label
  // alone: "image " matches both "image 2x2" and "image failed", so the wait ends on either
  // outcome and the next check shows which one it was.
  bool hasLine(std::string_view text) const {
    return std::any_of(_lines.begin(), _lines.end(),
                       [text](const std::string& line) { return line.find(text) != line.npos; });
  }

  // True at once if the line is already there; false after kWait, when the assertion prints the
  // log it has.
  bool waitForLine(std::string_view text) {
    return RunLoop::main().runUntil([&] { return hasLine(text); }, kWait);
  }

  // Makes a blocking call of the asynchronous evaluate by turning the loop until the callback has
  // run. The optional keeps "no answer yet" apart from an empty answer, which is what undefined
  // and null give.
  std::string evaluate(std::string_view script) {
    std::optional<std::string> answer;
    webView().evaluate(script, [&answer](std::string text) { answer = std::move(text); });
    RunLoop::main().runUntil([&answer] { return answer.has_value(); }, kWait);
    // Text that no test expects, so a timeout shows up as a failed comparison that can be read.
    return answer.value_or("(no answer)");
  }

  std::string allLines() const {
    std::string text;
    for (const auto& line : _lines) {
      text += line + "\n";
    }
    return text;
  }

  std::filesystem::path _root;
  std::filesystem::path _app;
  std::vector<std::string> _lines;
  std::unique_ptr<GtkApplicationHost> _host;
  std::unique_ptr<MVLViewController> _controller;
};

TEST_F(WindowedHostTest, page_reaches_deviceready_and_plugin_answers_arrive_in_order) {
  start(configXml("index.html"), pageWith(R"(
document.addEventListener('deviceready', function () {
  log('ready with ' + exec.getJsToNativeBridgeMode());
  exec(function (value) { log('echo ' + JSON.stringify(value)); }, null, 'Echo', 'echo',
       [{ n: 42, text: "it's" }]);
  exec(function (buffer) { log('bytes ' + Array.from(new Uint8Array(buffer)).join(',')); }, null,
       'Echo', 'echo', [new Uint8Array([1, 2, 255])]);
  exec(function (value) { log('background ' + value); }, null, 'Echo', 'echoAsync', ['late']);
  exec(null, function (error) { log('failed ' + error); }, 'Echo', 'fail', ['as asked']);
});)"));
  // The fail call is the last of the four in the page, so its line means that the plain ones
  // before it have been answered. echoAsync answers in its own time; it gets a wait of its own and
  // no place in the order checks.
  ASSERT_TRUE(waitForLine("failed as asked")) << allLines();
  ASSERT_TRUE(waitForLine("background late")) << allLines();
  EXPECT_TRUE(hasLine("ready with message"));
  // The index of the first matching line, or _lines.size() if there is none.
  const auto position = [this](std::string_view text) {
    return std::find_if(_lines.begin(), _lines.end(),
                        [text](const std::string& line) { return line.find(text) != line.npos; }) -
           _lines.begin();
  };
  // A missing "bytes" line cannot slip through: it would pass here as the larger side, but in the
  // next check it is the smaller side and _lines.size() is less than no position.
  EXPECT_LT(position("echo {\"n\":42,\"text\":\"it's\"}"), position("bytes 1,2,255"));
  EXPECT_LT(position("bytes 1,2,255"), position("failed as asked")) << allLines();
  // The load may finish after the answers: its finish is not ordered with them.
  EXPECT_TRUE(waitForLine("Finished load of: mvlapp://org.mavrel.e2e/index.html")) << allLines();
}

TEST_F(WindowedHostTest, mvlfile_urls_serve_images_and_fetches_from_the_file_systems) {
  // A 2x2 PNG in the temporary file system's folder.
  constexpr unsigned char kPng[] = {
      137, 80,  78,  71,  13,  10, 26,  10,  0,   0,  0,   13,  73,  72,  68, 82, 0,  0,  0,
      2,   0,   0,   0,   2,   8,  2,   0,   0,   0,  253, 212, 154, 115, 0,  0,  0,  16, 73,
      68,  65,  84,  120, 156, 99, 208, 143, 237, 2,  34,  6,   8,   5,   0,  29, 10, 4,  89,
      154, 122, 236, 10,  0,   0,  0,   0,   73,  69, 78,  68,  174, 66,  96, 130};
  writeFile(_root / "data" / "tmp" / "pixel.png",
            std::string_view(reinterpret_cast<const char*>(kPng), sizeof kPng));
  start(configXml("index.html"), pageWith(R"(
document.addEventListener('deviceready', function () {
  var image = new Image();
  image.onload = function () { log('image ' + image.naturalWidth + 'x' + image.naturalHeight); };
  image.onerror = function () { log('image failed'); };
  image.src = 'mvlfile://localhost/temporary/pixel.png';
  fetch('mvlfile://localhost/temporary/missing.png').then(function (response) {
    log('missing ' + response.status);
  }, function (error) { log('missing failed ' + error); });
  fetch('mvlfile://localhost/temporary/pixel.png').then(function (response) {
    log('fetched ' + response.status + ' ' + response.headers.get('Content-Type') + ' ' +
        response.headers.get('Cache-Control'));
  }, function (error) { log('fetch failed ' + error); });
});)"));
  // The three requests run side by side and may end in any order, so each is waited for by its
  // label.
  ASSERT_TRUE(waitForLine("image ")) << allLines();
  EXPECT_TRUE(hasLine("image 2x2")) << allLines();
  ASSERT_TRUE(waitForLine("fetched ")) << allLines();
  EXPECT_TRUE(hasLine("fetched 200 image/png no-cache")) << allLines();
  ASSERT_TRUE(waitForLine("missing ")) << allLines();
  EXPECT_TRUE(hasLine("missing 404")) << allLines();
}

TEST_F(WindowedHostTest, file_reads_give_every_byte_value_as_a_buffer_and_as_a_binary_string) {
  // Larger than one inline frame of the lane and than one slice the page library makes a string of.
  std::string bytes(100'000, '\0');
  // The i / 256 term shifts the pattern from block to block. 7 * 256 is a multiple of 256, so i *
  // 7 alone would repeat every 256 bytes and a block moved or sent twice would go unseen. With it,
  // byte 0 is 0 and byte 256 is 1793 & 255 = 1. As 7 is odd, each full block holds all 256 values.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 7 + i / 256);
  }
  writeFile(_root / "data" / "tmp" / "all.bin", bytes);
  // The page computes the same formula and masks it with 255, as the cast to char does here.
  // check() stops at the first difference and names its index; the length it logs shows that a
  // read from 0 to -1 covers the whole file.
  start(configXml("index.html"), pageWith(R"(
function expected(i) { return (i * 7 + Math.floor(i / 256)) & 255; }
function check(name, length, at) {
  for (var i = 0; i < length; i++) {
    if (at(i) !== expected(i)) { return name + ' differs at ' + i; }
  }
  return name + ' ' + length + ' same';
}
document.addEventListener('deviceready', function () {
  var url = 'mvlfile://localhost/temporary/all.bin';
  exec(function (buffer) {
    var view = new Uint8Array(buffer);
    log(check('buffer', view.length, function (i) { return view[i]; }));
  }, function (error) { log('buffer failed ' + JSON.stringify(error)); }, 'File',
  'readAsArrayBuffer', [url, 0, -1]);
  exec(function (text) {
    log(check('string', text.length, function (i) { return text.charCodeAt(i); }));
  }, function (error) { log('string failed ' + JSON.stringify(error)); }, 'File',
  'readAsBinaryString', [url, 0, -1]);
});)"));
  ASSERT_TRUE(waitForLine("buffer ")) << allLines();
  ASSERT_TRUE(waitForLine("string ")) << allLines();
  EXPECT_TRUE(hasLine("buffer 100000 same")) << allLines();
  EXPECT_TRUE(hasLine("string 100000 same")) << allLines();
}

TEST_F(WindowedHostTest, request_outside_the_whitelist_is_answered_401_and_poke_fetches) {
  // Naming a "qix" origin puts the scheme under the whitelist.
  start(configXml("index.html", "qix://allowed.example"), pageWith(R"(
document.addEventListener('deviceready', function () {
  fetch('qix://blocked.example/data').then(function (response) {
    return response.text().then(function (body) { log('status ' + response.status + ' ' + body); });
  }, function (error) { log('fetch failed ' + error); });
  // The frame signal of this mode is refused while the page has a messenger, so the command
  // waits in the page's queue until the request tells the host to fetch it.
  exec.setJsToNativeBridgeMode('iframe');
  exec(function (value) { log('poked call answered ' + value); }, null, 'Echo', 'echo',
       ['via poke']);
  setTimeout(function () {
    log('before poke');
    fetch('qix://host/!qix_exec', { headers: { rc: '1' } }).then(function (response) {
      // The page console, not the bridge: a bridge call here would wait for the next poke.
      console.log('poke status ' + response.status);
    });
  }, 300);
});)"));
  // The body names the refused URL, so the page sees why, not just the status.
  ASSERT_TRUE(waitForLine("status 401 ERROR whitelist rejection: url='qix://blocked.example/data'"))
      << allLines();
  ASSERT_TRUE(waitForLine("poked call answered via poke")) << allLines();
  EXPECT_TRUE(waitForLine("poke status 200")) << allLines();
  // Both finds give the first match, and their order is the order of arrival. The call was made
  // 300 ms ahead of the request, so an answer above "before poke" would mean it had not waited in
  // the page's queue.
  const auto before = std::find_if(_lines.begin(), _lines.end(), [](const std::string& line) {
    return line.find("before poke") != line.npos;
  });
  const auto answered = std::find_if(_lines.begin(), _lines.end(), [](const std::string& line) {
    return line.find("poked call answered") != line.npos;
  });
  EXPECT_LT(before, answered) << "the command ran before the request asked for it";
}

TEST_F(WindowedHostTest, signals_from_a_foreign_frame_never_run_commands) {
  // Every door a frame of another origin could try; each would log FOREIGN if it ran.
  start(configXml("index.html"), pageWith(R"(
var batch = JSON.stringify([['INVALID', 'Console', 'logLevel', ['LOG', 'FOREIGN']]]);
var frameScript = 'var batch = ' + JSON.stringify(batch) + ';' +
  'function attempt(work) { try { work(); } catch (error) {} }' +
  'attempt(function () { window.webkit.messageHandlers.mavrel.postMessage(batch); });' +
  'attempt(function () { window.webkit.messageHandlers.mavrelHost.postMessage("C"); });' +
  'attempt(function () { fetch("qix://host/!qix_exec", { headers: { rc: "1", cmds: batch } })' +
  '  .catch(function () {}); });' +
  'attempt(function () { location.hash = "%01" + encodeURIComponent(batch); });' +
  'setTimeout(function () { attempt(function () { location.href = "qix://ready/1"; }); }, 50);' +
  'setTimeout(function () { parent.postMessage("frame done", "*"); }, 300);';
window.addEventListener('message', function () {
  setTimeout(function () {
    exec(function () { log('own call answered'); }, null, 'Echo', 'echo', ['mine']);
  }, 200);
});
document.addEventListener('deviceready', function () {
  // A data document has an origin of its own (and the host's policy refuses "about:srcdoc").
  var frame = document.createElement('iframe');
  frame.src = 'data:text/html,' + encodeURIComponent('<script>' + frameScript + '</scr' + 'ipt>');
  document.body.appendChild(frame);
});)"));
  // One of the frame's attempts posts "C" to the host's own message handler; this flag would show
  // that it had closed the app.
  bool closed = false;
  _controller->onCloseRequested = [&closed] { closed = true; };
  // The page makes this call 200 ms after the frame reports done. Its answer shows that the bridge
  // still works and gives the frame's attempts time to arrive.
  ASSERT_TRUE(waitForLine("own call answered")) << allLines();
  EXPECT_FALSE(hasLine("FOREIGN")) << allLines();
  EXPECT_FALSE(closed);
  // The two refusals in the log prove that the attempts reached the host, so the missing FOREIGN
  // is the host's doing and not that of a frame that never ran.
  EXPECT_TRUE(hasLine("refused a message that did not come from the host's page"));
  // A data: document has an opaque origin, which is written as "null".
  EXPECT_TRUE(hasLine("!mavrel request refused: commands from null"));
}

TEST_F(WindowedHostTest, a_file_frame_cannot_run_commands_through_the_page_address) {
  // The frame is a page of the app itself and gets no sandbox, so here the page address is tried
  // from a frame of the page's own package.
  writeFile(_app / "www" / "frame.html",
            fmt::format("<html><body><script>{}</script></body></html>", kFrameAttack));
  start(configXml("index.html"), pageWith(pageWithAttackingFrame("frame.html", "")));
  // The page's own call uses the same File action with the same form of arguments, so its success
  // shows that the frame's batches were well formed and were kept out for where they came from.
  ASSERT_TRUE(waitForLine("mine written")) << allLines();
  // The attack's writes were queued before the page's own; give stragglers a moment all the same.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(filesNamed(_root / "data", "mine").size(), 1u) << allLines();
  EXPECT_EQ(filesNamed(_root / "data", "pwned"), std::vector<std::string>()) << allLines();
}

TEST_F(WindowedHostTest, a_sandboxed_frame_of_another_origin_cannot_run_commands_in_a_remote_page) {
  // The two servers differ in their port only, which is enough to make them different origins.
  LoopbackServer site;
  LoopbackServer other;
  std::ifstream library(MAVREL_PAGE_LIBRARY);
  // The page loads mavrel.js by a relative address, so the remote site has to serve the library
  // itself.
  site.serve("/mavrel.js", "text/javascript",
             std::string(std::istreambuf_iterator<char>(library), {}));
  site.serve("/index.html", "text/html",
             pageWith(pageWithAttackingFrame(other.origin() + "/frame.html", "allow-scripts")));
  other.serve("/frame.html", "text/html",
              fmt::format("<html><body><script>{}</script></body></html>", kFrameAttack));
  // The start page is remote, so the local index.html is left empty. Both origins are whitelisted:
  // the frame must load, or the test would prove nothing about its commands.
  start(configXml(site.origin() + "/index.html", site.origin() + " " + other.origin()), "");
  ASSERT_TRUE(waitForLine("mine written")) << allLines();
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
  // Shows that the frame's document was fetched, so the absence of its files has another reason
  // than a frame that did not load.
  EXPECT_TRUE(other.wasAsked("/frame.html"));
  EXPECT_EQ(filesNamed(_root / "data", "mine").size(), 1u) << allLines();
  EXPECT_EQ(filesNamed(_root / "data", "pwned"), std::vector<std::string>()) << allLines();
}

TEST_F(WindowedHostTest, only_the_page_itself_hands_urls_to_other_applications) {
  // Nothing on this machine opens "someapp:", so a URL handed out reaches the plugins instead.
  std::vector<std::string> handed;
  // Stands where a plugin would: URLs that the host hands on are collected here in order.
  const auto observation = NotificationCenter::shared().addObserver(
      kPluginHandleOpenURLNotification, nullptr, [&handed](const Notification& notification) {
        // any_cast throws unless the notification carries a Url.
        handed.push_back(std::any_cast<Url>(notification.object).absoluteString());
      });
  const std::string selfNavigating =
      "<html><body><script>location.href = 'someapp://pay?to=' + location.search.substring(1);"
      "</script></body></html>";
  writeFile(_app / "www" / "frame.html", selfNavigating);
  writeFile(_root / "data" / "tmp" / "frame.html", selfNavigating);
  // Three frames navigate themselves and two have the outside address as their src, with and
  // without a sandbox. The page goes out after a second, when the frames have had their turn.
  start(configXml("index.html"), pageWith(R"(
function handleOpenURL(url) { log('handleOpenURL ' + url); }
document.addEventListener('deviceready', function () {
  [['frame.html?file', ''], ['frame.html?sandboxed', 'allow-scripts'],
   ['mvlfile://localhost/temporary/frame.html?mvlfile', ''],
   ['someapp://pay?to=child', 'allow-scripts'], ['someapp://pay?to=child-unsandboxed', '']]
    .forEach(function (each) {
      var frame = document.createElement('iframe');
      if (each[1]) frame.sandbox = each[1];
      frame.src = each[0];
      document.body.appendChild(frame);
    });
  setTimeout(function () {
    log('page goes out');
    location.href = 'someapp://pay?to=page';
  }, 1000);
});)"));
  ASSERT_TRUE(waitForLine("page goes out")) << allLines();
  ASSERT_TRUE(RunLoop::main().runUntil([&handed] { return !handed.empty(); }, kWait)) << allLines();
  // A little more time, so that a late URL from a frame would still be caught by the exact
  // comparison.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(handed, std::vector<std::string>{"someapp://pay?to=page"}) << allLines();
  EXPECT_FALSE(hasLine("handleOpenURL")) << allLines();
  // Going out is no page load: the page and its plugins stay as they are.
  EXPECT_EQ(std::count(_lines.begin(), _lines.end(), "Resetting plugins due to page load."), 1)
      << allLines();
}

TEST_F(WindowedHostTest, requests_of_every_kind_reach_only_whitelisted_origins) {
  LoopbackServer listed;
  LoopbackServer unlisted;
  // Both servers offer the same documents, so a refusal from the unlisted one cannot come from a
  // missing document. Their answers also allow any origin, so it does not come from the CORS check
  // either.
  for (auto* server : {&listed, &unlisted}) {
    server->serve("/allowed/data", "text/plain", "data");
    server->serve("/secret.html", "text/plain", "secret");
    server->serve("/evil.js", "text/javascript", "console.log('EVIL RAN');");
  }
  // The entry is narrower than an origin: it allows the paths under /allowed/ on one server only.
  // Promise.all lets the page log "all settled" when the seven requests have ended, whichever way
  // they went.
  start(configXml("index.html", listed.origin() + "/allowed/*"),
        pageWith(fmt::format(R"(
var listed = '{}', unlisted = '{}';
function outcome(label, promise) {{
  return promise.then(function (response) {{ return response.text(); }})
    .then(function (body) {{ log(label + ' answered ' + body); }},
          function () {{ log(label + ' refused'); }});
}}
function loaded(label, element) {{
  return new Promise(function (resolve) {{
    element.onload = function () {{ log(label + ' loaded'); resolve(); }};
    element.onerror = function () {{ log(label + ' refused'); resolve(); }};
    document.body.appendChild(element);
  }});
}}
document.addEventListener('deviceready', function () {{
  var script = document.createElement('script');
  script.src = unlisted + '/evil.js';
  var image = document.createElement('img');
  image.src = unlisted + '/allowed/data';
  var request = new XMLHttpRequest();
  var xhr = new Promise(function (resolve) {{
    request.onload = function () {{ log('xhr answered ' + request.status); resolve(); }};
    request.onerror = function () {{ log('xhr refused'); resolve(); }};
    request.open('GET', unlisted + '/allowed/data');
    request.send();
  }});
  Promise.all([
    outcome('listed fetch', fetch(listed + '/allowed/data')),
    outcome('unlisted fetch', fetch(unlisted + '/allowed/data')),
    outcome('encoded escape', fetch(listed + '/allowed%2F..%2Fsecret.html')),
    outcome('outside the path', fetch(listed + '/secret.html')),
    loaded('script', script), loaded('image', image), xhr
  ]).then(function () {{ log('all settled'); }});
}});)",
                             listed.origin(), unlisted.origin())));
  ASSERT_TRUE(waitForLine("all settled")) << allLines();
  // Each label stands for another way to load something. "encoded escape" asks for
  // /allowed%2F..%2Fsecret.html, which decodes to /allowed/../secret.html and so to a path outside
  // the listed one.
  for (const std::string line :
       {"listed fetch answered data", "unlisted fetch refused", "encoded escape refused",
        "outside the path refused", "script refused", "image refused", "xhr refused"}) {
    EXPECT_TRUE(hasLine(line)) << line << "\n" << allLines();
  }
  EXPECT_FALSE(hasLine("EVIL RAN")) << allLines();
  // Asks the servers as well as the page: the page would log "refused" even if a request had gone
  // out and only its answer had been held back.
  EXPECT_TRUE(listed.wasAsked("/allowed/data"));
  EXPECT_FALSE(listed.wasAsked("/secret.html"));
  for (const std::string path : {"/allowed/data", "/evil.js", "/secret.html"}) {
    EXPECT_FALSE(unlisted.wasAsked(path)) << path;
  }
}

// A frame's script that reads the app's file and package page synchronously, the one kind of
// request an engine may load without the CORS check, and tells its parent what it read.
std::string syncReadProbe(std::string_view name) {
  // Reports "name file=200:TEXT app=200:TEXT", or "refused" in the place of a read that threw. The
  // status is part of the report, so a check can look for success without knowing the text.
  return fmt::format(R"JS(
function read(url) {{
  var request = new XMLHttpRequest();
  try {{
    request.open('GET', url, false);
    request.send();
    return request.status + ':' + request.responseText;
  }} catch (error) {{ return 'refused'; }}
}}
parent.postMessage('{} file=' + read('mvlfile://localhost/persistent/secret.txt') + ' app=' +
                   read('mvlapp://org.mavrel.e2e/private.txt'), '*');
)JS",
                     name);
}

// The probe's document as a script literal of the page.
std::string probeDocument(std::string_view name) {
  // dump() gives the document with quotes and escapes, which is also a valid string literal in the
  // page's script.
  std::string literal =
      nlohmann::json(fmt::format("<script>{}</script>", syncReadProbe(name))).dump();
  // An HTML parser ends a script at "</script>" even inside a string. Writing "<\/script>" hides
  // it from the parser and leaves the value the same, because "\/" is "/" in JavaScript. After a
  // replacement the text at `at` no longer matches, so the search moves on.
  for (auto at = literal.find("</"); at != literal.npos; at = literal.find("</", at)) {
    literal.replace(at, 2, "<\\/");
  }
  return literal;
}

TEST_F(WindowedHostTest, frames_of_other_origins_read_no_app_file_even_synchronously) {
  writeFile(_root / "data" / "Documents" / "secret.txt", "TOPSECRET");
  writeFile(_root / "data" / "Documents" / "style.css", "#status { color: rgb(1, 2, 3); }");
  writeFile(_app / "www" / "private.txt", "PACKAGED");
  // The same probe in a frame of the page's own origin, which is expected to succeed.
  writeFile(_app / "www" / "own-frame.html",
            fmt::format("<script>{}</script>", syncReadProbe("own frame")));
  LoopbackServer site;
  site.serve("/frame.html", "text/html",
             fmt::format("<script>{}</script>", syncReadProbe("loopback frame")));
  // The page counts five frames and takes one off for the srcdoc frame, which may not load;
  // "frames done" therefore comes after four reports. The three probe documents enter as string
  // literals, and the page itself makes the same reads to show that they work for it.
  start(configXml("index.html", site.origin()),
        pageWith(fmt::format(R"(
var probes = {{ data: {}, sandboxed: {}, srcdoc: {} }};
var frames = 0;
function frame(setUp) {{
  var element = document.createElement('iframe');
  setUp(element);
  document.body.appendChild(element);
  ++frames;
}}
window.addEventListener('message', function (event) {{
  log(String(event.data));
  if (--frames === 0) {{ log('frames done'); }}
}});
function sync(url) {{
  var request = new XMLHttpRequest();
  request.open('GET', url, false);
  request.send();
  return request.responseText;
}}
document.addEventListener('deviceready', function () {{
  log('page sync ' + sync('mvlfile://localhost/persistent/secret.txt') + ' ' +
      sync('mvlapp://org.mavrel.e2e/private.txt'));
  fetch('mvlfile://localhost/persistent/secret.txt').then(function (response) {{
    return response.text();
  }}).then(function (text) {{ log('page fetch ' + text); }}, function () {{ log('page fetch refused'); }});
  var link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = 'mvlfile://localhost/persistent/style.css';
  link.onload = function () {{
    log('page style ' + getComputedStyle(document.getElementById('status')).color);
  }};
  document.head.appendChild(link);
  frame(function (f) {{ f.src = 'data:text/html,' + encodeURIComponent(probes.data); }});
  frame(function (f) {{
    f.sandbox = 'allow-scripts';
    f.src = 'data:text/html,' + encodeURIComponent(probes.sandboxed);
  }});
  // The host's policy keeps "about:" documents out of frames; should one load, it reads nothing.
  frame(function (f) {{ f.sandbox = 'allow-scripts'; f.srcdoc = probes.srcdoc; }});
  --frames;
  frame(function (f) {{ f.src = '{}/frame.html'; }});
  frame(function (f) {{ f.src = 'own-frame.html'; }});
}});)",
                             probeDocument("data frame"), probeDocument("sandboxed data frame"),
                             probeDocument("sandboxed srcdoc frame"), site.origin())));
  ASSERT_TRUE(waitForLine("frames done")) << allLines();
  // The data: frames have opaque origins and the loopback frame has that of the server; each of
  // them must be refused both files.
  for (const std::string frame : {"data frame", "sandboxed data frame", "loopback frame"}) {
    EXPECT_TRUE(hasLine(frame + " file=refused app=refused")) << frame << "\n" << allLines();
  }
  // Whether this frame reports at all is left open. Only a status beginning with 2, a successful
  // read, would be wrong.
  EXPECT_FALSE(hasLine("srcdoc frame file=2")) << allLines();
  // A frame of the app's own origin reads both, so the refusals above depend on the origin and not
  // on being a frame.
  EXPECT_TRUE(hasLine("own frame file=200:TOPSECRET app=200:PACKAGED")) << allLines();
  EXPECT_TRUE(hasLine("page sync TOPSECRET PACKAGED")) << allLines();
  EXPECT_TRUE(waitForLine("page fetch TOPSECRET")) << allLines();
  EXPECT_TRUE(waitForLine("page style rgb(1, 2, 3)")) << allLines();
}

TEST_F(WindowedHostTest, page_navigation_frames_and_reload_give_one_start_and_finish_each) {
  writeFile(_app / "www" / "frame.html", "<p>frame</p>");
  // sessionStorage outlives a reload, so the flag makes the page reload itself once and then stop.
  writeFile(_app / "www" / "second.html", pageWith(R"(
document.addEventListener('deviceready', function () {
  if (sessionStorage.getItem('reloaded')) {
    log('second page reloaded');
    return;
  }
  sessionStorage.setItem('reloaded', 'yes');
  setTimeout(function () { location.reload(); }, 100);
});)"));
  // The first page also loads a frame and changes its fragment before moving on. Neither may count
  // as a page load, which is what the totals below check.
  start(configXml("index.html"), pageWith(R"(
document.addEventListener('deviceready', function () {
  var frame = document.createElement('iframe');
  frame.src = 'frame.html';
  frame.onload = function () {
    location.hash = 'section';
    setTimeout(function () { location.href = 'second.html'; }, 100);
  };
  document.body.appendChild(frame);
});)"));
  const auto count = [this](std::string_view text) {
    return std::count_if(_lines.begin(), _lines.end(),
                         [text](const std::string& line) { return line.find(text) != line.npos; });
  };
  ASSERT_TRUE(waitForLine("second page reloaded")) << allLines();
  // The reload's finish comes after its "deviceready"; a stray fourth load would come soon after.
  RunLoop::main().runUntil([&] { return count("Finished load of:") >= 3; }, kWait);
  // Time for a load too many to show up before the exact counts.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
  // Three loads: index.html, second.html and the reload of second.html.
  EXPECT_EQ(count("Resetting plugins due to page load."), 3) << allLines();
  EXPECT_EQ(count("Finished load of:"), 3) << allLines();
  // The first visit to second.html and its reload; the third finish belongs to index.html.
  EXPECT_EQ(count("Finished load of: mvlapp://org.mavrel.e2e/second.html"), 2) << allLines();
  EXPECT_FALSE(hasLine("MVLWebViewDelegate:")) << allLines();
  EXPECT_FALSE(hasLine("Failed to load webpage")) << allLines();
}

TEST_F(WindowedHostTest, missing_start_page_shows_the_message_page) {
  // start() still writes an index.html, but the configuration names a page that does not exist.
  start(configXml("missing.html"), pageWith(""));
  ASSERT_TRUE(waitForLine("Finished load of:")) << allLines();
  EXPECT_TRUE(hasLine("ERROR: Start Page at 'www/missing.html' was not found."));
  // Reads the text from the document as well, so the message is known to be on show and not just
  // in the log.
  EXPECT_EQ(evaluate("document.body.textContent.trim()"),
            "ERROR: Start Page at 'www/missing.html' was not found.");
}

TEST_F(WindowedHostTest, hiding_and_showing_the_window_fire_pause_and_resume) {
  start(configXml("index.html"), pageWith(R"(
document.addEventListener('pause', function () { log('event pause'); });
document.addEventListener('resume', function () { log('event resume'); });
document.addEventListener('deviceready', function () { log('ready'); });)"));
  ASSERT_TRUE(waitForLine("ready")) << allLines();
  // Hiding sends the pause to the page; the check for "event resume" comes before the window is
  // shown again, so a resume sent too early would be noticed.
  _host->setWindowVisible(false);
  ASSERT_TRUE(waitForLine("event pause")) << allLines();
  EXPECT_FALSE(hasLine("event resume"));
  _host->setWindowVisible(true);
  ASSERT_TRUE(waitForLine("event resume")) << allLines();
}

TEST_F(WindowedHostTest, a_command_that_ends_the_host_leaves_the_view_untouched) {
  // Ends the host while the page's message is being handled (checked by the sanitizer build).
  static std::function<void()> endHost;
  // A local class cannot use the test's automatic variables, which is why endHost is static.
  class MVLHostEnder final : public MVLPlugin {
   public:
    explicit MVLHostEnder(WebView* webView) : MVLPlugin(webView) {
      // exchange empties endHost and runs the function from a temporary, so the function outlives
      // the plugin, which is destroyed during this call, and the static keeps no references to the
      // test's locals.
      addAction("end", [](const MVLInvokedUrlCommand&) { std::exchange(endHost, {})(); });
    }
    std::string_view className() const override { return "MVLHostEnder"; }
  };
  MVLPluginRegistry::shared().registerClass<MVLHostEnder>("MVLHostEnder");
  std::string config = configXml("index.html");
  // Puts the extra feature in front of the closing tag: the 9 characters of "</widget>" are
  // replaced and written back after it.
  config.replace(config.find("</widget>"), 9,
                 R"(<feature name="Ender"><param name="ios-package" value="MVLHostEnder" />)"
                 "</feature></widget>");
  // The three calls are made in one turn of the page, so "after" is still to be handled, or its
  // answer to be given, when the controller goes.
  start(config, pageWith(R"(
document.addEventListener('deviceready', function () {
  log('ending');
  setTimeout(function () {
    exec(function () {}, null, 'Echo', 'echo', ['first']);
    exec(null, null, 'Ender', 'end', []);
    exec(function () {}, null, 'Echo', 'echo', ['after']);
  }, 100);
});)"));
  bool ended = false;
  endHost = [&] {
    // Destroys the controller from inside a command of one of its own plugins, while the host's
    // code for that message is still on the stack.
    _controller.reset();
    ended = true;
  };
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return ended; }, kWait)) << allLines();
  // Turns the loop with the controller gone, so that work still queued for it would run now.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
}

TEST_F(WindowedHostTest, a_dead_web_process_reloads_the_page_once_then_ends_the_run) {
  start(configXml("index.html"), pageWith(R"(
document.addEventListener('deviceready', function () { log('page ready'); });)"));
  const auto count = [this](std::string_view text) {
    return std::count_if(_lines.begin(), _lines.end(),
                         [text](const std::string& line) { return line.find(text) != line.npos; });
  };
  ASSERT_TRUE(waitForLine("page ready")) << allLines();
  webkit_web_view_terminate_web_process(webView().webkitWebView());
  // The page logs again only if it was loaded anew in a fresh web process.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return count("page ready") == 2; }, kWait))
      << allLines();
  EXPECT_TRUE(hasLine("mavrel: the web process of the page was terminated (mvlapp://"))
      << allLines();
  EXPECT_TRUE(hasLine("); reloading the page.")) << allLines();
  // The second end comes with the reload already used up, so the host has to give up instead of
  // reloading for ever.
  webkit_web_view_terminate_web_process(webView().webkitWebView());
  try {
    // The condition is never true, so this returns normally only after kWait. The expected way out
    // is the exception, which passes through the loop to the test.
    RunLoop::main().runUntil([] { return false; }, kWait);
    FAIL() << "the run went on";
  } catch (const FatalError& error) {
    EXPECT_NE(std::string(error.what()).find("was terminated again"), std::string::npos)
        << error.what();
  }
}

TEST(MavrelRun, a_fatal_error_in_a_page_call_ends_the_window_run_with_its_message) {
  const auto root = std::filesystem::temp_directory_path() /
                    fmt::format("mavrel-e2e-fatal-{}", static_cast<long>(getpid()));
  std::filesystem::remove_all(root);
  writeFile(root / "app" / "Info.plist", kInfoPlist);
  // "nowhere" is a value the File plugin does not accept. The plugin has no onload here, so the
  // error is raised by the page's call and not at the start.
  writeFile(root / "app" / "config.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<widget id="org.mavrel.e2e" version="1.0.0">
  <preference name="iosPersistentFileLocation" value="nowhere" />
  <feature name="File"><param name="ios-package" value="MVLFile" /></feature>
</widget>)");
  writeFile(root / "app" / "www" / "index.html", pageWith(R"(
document.addEventListener('deviceready', function () {
  exec(function () {}, function () {}, 'File', 'requestAllFileSystems', []);
});)"));
  std::filesystem::copy_file(MAVREL_PAGE_LIBRARY, root / "app" / "www" / "mavrel.js");
  std::filesystem::create_directories(root / "run");
  // The XDG folders point into the test's own folder, which keeps the run away from the user's
  // data. Output and errors go to one file, so the message is found whichever stream carries it.
  const std::string command = fmt::format(
      "XDG_DATA_HOME={0}/data XDG_CACHE_HOME={0}/cache XDG_CONFIG_HOME={0}/config "
      "XDG_RUNTIME_DIR={0}/run '{1}' run '{0}/app' --timeout 60 > '{0}/out.txt' 2>&1",
      root.string(), MAVREL_DEMO_EXECUTABLE);
  const int status = std::system(command.c_str());
  std::ifstream output(root / "out.txt");
  const std::string text((std::istreambuf_iterator<char>(output)), {});
  // WEXITSTATUS means something only if the process exited by itself and was not ended by a
  // signal, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_NE(text.find("File plugin configuration error: Please set iosPersistentFileLocation"),
            std::string::npos)
      << text;
  std::filesystem::remove_all(root);
}

TEST(MavrelRun, demo_opened_with_a_url_shows_it_and_its_screenshot_is_a_png) {
  const auto root = std::filesystem::temp_directory_path() /
                    fmt::format("mavrel-e2e-run-{}", static_cast<long>(getpid()));
  std::filesystem::create_directories(root);
  const auto picture = root / "demo.png";
  // No app folder is named, so the program runs its own demo app; --open-url hands it the address
  // that the page must report further down.
  const std::string command = fmt::format(
      "XDG_DATA_HOME={0}/data XDG_CACHE_HOME={0}/cache XDG_CONFIG_HOME={0}/config "
      "XDG_RUNTIME_DIR={0}/run '{1}' run --screenshot '{2}' --timeout 60 "
      "--open-url mavreldemo://e2e/hello > '{0}/out.txt' 2>&1",
      root.string(), MAVREL_DEMO_EXECUTABLE, picture.string());
  std::filesystem::create_directories(root / "run");
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(picture, std::ios::binary);
  // The PNG signature is eight bytes long. A file that is shorter or missing leaves zeros in the
  // string, and the comparison fails.
  std::string signature(8, '\0');
  in.read(signature.data(), 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
  // The signature alone would also pass for a picture cut off after its first bytes.
  EXPECT_GT(std::filesystem::file_size(picture), 5000u);
  std::ifstream output(root / "out.txt");
  const std::string text((std::istreambuf_iterator<char>(output)), {});
  // The page's own lines show that the bridge answered a call and that the opened URL reached the
  // page.
  EXPECT_NE(text.find("[page] answer: echo \"hello\" -> \"hello\""), std::string::npos) << text;
  EXPECT_NE(text.find("[page] answer: opened with mavreldemo://e2e/hello"), std::string::npos)
      << text;
  std::filesystem::remove_all(root);
}

// The contact picker of a window run is a sheet over the page, so the window's picture shows it.
// The page holds its own load (which the picture waits for) on a picture of a loopback server
// until the plugin answers a call made after the picker's: the picker is up by then.
TEST(MavrelRun, the_window_picture_shows_the_contact_picker_over_the_page) {
  const testing::TempDir dir;
  // Let go after the server's thread has ended.
  GObjectPtr<SoupServerMessage> held;
  testing::TransferServer server;
  server.route("/hold", [&held](SoupServerMessage* message) {
    // Pausing keeps libsoup from sending an answer when the handler returns, so the page's image
    // stays pending and its load event does not come.
    soup_server_message_pause(message);
    // An own reference, because the message is finished later from the other route's handler.
    held = GObjectPtr<SoupServerMessage>::retain(message);
  });
  server.route("/release", [&held](SoupServerMessage* message) {
    testing::TransferServer::respond(message, 204, "");
    // Empty if the release comes without a held request; then there is nothing to let go.
    if (held) {
      // A 404 is enough: an image that fails also ends its part in the page's load. The answer is
      // set before unpausing, which is what sends it.
      testing::TransferServer::respond(held.get(), 404, "");
      soup_server_message_unpause(held.get());
    }
  });
  const auto origin = server.url("");
  dir.write("app/Info.plist", kInfoPlist);
  dir.write("app/config.xml", fmt::format(R"(<widget id="org.mavrel.e2e">
  <access origin="{}" />
  <feature name="Contacts"><param name="ios-package" value="MVLContacts" /></feature>
</widget>)",
                                          origin));
  // The order in the script matters: the image holds the load first, the picker is asked for next,
  // and find() is called last, so that its answer, which fetches /release, comes after the
  // picker's call. no-cors lets the request go out without permission headers in the answer.
  dir.write("app/www/index.html", fmt::format(R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body style="background: #00ff00">
<script src="mavrel.js"></script><script src="mavrel-contacts.js"></script>
<script>
document.addEventListener('deviceready', function () {{
  var held = new Image();
  held.src = '{0}/hold';
  document.body.appendChild(held);
  var contacts = mavrel.require('mavrel/contacts');
  contacts.pickContact(['name'], function () {{}});
  contacts.find(['name'], null, function () {{ fetch('{0}/release', {{ mode: 'no-cors' }}); }});
}});
</script></body></html>)",
                                              origin));
  // Comes after index.html has been written, since copy_file does not make the app/www folder
  // itself.
  for (const std::string_view module : {"mavrel.js", "mavrel-contacts.js"}) {
    std::filesystem::copy_file(std::filesystem::path(MAVREL_PAGE_LIBRARY).parent_path() / module,
                               dir.path() / "app/www" / module);
  }
  // No answers: the person at the window would pick.
  const auto devices = dir.write("devices.json", R"({"contacts": {"authorization": "granted",
    "records": [{"name": {"givenName": "Ada", "familyName": "Lovelace"}}]}})");
  const auto picture = dir.path() / "picture.png";
  g_auto(GStrv) environment = testing::environmentInHome(dir.path() / "home");
  const auto run = testing::runProgram(
      {MAVREL_DEMO_EXECUTABLE, "run", "--screenshot", picture.string(), "--timeout", "60",
       "--devices", devices.string(), (dir.path() / "app").string()},
      environment);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The page let the load go itself, once; a picture taken without that would have come from a
  // timeout or some other path.
  EXPECT_EQ(server.requestsTo("/release").size(), 1u) << run.output;
  g_autoptr(GError) error = nullptr;
  const GObjectPtr<GdkTexture> texture(gdk_texture_new_from_filename(picture.c_str(), &error));
  ASSERT_TRUE(texture) << (error ? error->message : "") << run.output;
  const int width = gdk_texture_get_width(texture.get());
  const int height = gdk_texture_get_height(texture.get());
  // One 32-bit value for a pixel. The widening to size_t comes before the multiplication, so the
  // product is not computed in int.
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  // The stride is in bytes, 4 for each pixel, so the rows follow each other without gaps and pixel
  // (x, y) is at y * width + x.
  gdk_texture_download(texture.get(), reinterpret_cast<guchar*>(pixels.data()),
                       static_cast<std::size_t>(width) * 4);
  // Pixels are 0xAARRGGBB. The page, dimmed, around the picker; the picker's light card in the
  // middle.
  const auto rgb = [&](int x, int y) {
    const std::uint32_t pixel = pixels[static_cast<std::size_t>(y) * width + x];
    // Drops the alpha byte: 0xff00ff00 becomes {0, 255, 0}.
    return std::array{(pixel >> 16) & 0xffu, (pixel >> 8) & 0xffu, pixel & 0xffu};
  };
  // A point near the bottom left corner, outside the picker. The page is pure green, so once
  // dimmed it still has clearly more green than red or blue.
  const auto page = rgb(5, height - 5);
  EXPECT_TRUE(page[0] < 40 && page[1] > 100 && page[2] < 40) << page[0] << " " << page[1];
  // The green page has no red or blue, so a point that is light in all three channels cannot be
  // the page showing through.
  const auto picker = rgb(width / 2, height / 2);
  EXPECT_TRUE(picker[0] > 200 && picker[1] > 200 && picker[2] > 200)
      << picker[0] << " " << picker[1] << " " << picker[2];
}

// The same page tests run with MAVREL_LANE=0 too (tests/e2e/CMakeLists.txt): each expects the
// path the run chose and the same results on either.
bool laneExpected() {
  // Only the exact value "0" switches the lane off; an unset, empty or other value counts as on.
  const char* value = std::getenv("MAVREL_LANE");
  return !value || std::string_view(value) != "0";
}

TEST_F(WindowedHostTest, binary_echoes_arrive_byte_for_byte_on_the_path_the_run_chose) {
  // Binary arguments cross the lane as bytes: a call far larger than its Base64 text could be.
  const std::string sizes = laneExpected() ? "[0, 1, 1 << 20, 64 << 20]" : "[0, 1, 1 << 20]";
  // The page rebuilds the pattern for each size and compares the answer byte by byte, so lost,
  // moved or changed bytes give "different" and not just a wrong length. Size 0 tests that an
  // empty buffer is answered as well.
  std::string page = pageWith(R"(
function pattern(size) {
  var bytes = new Uint8Array(size);
  for (var i = 0; i < size; i++) { bytes[i] = (i * 7 + (i >> 8)) & 255; }
  return bytes;
}
function same(a, b) {
  if (a.length !== b.length) { return false; }
  for (var i = 0; i < a.length; i++) { if (a[i] !== b[i]) { return false; } }
  return true;
}
document.addEventListener('deviceready', function () {
  log('top lane ' + typeof window.__mavrelLane);
  SIZES.forEach(function (size) {
    var sent = pattern(size);
    exec(function (buffer) {
      log('echo ' + size + (same(new Uint8Array(buffer), sent) ? ' same' : ' different'));
    }, function (error) { log('echo ' + size + ' failed ' + error); }, 'Echo', 'echo', [sent]);
  });
});)");
  // Replaces the five letters of the placeholder with a JavaScript array; 1 << 20 is worked out by
  // the page.
  page.replace(page.find("SIZES"), 5, sizes);
  start(configXml("index.html"), page);
  // 64 << 20 is 67108864. The largest echo is the last one made, so its line is waited for. The
  // blank at the end lets the wait finish on "same", "different" or "failed" and keeps a shorter
  // number from matching a longer one.
  const std::string last = laneExpected() ? "echo 67108864 " : "echo 1048576 ";
  ASSERT_TRUE(waitForLine(last)) << allLines();
  for (const auto* line : {"echo 0 same", "echo 1 same", "echo 1048576 same"}) {
    EXPECT_TRUE(hasLine(line)) << line << "\n" << allLines();
  }
  EXPECT_TRUE(hasLine(last + "same")) << allLines();
  // A call of this size must not bring the web process down; the host would log that and reload
  // the page.
  EXPECT_FALSE(hasLine("the web process of the page")) << allLines();
  EXPECT_TRUE(hasLine(laneExpected() ? "top lane function" : "top lane undefined")) << allLines();
  EXPECT_TRUE(hasLine(laneExpected() ? "the page's bridge uses the fast lane"
                                     : "the page's bridge uses WebKit's messages"))
      << allLines();
}

TEST_F(WindowedHostTest, calls_made_in_callbacks_run_in_the_order_made_binary_or_not) {
  // Both first answers reach the page in one evaluation; each callback calls again. On the lane a
  // call with bytes leaves at once, so the plain call made before it must not wait for an answer.
  start(configXml("index.html"), pageWith(R"(
var order = [];
function note(name) {
  return function () {
    order.push(name);
    if (order.length === 5) { log('order ' + order.join(' ')); }
  };
}
document.addEventListener('deviceready', function () {
  exec(function () {
    note('first')();
    exec(note('plain'), null, 'Echo', 'echo', ['a']);
  }, null, 'Echo', 'echo', [1]);
  exec(function () {
    note('second')();
    exec(note('bytes'), null, 'Echo', 'echo', [new Uint8Array(100)]);
    exec(note('after'), null, 'Echo', 'echo', ['c']);
  }, null, 'Echo', 'echo', [2]);
});)"));
  // note() writes a single line when the fifth callback has run, so the whole order is compared at
  // once.
  ASSERT_TRUE(waitForLine("order ")) << allLines();
  // "plain" is made in the first callback, "bytes" and "after" in the second. That the one with
  // bytes leaves at once must not put it ahead of "plain".
  EXPECT_TRUE(hasLine("order first second plain bytes after")) << allLines();
}

TEST_F(WindowedHostTest, evaluations_of_one_turn_answer_each_even_where_the_page_refuses_eval) {
  std::string page = pageWith(R"(
document.addEventListener('deviceready', function () {
  var answered = 0;
  for (var i = 0; i < 3; i++) {
    exec(function () { if (++answered === 3) { log('calls answered'); } }, null, 'Echo', 'echo',
         [i]);
  }
});)");
  // Replacing zero characters inserts the policy in front of the charset element. It allows inline
  // scripts but not eval, so the host's evaluations have to work without the page's eval.
  page.replace(page.find("<meta charset"), 0,
               R"(<meta http-equiv="Content-Security-Policy" content="script-src 'self' )"
               R"('unsafe-inline'">)");
  start(configXml("index.html"), page);
  ASSERT_TRUE(waitForLine("calls answered")) << allLines();
  ASSERT_TRUE(waitForLine(laneExpected() ? "bridge uses the fast lane" : "bridge uses WebKit's"));
  // An undefined or null value and a script that throws are all answered with empty text. The last
  // script proves that the policy is in force, because eval throws an EvalError.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"6 * 7", "42"},
      {"undefined", ""},
      {"null", ""},
      {"throw new Error('thrown')", ""},
      {"'text ' + typeof window.__mavrelLane", laneExpected() ? "text function" : "text undefined"},
      {"(function () { try { eval('1'); return 'eval ran'; } catch (e) { return e.name; } })()",
       "EvalError"},
  };
  // Sized before the callbacks are made, so the references into it stay good, and optional, so an
  // empty answer is told from one that has not come.
  std::vector<std::optional<std::string>> answers(cases.size());
  // The loop does not turn between these calls, so the evaluations are all pending together. `i`
  // is captured by value: each answer must land in its own slot.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    webView().evaluate(cases[i].first,
                       [&answers, i](std::string text) { answers[i] = std::move(text); });
  }
  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] {
        return std::all_of(answers.begin(), answers.end(), [](auto& a) { return a.has_value(); });
      },
      kWait));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(*answers[i], cases[i].second) << cases[i].first;
  }
  EXPECT_FALSE(hasLine("closed the page's fast lane")) << allLines();
}

TEST_F(WindowedHostTest, a_binary_argument_the_lane_did_not_bring_fails_only_its_call) {
  // The test calls window.__mavrelLane directly, and there is none when the lane is off.
  if (!laneExpected()) {
    GTEST_SKIP() << "the lane is switched off";
  }
  // The last argument, 4, is the number of the first buffer, so the two buffers are 4 and 5.
  // Placeholders 3 and 6 lie outside that range, and 4 is asked for twice. The second buffer is a
  // view of [7, 6, 5, 4] from 1 to 3, so only 6 and 5 may arrive. The three calls that must be
  // refused have an argument that is no buffer, a negative number and a fraction.
  start(configXml("index.html"), pageWith(R"(
function callback(name) {
  mavrel.callbacks[name] = {
    success: function (value) { log(name + ' answered ' + new Uint8Array(value).join(',')); },
    fail: function (error) { log(name + ' failed ' + error); }
  };
  return name;
}
function placeholder(number) { return { MVLType: 'ArrayBuffer', lane: number }; }
document.addEventListener('deviceready', function () {
  var lane = window.__mavrelLane;
  var sent = lane(JSON.stringify([
    [callback('Outside1'), 'Echo', 'echo', [placeholder(6)]],
    [callback('Before1'), 'Echo', 'echo', [placeholder(3)]],
    [callback('Inside1'), 'Echo', 'echo', [placeholder(4)]],
    [callback('Again1'), 'Echo', 'echo', [placeholder(4)]],
    [callback('Second1'), 'Echo', 'echo', [placeholder(5)]]
  ]), [new Uint8Array([9, 8]), new Uint8Array([7, 6, 5, 4]).subarray(1, 3)], 4);
  log('refused ' + lane('[]', ['not bytes'], 0) + ' ' + lane('[]', [], -1) + ' ' +
      lane('[]', [new ArrayBuffer(1)], 0.5) + ' sent ' + sent);
  exec(function (value) { log('after ' + new Uint8Array(value).join(',')); }, null, 'Echo', 'echo',
       [new Uint8Array([3])]);
});)"));
  // The last call goes through exec in the usual way and shows that the lane still works after the
  // calls that failed.
  ASSERT_TRUE(waitForLine("after 3")) << allLines();
  for (const auto* line :
       {"Inside1 answered 9,8", "Second1 answered 6,5", "refused false false false sent true"}) {
    EXPECT_TRUE(hasLine(line)) << line << "\n" << allLines();
  }
  // Outside1 and Before1 name buffers that were not sent. Again1 names one that Inside1 has
  // already taken: a buffer serves one call only.
  for (const auto* call : {"Outside1", "Before1", "Again1"}) {
    EXPECT_TRUE(hasLine(std::string(call) + " failed The command's arguments cannot be read"))
        << call << "\n"
        << allLines();
  }
  EXPECT_FALSE(hasLine("closed the page's fast lane")) << allLines();
}

TEST_F(WindowedHostTest, frames_pages_of_other_origins_and_the_in_app_browser_have_no_lane) {
  LoopbackServer server;
  server.serve("/away.html", "text/html",
               "<script>console.log('away lane ' + typeof window.__mavrelLane);</script>");
  writeFile(
      _app / "www" / "frame.html",
      "<script>parent.postMessage('frame lane ' + typeof window.__mavrelLane, '*');</script>");
  // The steps follow each other: the frame reports to the page, and the page then moves to the
  // server's document, which writes to the console because it has no bridge library.
  start(configXml("index.html", server.origin()), pageWith(fmt::format(R"(
window.addEventListener('message', function (event) {{
  log(event.data);
  location.href = '{}/away.html';
}});
document.addEventListener('deviceready', function () {{
  log('top lane ' + typeof window.__mavrelLane);
  var frame = document.createElement('iframe');
  frame.src = 'frame.html';
  document.body.appendChild(frame);
}});)",
                                                                       server.origin())));
  ASSERT_TRUE(waitForLine("away lane ")) << allLines();
  EXPECT_TRUE(hasLine(laneExpected() ? "top lane function" : "top lane undefined")) << allLines();
  EXPECT_TRUE(hasLine("frame lane undefined")) << allLines();
  EXPECT_TRUE(hasLine("away lane undefined")) << allLines();
  // The host's evaluations reach the page of the other origin all the same.
  EXPECT_EQ(evaluate("typeof window.__mavrelLane + ' ' + location.port"),
            "undefined " + server.origin().substr(server.origin().rfind(':') + 1));

  const auto browser = currentPlatform().createBrowserWebView();
  // The text is loaded under the app's own address, so the missing lane is due to the kind of view
  // and not to where the page comes from.
  browser->loadHTMLString("<p>browser</p>", Url::parse("mvlapp://org.mavrel.e2e/index.html"));
  std::optional<std::string> answer;
  // Asks again until the document is complete; before that the script answers with empty text,
  // which keeps the outer condition false.
  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] {
        browser->evaluate("document.readyState === 'complete' ? typeof window.__mavrelLane : ''",
                          [&answer](std::string text) { answer = std::move(text); });
        RunLoop::main().runUntil([&] { return answer.has_value(); }, kWait);
        return answer && !answer->empty();
      },
      kWait));
  EXPECT_EQ(*answer, "undefined");
}

TEST_F(WindowedHostTest, a_reloaded_web_process_gets_a_new_lane) {
  start(configXml("index.html"), pageWith(R"(
document.addEventListener('deviceready', function () {
  exec(function (value) { log('answered ' + value + ' ' + typeof window.__mavrelLane); }, null,
       'Echo', 'echo', ['once']);
});)"));
  const std::string expected =
      fmt::format("answered once {}", laneExpected() ? "function" : "undefined");
  ASSERT_TRUE(waitForLine(expected)) << allLines();
  webkit_web_view_terminate_web_process(webView().webkitWebView());
  // std::count compares whole lines, so both loads must have logged exactly this text: the new web
  // process answers calls and has the same lane state as the first.
  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] { return std::count(_lines.begin(), _lines.end(), expected) == 2; }, kWait))
      << allLines();
  EXPECT_FALSE(hasLine("closed the page's fast lane")) << allLines();
}

}  // namespace
}  // namespace mavrel

int main(int argc, char** argv) {
  // Comes first because the tests make windows and web views, which need a display.
  mavrel::ensureDisplay(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
