/*
 * Replaces a real web view with one that loads and runs nothing. Calls from the code under test
 * are either recorded in public fields or ignored, and the test reads those fields or fills them
 * in beforehand to steer the replies.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ports/WebView.h"

namespace mavrel::testing {

/// A web view whose page is a script of answers: for code that needs a web view but no page.
class FakeWebView final : public WebView {
 public:
  // Looks the script up by its exact text, so a difference in whitespace misses; a miss completes
  // with an empty string. The completion runs before this call returns, and the script is recorded
  // even when there is no completion.
  void evaluate(std::string_view script, Completion completion) override {
    evaluated.emplace_back(script);
    if (completion) {
      const auto found = answers.find(std::string(script));
      completion(found == answers.end() ? std::string() : found->second);
    }
  }
  // Leaves `href` alone and calls no delegate method: a test that needs a current URL or load
  // events must set or send them itself.
  void loadRequest(const URLRequest& request) override { current = request; }
  void loadHTMLString(std::string_view, const std::optional<Url>&) override {}
  std::optional<URLRequest> request() const override { return current; }
  std::string currentURL() const override { return href; }
  void setDelegate(WebViewDelegate* d) override { delegate = d; }
  bool canGoBack() const override { return false; }
  bool canGoForward() const override { return false; }
  void goBack() override {}
  void goForward() override {}
  void setSetting(std::string_view name, const WebViewSetting& value) override {
    settings.insert_or_assign(std::string(name), value);
  }
  void setScrollBounces(bool) override {}
  void setNormalDecelerationRate() override {}
  void setBackgroundColor(std::uint32_t) override {}
  std::string defaultUserAgent() override {
    ++userAgentQueries;
    return defaultAgent;
  }
  void setUserAgent(std::string_view agent) override { userAgent = agent; }
  bool canHandleRequest(const URLRequest& r) const override {
    return r.url.scheme() == "file" || r.url.scheme() == "https";
  }
  void setScriptMessageHandler(std::function<void(std::string)>) override {}
  void setCloseHandler(std::function<void()>) override {}

  std::map<std::string, std::string> answers;
  std::vector<std::string> evaluated;
  std::optional<URLRequest> current;
  std::string href;
  WebViewDelegate* delegate = nullptr;
  std::map<std::string, WebViewSetting> settings;
  std::string defaultAgent = "FakeAgent/1.0";
  std::string userAgent;
  int userAgentQueries = 0;
};

// Both addresses must parse, since the results are dereferenced unchecked. With no `mainDocument`
// the request is its own main document.
inline URLRequest requestFor(std::string_view url, std::string_view mainDocument = {},
                             std::uint64_t serial = 0) {
  const auto parsed = *Url::parse(url);
  return URLRequest{parsed, mainDocument.empty() ? parsed : *Url::parse(mainDocument), 0, 60,
                    serial};
}

}  // namespace mavrel::testing
