// `mavrel dev`'s options and which development servers it accepts.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "app/commands/DevCommand.h"
#include "core/MVLWhitelist.h"

namespace mavrel {
namespace {

// Pins down what `mavrel dev` takes as a server and as options, and what its whitelist lets
// through. developmentServerURL answers a Url or a string for a refusal, parseDevArguments
// DevOptions or a UsageError. The last test builds a whitelist from two entries, the server's
// origin and the same origin under the WebSocket scheme, and probes it with addresses inside and
// just outside them.
TEST(DevCommand, only_http_on_this_machine_is_a_development_server) {
  for (const std::string accepted : {"http://127.0.0.1:5173/", "https://localhost:8443/app/",
                                     "http://LOCALHOST:3000/", "http://127.255.0.9/"}) {
    EXPECT_TRUE(std::holds_alternative<Url>(developmentServerURL(accepted))) << accepted;
  }
  for (const std::string refused :
       {"http://127.0.0.1.example.org/", "http://localhost.example.org/", "http://128.0.0.1/",
        "http://10.0.0.1:5173/", "http://0.0.0.0:5173/", "http://[::2]/", "http://[::1]:5173/",
        "http://127.0.0/", "http://1270.0.0.1/", "ws://127.0.0.1:5173/", "file:///tmp/index.html",
        "mvlapp://org.example.app/index.html", "127.0.0.1:5173", ""}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(developmentServerURL(refused))) << refused;
  }
}

TEST(DevCommand, dev_runs_without_time_limit_with_the_inspector_until_told_otherwise) {
  const auto plain = parseDevArguments({"app", "--headless"});
  ASSERT_TRUE(std::holds_alternative<DevOptions>(plain));
  const auto& options = std::get<DevOptions>(plain);
  // Zero stands for no time limit, as runTimeLimit reads it.
  EXPECT_EQ(options.run.timeout.count(), 0);
  EXPECT_TRUE(options.run.inspector);
  EXPECT_TRUE(options.run.headless);
  EXPECT_FALSE(options.devURL);

  const auto timed =
      parseDevArguments({"app", "--timeout", "7", "--dev-url", "http://localhost:5/"});
  ASSERT_TRUE(std::holds_alternative<DevOptions>(timed));
  EXPECT_EQ(std::get<DevOptions>(timed).run.timeout.count(), 7);
  EXPECT_EQ(std::get<DevOptions>(timed).devURL->port(), 5);

  // The first list lacks the application folder. The jsc engine and --screenshot are valid for
  // `mavrel run` but not here.
  const std::vector<std::vector<std::string>> refused = {
      {"--headless"},
      {"app", "--dev-url"},
      {"app", "--dev-url", "http://example.org/"},
      {"app", "--engine", "jsc"},
      {"app", "--screenshot", "x.png"},
      {"app", "--open-url", "x:y"},
  };
  for (const auto& arguments : refused) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(parseDevArguments(arguments)))
        << arguments.back();
  }
}

TEST(DevCommand, the_servers_origin_and_its_socket_join_the_whitelist_and_nothing_else) {
  for (const std::string server : {"http://127.0.0.1:5173", "http://localhost:5173"}) {
    MVLWhitelist whitelist({});
    whitelist.addWhiteListEntry(server + "/*");
    whitelist.addWhiteListEntry("ws" + server.substr(4) + "/*");
    EXPECT_TRUE(whitelist.URLIsAllowed(*Url::parse(server + "/src/main.ts"), false)) << server;
    EXPECT_TRUE(whitelist.URLIsAllowed(*Url::parse("ws" + server.substr(4) + "/"), false))
        << server;
    // Swaps the last digit of the port, 5173 to 5174: another port on the same host is another
    // origin and stays shut out.
    EXPECT_FALSE(
        whitelist.URLIsAllowed(*Url::parse(server.substr(0, server.size() - 1) + "4/"), false))
        << server;
    EXPECT_FALSE(whitelist.URLIsAllowed(*Url::parse("http://example.org/"), false)) << server;
  }
}

}  // namespace
}  // namespace mavrel
