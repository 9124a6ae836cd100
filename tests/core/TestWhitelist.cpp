#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "core/MVLWhitelist.h"
#include "tests/support/LogCapture.h"

namespace mavrel {
namespace {

bool allowed(const MVLWhitelist& whitelist, std::string_view url) {
  return whitelist.URLIsAllowed(*Url::parse(url), false);
}

TEST(Whitelist, decides_urls_by_entry) {
  const struct {
    std::vector<std::string> entries;
    std::string url;
    bool allowed;
  } cases[] = {
      {{"*.example.com"}, "http://example.com/", true},
      {{"*.example.com"}, "https://a.b.example.com/x", true},
      {{"*.example.com"}, "http://badexample.com/", false},
      {{"*.example.com"}, "ftp://example.com/", false},
      {{"http://example.com:8080/app/*"}, "http://example.com:8080/app", true},
      {{"http://example.com:8080/app/*"}, "http://example.com:8080/app/deep/page", true},
      {{"http://example.com:8080/app/*"}, "http://example.com/app/page", false},
      {{"http://example.com:8080/app/*"}, "http://example.com:8080/apple", false},
      {{"http://example.com:8080/app/*"}, "http://example.com:8080/App/x", false},
      {{"http://EXAMPLE.com"}, "http://example.COM", true},
      {{"*", "http://never.example"}, "gopher://anything/at/all", true},
      {{"myscheme://host"}, "myscheme://host", true},
      {{"myscheme://host"}, "myscheme://other", false},
      {{"file:///*"}, "file:///etc/hosts", true},
      {{"example.com"}, "file:///etc/hosts", false},
      {{"example.com"}, "https://example.com/a", true},
      {{"*://example.com"}, "https://example.com/a", true},
      {{"*://example.com"}, "wss://example.com/a", true},
      {{"https://10.0.*.*"}, "https://10.0.3.4/", false},
      {{"http://127.0.0.1:38419"}, "http://127.0.0.1:38419/index.html", true},
      {{"http://127.0.0.1:38419/allowed/*"}, "http://127.0.0.1:38419/allowed/data", true},
  };
  for (const auto& c : cases) {
    const MVLWhitelist whitelist(c.entries);
    EXPECT_EQ(allowed(whitelist, c.url), c.allowed) << c.entries.front() << " / " << c.url;
  }
}

// Each URL here would reach something else than its entry names if matched on its raw form.
TEST(Whitelist, entries_match_decoded_paths_ascii_hosts_and_no_script_urls) {
  const struct {
    std::vector<std::string> entries;
    std::string url;
    bool allowed;
  } cases[] = {
      {{"http://a.example/allowed/*"}, "http://a.example/allowed/page.html", true},
      {{"http://a.example/allowed/*"}, "http://a.example/allowed%2F..%2Fsecret.html", false},
      {{"http://a.example/allowed/*"}, "http://a.example/allowed/%2e%2e/secret.html", false},
      {{"http://a.example/allowed/*"}, "http://a.example/allowed//..%2Fsecret.html", false},
      {{"http://a.example/allowed/*"}, "http://a.example/allowed%5C..%5Csecret.html", false},
      {{"http://a.example/allowed/*"}, "http://a.example/allowed/x/..%2F..%2Fsecret", false},
      {{"http://a.example/allowed/*"}, "http://a.example/allowed/x/%2E%2E/y", true},
      {{"http://a.example/allowed/*"}, "http://a.example/./allowed//y", true},
      {{"http://a.example/allowed/*"}, "http://a.example/allowed/%FF", false},
      {{"http://a.example/allowed/*"}, "http://a.example/allowed/%zz", false},
      {{"*://*/*"}, "javascript:alert(1)", false},
      {{"*://*/*"}, "data:text/html,<script>alert(1)</script>", false},
      {{"*://*"}, "javascript://a.example/%0Aalert(1)", false},
      {{"*://*/*"}, "https://a.example/", true},
      {{"data:///*"}, "data:text/plain,hello", true},
      {{"*://*/*", "data:///*"}, "data:text/plain,hello", true},
      {{"bücher.example"}, "https://xn--bcher-kva.example/", true},
      {{"bücher.example"}, "https://bücher.example/", true},
      {{"bücher.example"}, "https://b%C3%BCcher.example/", true},
      {{"xn--bcher-kva.example"}, "https://bücher.example/", true},
      {{"*.bücher.example"}, "https://shop.xn--bcher-kva.example/", true},
      {{"bücher.example"}, "https://bucher.example/", false},
  };
  for (const auto& c : cases) {
    const MVLWhitelist whitelist(c.entries);
    EXPECT_EQ(allowed(whitelist, c.url), c.allowed) << c.entries.front() << " / " << c.url;
  }
}

TEST(Whitelist, normalised_paths) {
  const struct {
    std::string path;
    std::optional<std::string> normalised;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/", "/a"},
      {"/a%2F..%2Fb", "/b"},
      {"/../../a", "/a"},
      {"//a/./b//c", "/a/b/c"},
      {"/a/%2e%2e", "/"},
      {"/%C3%BC", "/ü"},
      {"/%FF", std::nullopt},
      {"/a%2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MVLWhitelistPattern::normalisedPath(c.path), c.normalised) << c.path;
  }
}

// The filter the web view applies to every request lets through no more than the whitelist.
TEST(Whitelist, request_filter_follows_the_entries) {
  const MVLWhitelist whitelist(
      {"http://a.example:8080/allowed/*", "*.bücher.example", "https://b.example/page.html"});
  const auto filter = whitelist.requestFilter();
  ASSERT_TRUE(filter);
  const auto passes = [&filter](std::string_view url) {
    const auto matches = [url](const std::string& expression) {
      return Regex::compile(expression)->matchesAtStart(url);
    };
    return std::any_of(filter->allowed.begin(), filter->allowed.end(), matches) &&
           std::none_of(filter->refused.begin(), filter->refused.end(), matches);
  };
  const struct {
    std::string url;
    bool passes;
  } cases[] = {
      {"http://a.example:8080/allowed/x.js?v=1", true},
      {"http://a.example:8080/allowed", true},
      {"http://a.example:8080/allowedness", false},
      {"http://a.example/allowed/x.js", false},
      {"http://a.example:8080/secret.html", false},
      {"http://a.example:8080/allowed%2F..%2Fsecret.html", false},
      {"http://a.example:8080/allowed/%2e%2e/secret.html", false},
      {"http://a.example:8080@evil.example/allowed/x", false},
      {"https://xn--bcher-kva.example/", true},
      {"http://shop.xn--bcher-kva.example:81/any?q", true},
      {"https://xn--bcher-kva.example.evil.example/", false},
      {"https://b.example/page.html#top", true},
      {"https://b.example/page.htm", false},
      {"https://c.example/", false},
      {"wss://b.example/page.html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passes(c.url), c.passes) << c.url;
    if (c.passes) {
      EXPECT_TRUE(allowed(whitelist, c.url)) << c.url;
    }
  }
  EXPECT_FALSE(MVLWhitelist({"*"}).requestFilter());
}

// The app's own pages load whatever such an entry says (request interception); the entry still
// means what it says for its host, and for every other scheme.
TEST(Whitelist, entry_of_every_scheme_admits_its_host_over_any_and_governs_them_all) {
  const MVLWhitelist whitelist({"*://example.com/api"});
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.com/api", true},        {"http://example.com/api", true},
      {"wss://example.com/api", true},          {"myscheme://example.com/api", true},
      {"https://example.com/api/users", false}, {"https://example.com/", false},
      {"https://other.example/api", false},     {"mvlfile://localhost/persistent/a.txt", false},
      {"mailto:someone@example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(whitelist, c.url), c.allowed) << c.url;
  }
  EXPECT_TRUE(whitelist.schemeIsAllowed("mailto"));
  EXPECT_TRUE(whitelist.schemeIsAllowed("mvlapp"));
}

TEST(Whitelist, entries_that_name_every_scheme) {
  const struct {
    std::string_view entry;
    bool everyScheme;
  } cases[] = {
      {"*://example.com/api", true},    {"*://*", true},
      {"*://*.example.com:8080", true}, {"*", false},
      {"*.example.com", false},         {"https://example.com", false},
      {"example.com/*", false},         {"file:///*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MVLWhitelist::namesEveryScheme(c.entry), c.everyScheme) << c.entry;
  }
}

TEST(Whitelist, governs_custom_schemes_only_when_named) {
  const MVLWhitelist whitelist({"myscheme://host", "https://a.example"});
  EXPECT_TRUE(whitelist.schemeIsAllowed("myscheme"));
  EXPECT_TRUE(whitelist.schemeIsAllowed("https"));
  EXPECT_FALSE(whitelist.schemeIsAllowed("other"));
  EXPECT_FALSE(whitelist.schemeIsAllowed("HTTP"));
  EXPECT_TRUE(MVLWhitelist({"*"}).schemeIsAllowed("other"));
}

TEST(Whitelist, rejection_is_logged_with_the_url) {
  testing::LogCapture log;
  const MVLWhitelist whitelist({"https://good.example"});
  EXPECT_FALSE(whitelist.URLIsAllowed(*Url::parse("https://evil.example/x?y")));
  EXPECT_TRUE(log.contains("ERROR whitelist rejection: url='https://evil.example/x?y'"));
  log.clear();
  EXPECT_FALSE(whitelist.URLIsAllowed(*Url::parse("https://evil.example/"), false));
  EXPECT_TRUE(log.lines().empty());
}

TEST(Whitelist, star_entry_logs_and_ends_the_list) {
  testing::LogCapture log;
  const MVLWhitelist whitelist({"*"});
  EXPECT_TRUE(log.contains("Unlimited access to network resources"));
  EXPECT_TRUE(allowed(whitelist, "https://anything.example"));
}

TEST(Whitelist, ipv4_addresses) {
  EXPECT_TRUE(MVLWhitelist::isIPv4Address("10.0.0.1"));
  EXPECT_TRUE(MVLWhitelist::isIPv4Address("10.*.0.255"));
  EXPECT_FALSE(MVLWhitelist::isIPv4Address("10.0.0"));
  EXPECT_FALSE(MVLWhitelist::isIPv4Address("10.0.0.256"));
  EXPECT_FALSE(MVLWhitelist::isIPv4Address("10.0.0.1.2"));
  EXPECT_FALSE(MVLWhitelist::isIPv4Address("a.b.c.d"));
}

TEST(Whitelist, regex_source_of_patterns) {
  EXPECT_EQ(MVLWhitelistPattern::regexFromPattern("/a.b/*", true), "\\/a\\.b(\\/.*)?$");
  EXPECT_EQ(MVLWhitelistPattern::regexFromPattern("a*b", true), "a.*b$");
  EXPECT_EQ(MVLWhitelistPattern::regexFromPattern("a*b", false), "a\\*b$");
}

}  // namespace
}  // namespace mavrel
