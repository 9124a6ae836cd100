/*
 * Gives tests a platform rooted in a folder they choose: directories and the preferences file
 * derive from that root, while version and locale are public fields read afresh on each call.
 */
#pragma once

#include <memory>

#include "host/Platform.h"
#include "tests/support/FakeWebView.h"

namespace mavrel::testing {

/// A platform whose web views are `FakeWebView`s and whose facts the test sets.
class FakePlatform final : public Platform {
 public:
  explicit FakePlatform(const std::filesystem::path& root)
      : _directories(AppDirectories::under(root)),
        _defaults(_directories.preferences / "defaults.ini") {}

  std::unique_ptr<WebView> createWebView() override {
    ++webViewsCreated;
    auto view = std::make_unique<FakeWebView>();
    // Copied at creation, so changing the platform's agent later does not reach views already
    // made.
    view->defaultAgent = defaultAgent;
    return view;
  }
  UserDefaults& userDefaults() override { return _defaults; }
  const AppDirectories& directories() const override { return _directories; }
  std::string deviceModel() const override { return "x86_64"; }
  std::string systemVersion() const override { return version; }
  std::string localeIdentifier() const override { return locale; }

  std::string version = "6.1";
  std::string locale = "en_US";
  std::string defaultAgent = "FakeAgent/1.0";
  int webViewsCreated = 0;

 private:
  // Must stay declared before `_defaults`, whose initializer reads the preferences path from it.
  AppDirectories _directories;
  KeyFileUserDefaults _defaults;
};

}  // namespace mavrel::testing
