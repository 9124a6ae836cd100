#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Platform.h"
#include "platform/UserDefaults.h"

namespace mavrel {

/// The in-process backend: headless web views, user defaults in a key file among the
/// application's folders, and answers that tests can script.
class HeadlessPlatform final : public Platform {
 public:
  explicit HeadlessPlatform(AppDirectories directories);

  std::unique_ptr<WebView> createWebView() override;
  /// A headless web view whose requests never reach the host's request registry.
  std::unique_ptr<WebView> createBrowserWebView() override;
  UserDefaults& userDefaults() override { return _userDefaults; }
  const AppDirectories& directories() const override { return _directories; }

  bool openExternally(const Url& url) override;

  std::string deviceModel() const override;
  std::string systemVersion() const override;
  std::string localeIdentifier() const override;

  /// Answers `openExternally`; by default it logs the URL and answers false.
  std::function<bool(const Url&)> onOpenExternally;

 private:
  AppDirectories _directories;
  KeyFileUserDefaults _userDefaults;
};

}  // namespace mavrel
