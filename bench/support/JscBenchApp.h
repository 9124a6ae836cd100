#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <glib.h>

#include "backends/jsc/JscPlatform.h"
#include "base/RunLoop.h"
#include "core/MVLViewController.h"

namespace mavrel::bench {

/// An application in a temporary folder, run by a host controller in the jsc engine. The
/// page marks itself ready by setting `window.ready`; page runs end with `window.close()`.
/// Plugin classes must be registered before it is made.
class JscBenchApp {
 public:
  /// `libraries` are files of js/ copied beside the page.
  JscBenchApp(std::string_view configXml, std::string_view page,
              std::initializer_list<std::string_view> libraries) {
    g_autofree char* made = g_dir_make_tmp("mavrel-bench-XXXXXX", nullptr);
    _root = made;
    const auto www = _root / "app" / "www";
    std::filesystem::create_directories(www);
    std::ofstream(_root / "app" / "config.xml") << configXml;
    std::ofstream(www / "index.html") << page;
    for (const auto library : libraries) {
      std::ifstream in(std::filesystem::path(MAVREL_SOURCE_DIR) / "js" / library);
      std::ofstream(www / library) << in.rdbuf();
    }
    installPlatform(std::make_unique<JscPlatform>(AppDirectories::under(_root / "home")));
    _host = std::make_unique<MVLViewController>(Package(_root / "app"));
    _host->viewDidLoad();
    RunLoop::main().runUntil([this] { return eval("String(window.ready === true)") == "true"; },
                             std::chrono::seconds(10));
  }
  ~JscBenchApp() {
    _host.reset();
    installPlatform(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(_root, ignored);
  }
  JscBenchApp(const JscBenchApp&) = delete;
  JscBenchApp& operator=(const JscBenchApp&) = delete;

  const std::filesystem::path& root() const { return _root; }
  MVLViewController& host() { return *_host; }

  std::string eval(std::string_view script) {
    std::string answer;
    _host->webView()->evaluate(script, [&answer](std::string text) { answer = std::move(text); });
    return answer;
  }

  /// Starts a page run with `script` and answers how long it took the page to close its window.
  std::chrono::steady_clock::duration runUntilClosed(std::string_view script) {
    bool done = false;
    _host->onCloseRequested = [&done] { done = true; };
    const auto start = std::chrono::steady_clock::now();
    eval(script);
    RunLoop::main().runUntil([&done] { return done; }, std::chrono::seconds(120));
    return std::chrono::steady_clock::now() - start;
  }

 private:
  std::filesystem::path _root;
  std::unique_ptr<MVLViewController> _host;
};

}  // namespace mavrel::bench
