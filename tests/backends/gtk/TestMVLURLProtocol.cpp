/*
 * Checks which requests MVLURLProtocol answers itself, with which status, and which it leaves
 * alone. The fixture builds a controller from a small package on disk and registers it; request()
 * then makes requests that name this controller in the user agent. Some tests ask answerFor
 * directly, while others go through serveRequest, which reaches the protocol only by way of the
 * installed interceptor. The protocol's registrations are shared by the whole process, so TearDown
 * resets them after each test.
 */
#include "core/MVLURLProtocol.h"

#include <atomic>
#include <optional>
#include <thread>

#include "base/RunLoop.h"
#include "core/MVLCommandQueue.h"
#include "core/MVLViewController.h"
#include "scripted/Devices.h"
#include "tests/backends/gtk/Fixture.h"

namespace mavrel {
namespace {

using testing::writeFile;

// Only mavrel.org is allowed, so requests of this controller to evil.example are refused.
constexpr std::string_view kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<widget id="org.mavrel.test" version="1.0.0">
  <access origin="https://mavrel.org" />
</widget>)";

class MVLURLProtocolTest : public testing::FolderFixture {
 protected:
  void SetUp() override {
    // The base class has to run first: it sets and empties the root folder, and files written
    // earlier would be lost.
    FolderFixture::SetUp();
    writeFile(root / "app" / "config.xml", kConfig);
    writeFile(root / "app" / "Info.plist", "<plist><dict/></plist>");
    controller.emplace(Package(root / "app"));
    MVLURLProtocol::registerViewController(*controller);
  }

  void TearDown() override {
    // The base fixture removes the platform last, so it is still installed while the controller is
    // destroyed.
    controller.reset();
    MVLURLProtocol::reset();
    FolderFixture::TearDown();
  }

  URLSchemeRequest request(std::string_view url,
                           std::map<std::string, std::string, std::less<>> headers = {}) const {
    if (!headers.contains("vc")) {
      // Without a "vc" header the controller is recognised by the identity in the user agent.
      // Since emplace keeps an existing entry, a test that passes its own user agent gets a
      // request that names no controller.
      headers.emplace("user-agent",
                      fmt::format("Mozilla/5.0 (X11) Safari/605 ({})", controller->identity()));
    }
    return {*Url::parse(url), "GET", std::move(headers), std::nullopt, std::nullopt};
  }

  std::optional<MVLViewController> controller;
};

TEST_F(MVLURLProtocolTest, decisions_follow_the_controller_the_path_and_the_whitelist) {
  struct Case {
    std::string_view url;
    std::map<std::string, std::string, std::less<>> headers;
    std::optional<int> status;
  };
  // Only one controller is registered, so a different number matches none.
  const std::string other = std::to_string(controller->identity() + 8);
  // A missing status means that the protocol gives no answer. The same evil.example address gets
  // 401 when the user agent names the controller and no answer when it does not, because the
  // whitelist applied is that of the asking controller.
  const std::vector<Case> cases = {
      {"qix://host/!qix_exec", {{"rc", "1"}}, 200},
      {"qix://host/!qix_exec", {}, std::nullopt},
      {"qix://host/!qix_exec", {{"rc", "1"}, {"cmds", "[]"}}, std::nullopt},
      {"qix://host/!qix_exec", {{"rc", "1"}, {"vc", other}}, std::nullopt},
      {"https://evil.example/x", {}, 401},
      {"https://mavrel.org/page", {}, std::nullopt},
      {"https://evil.example/x", {{"user-agent", "Mozilla/5.0 (X11; Linux)"}}, std::nullopt},
      {"assets-library://asset/1.JPG", {{"user-agent", "none"}}, 404},
  };
  for (const auto& c : cases) {
    const auto answer = MVLURLProtocol::answerFor(request(c.url, c.headers));
    EXPECT_EQ(answer ? std::optional(answer->status) : std::nullopt, c.status)
        << c.url << " with " << c.headers.size() << " headers";
  }
  EXPECT_TRUE(hasLine("!mavrel request missing rc header"));
  const auto refusal = MVLURLProtocol::answerFor(request("https://evil.example/x"));
  ASSERT_TRUE(refusal);
  const std::string body(refusal->body.begin(), refusal->body.end());
  EXPECT_EQ(body, "ERROR whitelist rejection: url='https://evil.example/x'");
  EXPECT_EQ(refusal->header("content-type"), "text/plain");
}

TEST_F(MVLURLProtocolTest, asset_urls_answer_the_items_bytes_404_or_401) {
  writeFile(root / "pics" / "a.jpg", "jpeg bytes");
  writeFile(root / "pics2" / "b.png", "sibling");
  // The folder name is relative and resolves beside the given path of devices.json, thus to root /
  // "pics". The text is parsed straight from memory, so no such file has to exist.
  const auto use = [this](std::string_view authorization) {
    currentPlatform().devices().use(DevicesFile::parse(
        fmt::format(R"({{"photos": {{"authorization": "{}", "folder": "pics"}}}})", authorization),
        root / "devices.json"));
  };
  use("granted");
  // Asset URLs are served whatever controller asks, or none.
  const auto found = MVLURLProtocol::answerFor(
      request("assets-library://asset/a.jpg?id=612E6A7067&ext=JPG", {{"user-agent", "none"}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(std::string(found->body.begin(), found->body.end()), "jpeg bytes");
  EXPECT_EQ(found->header("content-type"), "image/jpeg");
  // "../pics2/b.png"
  const auto sibling = MVLURLProtocol::answerFor(
      request("assets-library://asset/b.png?id=2E2E2F70696373322F622E706E67&ext=PNG"));
  // The file does exist in pics2, so the 404 comes from the limit to the photo folder. The
  // sibling's name starts with "pics" too, which a plain comparison of path prefixes would let
  // through.
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->status, 404);
  EXPECT_TRUE(sibling->body.empty());
  use("denied");
  const auto refused =
      MVLURLProtocol::answerFor(request("assets-library://asset/a.jpg?id=612E6A7067&ext=JPG"));
  // The same address was answered with 200 before, so the authorization in force at the time of
  // the request decides.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(refused->body.empty());
  currentPlatform().devices().use(nullptr);
}

TEST_F(MVLURLProtocolTest, interceptor_is_installed_at_the_first_registration) {
  // SetUp's registration is the only thing that can have installed the interceptor. Once the
  // controller is unregistered, the same request gets no answer.
  const auto answer = serveRequest(request("qix://host/!qix_exec", {{"rc", "1"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  MVLURLProtocol::unregisterViewController(*controller);
  EXPECT_FALSE(serveRequest(request("qix://host/!qix_exec", {{"rc", "1"}})));
}

TEST_F(MVLURLProtocolTest, requests_on_other_threads_see_the_whitelist_from_the_first_answer) {
  // Undoes the registration from SetUp, so that the one below happens while the other thread is
  // already asking.
  MVLURLProtocol::reset();
  std::atomic<bool> refused = false;
  std::thread loader([&] {
    // The loading threads ask while the host registers.
    while (!refused) {
      const auto answer = serveRequest(request("https://evil.example/x"));
      refused = answer && answer->status == 401;
    }
  });
  MVLURLProtocol::registerViewController(*controller);
  loader.join();
  EXPECT_TRUE(refused);
}

TEST_F(MVLURLProtocolTest, header_batch_without_the_page_origin_never_runs) {
  // The controller has no page here, so no origin can match it; "null" never does.
  for (const auto* origin : {"null", "https://evil.example"}) {
    // The batch would log "RAN" if it were executed, which makes a wrongly accepted command
    // visible in the captured lines.
    MVLURLProtocol::answerFor(request(
        "qix://host/!qix_exec", {{"rc", "1"},
                                 {"cmds", R"([["INVALID","Console","logLevel",["LOG","RAN"]]])"},
                                 {"origin", origin}}));
  }
  // Commands could be queued rather than run at once, so the loop is drained before the log is
  // searched for "RAN".
  RunLoop::main().runUntilIdle();
  EXPECT_TRUE(hasLine("!mavrel request refused: commands from null are not from the host's page"));
  EXPECT_TRUE(hasLine("commands from https://evil.example are not"));
  EXPECT_FALSE(hasLine("RAN"));
}

// An origin keeps the scheme, the host and a port that is written out, and drops path, query and
// fragment. File and data URLs have no origin of their own and give "null".
TEST(MVLURLProtocolOrigin, origins_of_urls) {
  EXPECT_EQ(MVLURLProtocol::originOf(*Url::parse("https://a.example:8443/p?q#f")),
            "https://a.example:8443");
  EXPECT_EQ(MVLURLProtocol::originOf(*Url::parse("http://a.example/")), "http://a.example");
  EXPECT_EQ(MVLURLProtocol::originOf(*Url::parse("file:///www/index.html")), "null");
  EXPECT_EQ(MVLURLProtocol::originOf(*Url::parse("data:text/html,x")), "null");
}

}  // namespace
}  // namespace mavrel
