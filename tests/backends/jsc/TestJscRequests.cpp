// The page's fetch, XHR and images in the jsc web view are answered by the request registry
// the window uses, with the same statuses, headers, bodies and CORS rules.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PageFixture.h"
#include "backends/jsc/JscRequests.h"
#include "host/RequestServing.h"

namespace mavrel::testing {
namespace {

// A 2x2 PNG.
constexpr unsigned char kPng[] = {
    137, 80,  78,  71,  13,  10, 26,  10,  0,   0,  0,   13,  73,  72,  68, 82, 0,  0,  0,
    2,   0,   0,   0,   2,   8,  2,   0,   0,   0,  253, 212, 154, 115, 0,  0,  0,  16, 73,
    68,  65,  84,  120, 156, 99, 208, 143, 237, 2,  34,  6,   8,   5,   0,  29, 10, 4,  89,
    154, 122, 236, 10,  0,   0,  0,   0,   73,  69, 78,  68,  174, 66,  96, 130};

// Sets up a scheme handler and an interceptor that stand in for the application's side. Both go
// into a registry shared by the whole process, so whatever SetUp adds has to be taken out again in
// TearDown.
class JscRequestsTest : public PageTest {
 protected:
  void SetUp() override {
    write("files/pixel.png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
    // The accented letter takes two bytes in UTF-8, so the text only comes back whole if fetch and
    // XHR decode the body.
    write("files/note.txt", "h\xc3\xa9llo");
    // Serves "mvlfile://localhost/temporary/NAME" from the folder, like the file plugin.
    registerURLSchemeHandler("mvlfile", [this](const Url& url) {
      // Keeps only what follows the last slash, so "/temporary/note.txt" becomes "files/note.txt"
      // under the test's folder. The check below still looks at the full path and turns down other
      // prefixes.
      const auto path = root / "files" / url.path().substr(url.path().rfind('/') + 1);
      if (!url.path().starts_with("/temporary/") || !std::filesystem::exists(path)) {
        return URLSchemeResponse{404, {{"Cache-Control", "no-cache"}}, {}, std::nullopt};
      }
      const auto type = path.extension() == ".png" ? "image/png" : "text/plain";
      // The body stays empty and the path is given in its place; the content the page receives is
      // read from that file.
      return URLSchemeResponse{
          200, {{"Cache-Control", "no-cache"}, {"Content-Type", type}}, {}, path};
    });
    // Returning nothing passes the request on to the usual handling. Only the refused host and the
    // exec path are answered here, and the second also leaves a copy of its request for the test
    // to examine.
    setRequestInterceptor([](const URLSchemeRequest& request) -> std::optional<URLSchemeResponse> {
      if (request.url.host() == "refused.example") {
        return URLSchemeResponse::text(401, "ERROR whitelist rejection");
      }
      if (request.url.path() == "/!qix_exec") {
        seen = request;
        return URLSchemeResponse::text(200, {});
      }
      return std::nullopt;
    });
  }
  void TearDown() override {
    // The handler captured this fixture, so it must be gone before the fixture is destroyed.
    registerURLSchemeHandler("mvlfile", {});
    setRequestInterceptor({});
  }

  // Static because the interceptor captures nothing. It holds the latest exec request and is not
  // cleared between tests.
  static inline std::optional<URLSchemeRequest> seen;
};

TEST_F(JscRequestsTest, fetch_xhr_and_images_of_mvlfile_urls_get_the_registry_s_answers) {
  ASSERT_TRUE(loadPage(R"html(<body><img id="markup" src="mvlfile://localhost/temporary/pixel.png">
<script>
  var out = [];
  var image = new Image();
  image.onload = () => out.push('image ' + image.naturalWidth + 'x' + image.naturalHeight);
  image.onerror = () => out.push('image failed');
  image.src = 'mvlfile://localhost/temporary/pixel.png';
  var missing = document.createElement('img');
  missing.onerror = () => out.push('missing image failed');
  missing.src = 'mvlfile://localhost/temporary/none.png';
  fetch('mvlfile://localhost/temporary/note.txt').then((r) =>
    r.text().then((t) => out.push('fetch ' + r.status + ' ' + r.headers.get('content-type') + ' ' +
                                  r.headers.get('Cache-Control') + ' ' + t)));
  fetch('mvlfile://localhost/temporary/none.txt').then((r) => out.push('fetch missing ' + r.status));
  fetch('mvlfile://localhost/temporary/pixel.png').then((r) => r.arrayBuffer()).then((b) =>
    out.push('bytes ' + b.byteLength));
  var xhr = new XMLHttpRequest();
  xhr.open('GET', 'mvlfile://localhost/temporary/note.txt');
  xhr.onload = () => out.push('xhr ' + xhr.status + ' ' + xhr.getResponseHeader('Content-Type') +
                              ' ' + xhr.responseText);
  xhr.send();
  fetch('qix://refused.example/x').then((r) => r.text().then((t) => out.push(r.status + ' ' + t)));
  fetch('https://nowhere.example/').catch((e) => out.push('network ' + e.name));
  setTimeout(() => { window.done = true; }, 50);
</script></body>)html"));
  // The page reports itself done 50 ms after its script ran, and the answers have to be in by
  // then.
  ASSERT_TRUE(runUntilPageDone());
  EXPECT_EQ(eval("document.getElementById('markup').naturalWidth"), "2");
  // The requests run side by side and may finish in any order, so the list is sorted before it is
  // compared.
  const auto out = eval("JSON.stringify(out.sort())");
  // A refused or missing address still resolves the fetch, with status 401 or 404. Only the host
  // that cannot be reached rejects it, with a TypeError. The 73 bytes are the size of kPng, which
  // shows that binary content arrives uncut.
  EXPECT_EQ(out,
            "[\"401 ERROR whitelist rejection\",\"bytes 73\","
            "\"fetch 200 text/plain no-cache h\xc3\xa9llo\",\"fetch missing 404\","
            "\"image 2x2\",\"missing image failed\",\"network TypeError\","
            "\"xhr 200 text/plain h\xc3\xa9llo\"]")
      << out;
}

TEST_F(JscRequestsTest, the_exec_header_signal_carries_its_headers_and_user_agent) {
  // Has to come before the load, because a new user agent applies only to pages loaded after it.
  view.setUserAgent("Agent/1 (7)");
  ASSERT_TRUE(loadPage(R"html(<script>
  var xhr = new XMLHttpRequest();
  xhr.open('HEAD', 'qix://ready/!qix_exec', true);
  xhr.setRequestHeader('rc', '3');
  xhr.onload = () => { window.done = xhr.status === 200; };
  xhr.send();
</script>)html"));
  // The page is done only if the status was 200, so this also checks that the interceptor's answer
  // got back to the script.
  ASSERT_TRUE(runUntilPageDone());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "HEAD");
  EXPECT_EQ(seen->header("rc"), "3");
  EXPECT_EQ(seen->header("user-agent"), "Agent/1 (7)");
  // The page comes from a file, and such a page sends the text "null" as its origin.
  EXPECT_EQ(seen->header("origin"), "null");
  EXPECT_EQ(seen->pageURL, url("index.html"));
}

TEST(RequestServing, the_app_s_files_answer_only_the_page_s_own_origin) {
  // Answers every address with 200, so each 403 below must come from the origin check in
  // serveRequest and not from the handler.
  registerURLSchemeHandler("mvlfile", [](const Url&) {
    return URLSchemeResponse{200, {{"Content-Type", "text/plain"}}, {}, std::nullopt};
  });
  struct Case {
    std::string_view page;
    std::optional<std::string> origin;
    std::optional<std::string> allowed;
    int status;
  };
  const Case cases[] = {
      {"file:///app/www/index.html", "null", "null", 200},
      {"file:///app/www/index.html", "file://", "file://", 200},
      {"file:///app/www/index.html", "https://evil.example", std::nullopt, 403},
      {"file:///app/www/index.html", std::nullopt, std::nullopt, 200},
      {"https://app.example/index.html", "https://app.example", "https://app.example", 200},
      {"https://app.example:8443/index.html", "https://app.example", std::nullopt, 403},
      {"https://app.example/index.html", "https://evil.example", std::nullopt, 403},
      {"https://app.example/index.html", "null", std::nullopt, 403},
      {"mvlapp://org.example.app/index.html", "null", std::nullopt, 403},
      {"mvlapp://org.example.app/index.html", "http://127.0.0.1:8080", std::nullopt, 403},
      {"mvlapp://org.example.app/index.html", "mvlapp://org.example.app",
       "mvlapp://org.example.app", 200},
      {"data:text/html,x", "null", std::nullopt, 403},
      {"about:blank", "null", std::nullopt, 403},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "OPTIONS"}) {
      URLSchemeRequest request{
          *Url::parse("mvlfile://localhost/root/etc/hostname"), method, {}, Url::parse(c.page)};
      // A missing header differs from the text "null", so it is left out of the request instead of
      // being sent empty.
      if (c.origin) {
        request.headers.emplace("origin", *c.origin);
      }
      const auto answer = serveRequest(request);
      ASSERT_TRUE(answer);
      const auto context = fmt::format("{} {} {}", c.page, c.origin.value_or("(none)"), method);
      // The header echoes the accepted origin. It is absent both when the request is refused and
      // when no origin was sent.
      EXPECT_EQ(answer->header("Access-Control-Allow-Origin"), c.allowed) << context;
      // An accepted OPTIONS request is answered with 204 in place of 200, while a refusal stays
      // 403 for both methods.
      EXPECT_EQ(answer->status, c.status == 200 && method == "OPTIONS" ? 204 : c.status) << context;
    }
  }
  // The requesting document, where the engine names it, decides over any header.
  struct DocumentCase {
    std::string_view page;
    std::string_view document;
    int status;
  };
  // No origin header is sent here. For the file page that alone would be accepted, as the cases
  // above show, so the refusals must come from the document. The last host merely begins with the
  // page's host, which a comparison by prefix would let through.
  const DocumentCase documents[] = {
      {"file:///app/www/index.html", "file:///app/www/frame.html", 200},
      {"file:///app/www/index.html", "data:text/html,x", 403},
      {"file:///app/www/index.html", "about:srcdoc", 403},
      {"file:///app/www/index.html", "http://127.0.0.1:8080/frame.html", 403},
      {"https://app.example/index.html", "https://app.example/frame.html", 200},
      {"https://app.example/index.html", "https://app.example.evil/frame.html", 403},
  };
  for (const auto& c : documents) {
    URLSchemeRequest request{*Url::parse("mvlfile://localhost/persistent/secret.txt"),
                             "GET",
                             {},
                             Url::parse(c.page),
                             Url::parse(c.document)};
    const auto answer = serveRequest(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << c.page << " " << c.document;
  }
  // Empties the shared registry again, since this test has no fixture to do it.
  registerURLSchemeHandler("mvlfile", {});
}

TEST(RequestServing, picture_sizes_of_png_gif_and_jpeg) {
  const std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
  EXPECT_EQ(pictureSize(png), std::pair(2u, 2u));
  // The length is passed explicitly because the data contains zero bytes, at which a plain text
  // would end. Results are width first, so this picture is 3 wide and 5 high.
  EXPECT_EQ(pictureSize(std::string("GIF89a\x03\x00\x05\x00", 10)), std::pair(3u, 5u));
  // SOI, an APP0 segment of 4 bytes, then SOF0 with height 6 and width 7.
  EXPECT_EQ(pictureSize(std::string("\xff\xd8\xff\xe0\x00\x04\x00\x00\xff\xc0\x00\x11\x08\x00\x06"
                                    "\x00\x07\x03",
                                    18)),
            std::pair(7u, 6u));
  EXPECT_EQ(pictureSize("not a picture"), std::nullopt);
  // In a PNG the width fills bytes 16 to 19 and the height starts at byte 20, so the first 20
  // bytes hold only half of the answer. A cut-off header must give nothing, not a guess.
  EXPECT_EQ(pictureSize(png.substr(0, 20)), std::nullopt);
}

}  // namespace
}  // namespace mavrel::testing
