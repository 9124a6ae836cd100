#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/NotificationCenter.h"
#include "core/MVLConfigParser.h"
#include "core/MVLScreenOrientationDelegate.h"
#include "core/MVLUserAgentUtil.h"
#include "core/MVLWhitelist.h"
#include "core/Settings.h"
#include "host/Package.h"
#include "ports/WebView.h"

namespace mavrel {

class MVLCommandDelegateImpl;
class MVLCommandQueue;
class MVLPlugin;
class MVLWebViewDelegate;

/// The host controller: owns the web view, the settings of config.xml, the plugins, the whitelist,
/// the command queue and the command delegate; decides on navigations and relays page and
/// application events.
class MVLViewController : public WebViewDelegate, public MVLScreenOrientationDelegate {
 public:
  /// Runs the common initialisation: reads config.xml (a `FatalError` when it is missing or
  /// malformed) and Info.plist of the package.
  explicit MVLViewController(Package package);
  ~MVLViewController() override;
  MVLViewController(const MVLViewController&) = delete;
  MVLViewController& operator=(const MVLViewController&) = delete;

  /// Creates the web view, applies the preferences, starts the start-up plugins and loads the
  /// start page.
  void viewDidLoad();

  WebView* webView() const { return _webView.get(); }
  const Package& package() const { return _package; }
  const std::shared_ptr<MVLCommandQueue>& commandQueue() const { return _commandQueue; }
  const std::shared_ptr<MVLCommandDelegateImpl>& commandDelegate() const {
    return _commandDelegate;
  }
  const MVLWhitelist* whitelist() const { return _whitelist.get(); }
  const std::string& wwwFolderName() const { return _wwwFolderName; }
  const std::string& startPage() const { return _startPage; }
  /// Replaces config.xml's start page; takes effect when the view loads.
  void setStartPage(std::string page) { _startPage = std::move(page); }
  /// Loads the pages from a development server on this machine instead of www/: its URL is the
  /// start page and its origin (pages and sockets) joins the whitelist. Call before the view loads.
  void setDevelopmentServer(const Url& url);

  /// What a second read of config.xml did.
  enum class ConfigurationReload {
    /// config.xml did not parse: the last good configuration stays.
    Kept,
    Applied,
    /// Applied, but preferences that only a new run can apply changed (`restartNeeded` names them).
    AppliedButRestartNeeded,
  };
  /// Reads config.xml again and starts the host side anew on the same web view: plugins, the
  /// whitelist and its request filter, preferences and the user agent; the page is then reloaded.
  ConfigurationReload reloadConfiguration(std::vector<std::string>* restartNeeded = nullptr);
  /// Loads the start page again in the same web view.
  void reloadStartPage();
  const std::vector<std::string>& startupPluginNames() const { return _startupPluginNames; }
  const std::vector<int>& supportedOrientations() const { return _supportedOrientations; }
  bool loadFromString() const { return _loadFromString; }
  /// Identifies this controller among those of the process, also in its user agent: a count, so
  /// that servers never learn an address of the process.
  std::int64_t identity() const { return _identity; }

  const Settings& settings() const { return _settings; }
  std::optional<std::string> settingForKey(std::string_view name) const;
  void setSetting(std::string_view value, std::string_view name);

  MVLPlugin* getCommandInstance(std::string_view serviceName);
  void registerPluginWithClassName(std::unique_ptr<MVLPlugin> plugin, const std::string& className);
  void registerPluginWithPluginName(std::unique_ptr<MVLPlugin> plugin, std::string_view pluginName);
  /// Live plugins by class name.
  const std::map<std::string, std::unique_ptr<MVLPlugin>, std::less<>>& pluginObjects() const {
    return _pluginObjects;
  }

  /// The composed user agent, cached after the first composition.
  std::string userAgent();
  void setBaseUserAgent(std::string userAgent) { _baseUserAgent = std::move(userAgent); }

  void javascriptAlert(std::string_view text);
  std::optional<std::string> appURLScheme() const;
  bool URLisAllowed(const Url& url) const;
  std::optional<Url> appUrl();
  std::optional<Url> errorUrl() const;

  // Callbacks of the load tracker.
  bool shouldStartLoad(WebView& webView, const URLRequest& request,
                       NavigationType navigationType) override;
  void didStartLoad(WebView& webView) override;
  void didFinishLoad(WebView& webView) override;
  void didFailLoad(WebView& webView, const WebError& error) override;

  // Application events.
  void onAppWillResignActive();
  void onAppDidEnterBackground();
  void onAppWillEnterForeground();
  void onAppDidBecomeActive();
  void onAppWillTerminate();
  void onPageDidLoad();
  /// Answers whether the platform's own memory handling may run now.
  bool didReceiveMemoryWarning();

  void processOpenUrl(const Url& url, bool pageLoaded = false);

  // Rotation.
  void supportedInterfaceOrientations(std::function<void(unsigned mask)> completion) override;
  void shouldAutorotateToInterfaceOrientation(int orientation,
                                              std::function<void(bool)> completion) override;
  /// The switch the splash screen sets while it shows; the host's own answer until it is set.
  bool shouldAutorotate() override {
    return _enabledAutorotation.value_or(shouldAutorotateDefaultValue());
  }
  bool shouldAutorotateDefaultValue() const { return true; }
  void setEnabledAutorotation(bool enabled) { _enabledAutorotation = enabled; }
  static int mapIosOrientationToJsOrientation(int orientation);
  bool supportsOrientation(int orientation) const;

  /// Called when the page asks to close its window.
  std::function<void()> onCloseRequested;

 private:
  void loadSettings();
  void adoptConfiguration(std::unique_ptr<MVLConfigParser> parser);
  void admitDevelopmentServer();
  void disposePlugins();
  void observeApplication();
  void applyPreferences();
  void applyRequestFilter();
  // Expressions over the URLs of the documents that are the app's own (its origins).
  std::vector<std::string> ownDocumentExpressions() const;
  void startStartupPlugins();
  void loadStartPage(MVLUserAgentUtil::LockToken token);
  void loadErrorPage(const std::string& message);
  void onScriptMessage(std::string message);
  std::optional<Url> resolvePackageURL(std::string_view page) const;

  Package _package;
  const std::int64_t _identity;
  std::shared_ptr<MVLCommandQueue> _commandQueue;
  // Shared: plugins hold weak links to it from background work that may outlive the host.
  std::shared_ptr<MVLCommandDelegateImpl> _commandDelegate;
  std::optional<std::string> _userAgent;
  MVLUserAgentUtil::LockToken _userAgentLockToken = 0;
  std::unique_ptr<MVLWebViewDelegate> _webViewDelegate;
  std::unique_ptr<WebView> _webView;
  bool _loadFromString = false;
  std::vector<int> _supportedOrientations;
  std::map<std::string, std::unique_ptr<MVLPlugin>, std::less<>> _pluginObjects;
  std::map<std::string, std::string, std::less<>> _pluginsMap;
  std::unique_ptr<MVLWhitelist> _whitelist;
  std::vector<std::string> _startupPluginNames;
  std::unique_ptr<MVLConfigParser> _configParser;
  Settings _settings;
  std::string _wwwFolderName = "www";
  std::string _startPage = "index.html";
  std::optional<Url> _openURL;
  std::optional<Url> _developmentServer;
  std::optional<bool> _enabledAutorotation;
  std::optional<std::string> _baseUserAgent;
  std::vector<Observation> _observations;
  // Lets callbacks that may run after destruction (the user-agent lock) see that it happened.
  std::shared_ptr<MVLViewController*> _lifetime;
};

}  // namespace mavrel
