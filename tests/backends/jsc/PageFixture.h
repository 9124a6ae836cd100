/*
 * Supports tests that load real pages into a JscWebView. PageTest writes a page to a temporary
 * folder, loads it by its file URL and runs the main loop until the delegate has counted a finish
 * or a failure. Tests then look at what RecordingDelegate noted or question the page with eval().
 * LogCapture is independent of both and records log lines for as long as it exists.
 */
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "backends/jsc/JscWebView.h"
#include "base/Log.h"
#include "base/RunLoop.h"

namespace mavrel::testing {

/// Every callback of a web view, one line each, and an answer for navigation decisions.
class RecordingDelegate final : public WebViewDelegate {
 public:
  // The request is noted before the decision, so refused loads appear in the records too. With no
  // decide function set, every load is allowed.
  bool shouldStartLoad(WebView&, const URLRequest& request, NavigationType type) override {
    requests.push_back(request);
    events.push_back(fmt::format("ask {} main={} type={} mainFrame={}",
                                 request.url.absoluteString(),
                                 request.mainDocumentURL.absoluteString(), static_cast<int>(type),
                                 request.initiatedByMainFrame));
    return decide ? decide(request) : true;
  }
  void didStartLoad(WebView&) override {
    ++starts;
    events.emplace_back("start");
  }
  void didFinishLoad(WebView&) override {
    ++finishes;
    events.emplace_back("finish");
  }
  void didFailLoad(WebView&, const WebError& error) override {
    failures.push_back(error);
    events.push_back(fmt::format("fail {}", error.code));
  }

  std::function<bool(const URLRequest&)> decide;
  std::vector<std::string> events;
  std::vector<URLRequest> requests;
  std::vector<WebError> failures;
  int starts = 0;
  int finishes = 0;
};

/// Collects the diagnostic lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The former sink is put back at the end, so captures can be nested if the inner one ends
    // first. The new sink points at this object, which must stay where it is.
    _previous = setLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { setLogSink(std::move(_previous)); }

  bool contains(std::string_view text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::vector<std::string> lines;

 private:
  LogSink _previous;
};

/// A web view with a recording delegate and a folder for its pages.
class PageTest : public ::testing::Test {
 protected:
  PageTest() {
    // GLib creates the folder with a unique name in place of the X's. The returned string is freed
    // at the end of the constructor, after root has copied it.
    g_autofree char* dir = g_dir_make_tmp("mavrel-jsc-XXXXXX", nullptr);
    root = dir;
    view.setDelegate(&delegate);
  }
  ~PageTest() override {
    view.setDelegate(nullptr);
    std::filesystem::remove_all(root);
  }

  Url write(const std::string& name, const std::string& text) {
    const auto path = root / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return Url::fileURL(path.string());
  }

  Url url(const std::string& name, const std::string& suffix = {}) {
    // The suffix is added after the path has become URL text, so a "?" or "#" in it starts a query
    // or fragment instead of being escaped as part of the file name.
    return *Url::parse(Url::fileURL((root / name).string()).absoluteString() + suffix);
  }

  static URLRequest requestFor(const Url& url) {
    URLRequest request;
    request.url = url;
    request.mainDocumentURL = url;
    return request;
  }

  /// Loads a page and drives the loop until its top-level load (and the frames it waits for)
  /// has finished or failed.
  bool load(const Url& url) {
    // The counters keep growing over several loads, so the wait compares them with their values
    // from before this one. A failed load ends the wait as well, so true does not mean that the
    // page loaded.
    const int finishes = delegate.finishes;
    const auto failures = delegate.failures.size();
    view.loadRequest(requestFor(url));
    return runUntil(
        [&] { return delegate.finishes > finishes || delegate.failures.size() > failures; });
  }

  bool loadPage(const std::string& html) { return load(write("index.html", html)); }

  static bool runUntil(const std::function<bool()>& done) {
    return RunLoop::main().runUntil(done, std::chrono::seconds(5));
  }

  std::string eval(std::string_view script) {
    // The callback writes to a local variable, so this depends on evaluate() calling it before
    // returning. If it did not, the caller would get this placeholder instead of a script result.
    std::string answer = "<no completion>";
    view.evaluate(script, [&](std::string text) { answer = std::move(text); });
    return answer;
  }

  /// Waits until the page's script sets `window.done`.
  bool runUntilPageDone() {
    // Until the script sets the flag, the comparison gives "false" instead of an error, so it can
    // be asked repeatedly.
    return runUntil([&] { return eval("window.done === true") == "true"; });
  }

  std::filesystem::path root;
  RecordingDelegate delegate;
  // Declared after the delegate and therefore destroyed before it, so the delegate outlives the
  // view that points to it.
  JscWebView view;
};

}  // namespace mavrel::testing
