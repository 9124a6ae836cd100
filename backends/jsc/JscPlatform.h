#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/Platform.h"
#include "host/UserDefaults.h"

namespace mavrel {

/// The in-process backend: jsc web views, user defaults in a key file among the
/// application's folders, and answers that tests can script.
class JscPlatform final : public Platform {
 public:
  explicit JscPlatform(AppDirectories directories);

  std::unique_ptr<WebView> createWebView() override;
  /// A jsc web view whose requests never reach the host's request registry.
  std::unique_ptr<WebView> createBrowserWebView() override;
  UserDefaults& userDefaults() override { return _userDefaults; }
  const AppDirectories& directories() const override { return _directories; }

  std::string deviceModel() const override;
  std::string systemVersion() const override;
  std::string localeIdentifier() const override;

  /// The desktop's other applications, played by a test; without it the backend has none and
  /// `openExternally` only reports the hand-over.
  std::function<bool(const Url&)> onOpenExternally;

 protected:
  bool hasDesktopApplications() const override { return static_cast<bool>(onOpenExternally); }
  bool openWithDesktopApplication(const Url& url) override { return onOpenExternally(url); }

 private:
  AppDirectories _directories;
  KeyFileUserDefaults _userDefaults;
};

}  // namespace mavrel
