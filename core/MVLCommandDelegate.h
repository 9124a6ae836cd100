#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Url.h"
#include "core/MVLPluginResult.h"
#include "core/Settings.h"
#include "host/AppDirectories.h"
#include "ports/WebView.h"

namespace mavrel {

class MVLFileSystems;
class MVLPlugin;
class MVLScreenOrientationDelegate;
class Screens;
class ScreenAnswers;

/// The only way by which plugins reach their host.
class MVLCommandDelegate {
 public:
  virtual ~MVLCommandDelegate() = default;

  /// The full path of a file under the web content folder, or none.
  virtual std::optional<std::filesystem::path> pathForResource(std::string_view path) const = 0;
  /// The live plugin of a service name, created on first use; null when there is none.
  virtual MVLPlugin* getCommandInstance(std::string_view serviceName) = 0;
  /// Delivers a result to the page's callbacks of `callbackId`; callable from any thread.
  virtual void sendPluginResult(const MVLPluginResult& result, std::string_view callbackId) = 0;
  /// Evaluates script in the page on a safe turn of the main loop, then fetches queued commands.
  virtual void evalJs(std::string_view js) = 0;
  virtual void evalJsScheduledOnRunLoop(std::string_view js, bool scheduled) = 0;
  /// Runs work on the shared background pool and returns at once.
  virtual void runInBackground(std::function<void()> work) = 0;
  /// Runs work on the main thread on a later turn, in the order it was posted; callable from any
  /// thread.
  virtual void runOnMainThread(std::function<void()> work) = 0;
  virtual std::string userAgent() const = 0;
  virtual bool URLIsWhitelisted(const Url& url) const = 0;
  virtual const Settings& settings() const = 0;
  /// The application package's folder; none once the host has gone.
  virtual std::optional<std::filesystem::path> packageRoot() const { return std::nullopt; }
  /// The value of an Info.plist key; null when absent or once the host has gone.
  virtual Json infoDictionaryValue(std::string_view /*key*/) const { return nullptr; }
  /// A transform plugins apply to the URLs they load; empty when the delegate offers none.
  virtual std::function<Url(const Url&)> urlTransformer() const { return {}; }

  /// The application's own folders.
  virtual const AppDirectories& directories() const = 0;
  /// What the host draws itself: dialogs, the splash screen, the status bar, capture screens.
  virtual Screens& screens() = 0;
  /// The user's scripted answers to the host's screens and prompts.
  virtual ScreenAnswers& screenAnswers() = 0;
  /// Hands a URL to another application; false when nothing can open it.
  virtual bool openExternally(const Url& url) = 0;
  /// The page's file systems, served by the file plugin; null when the app has none.
  virtual const MVLFileSystems* fileSystems() = 0;

  /// Whether a URL is one of the app's own pages by its package: a URL of the package's origin,
  /// or, where pages load from their files, a file of the package's web folder. False once the
  /// host has gone.
  virtual bool isPackagePage(const Url& /*url*/) const { return false; }
  /// The file URL (query and fragment kept) of the file of the web folder that a URL of the
  /// package's origin names, for views that must not share that origin; none for other URLs.
  virtual std::optional<Url> packageFileURL(const Url& /*url*/) const { return std::nullopt; }
  /// A web view for pages of the open web (the in-app browser), without the bridge or the host's
  /// schemes; none when the backend offers none.
  virtual std::unique_ptr<WebView> createBrowserWebView() { return nullptr; }
  /// Deletes the shared cookie store's cookies (or only its session cookies); `done` runs once
  /// the deletions are under way.
  virtual void deleteCookies(bool sessionOnly, std::function<void()> done) {
    (void)sessionOnly;
    done();
  }
  /// Lets the host's view turn with the device, or holds it still while a screen covers it;
  /// `std::nullopt` goes back to the host's default.
  virtual void setEnabledAutorotation(std::optional<bool> /*enabled*/) {}
  /// Where other screens (the in-app browser) leave their rotation decisions; null when the
  /// host decides none.
  virtual MVLScreenOrientationDelegate* orientationDelegate() { return nullptr; }
};

}  // namespace mavrel
