#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/MVLPlugin.h"
#include "plugins/inappbrowser/MVLInAppBrowserViewController.h"

namespace mavrel {

/// Opens URLs for the page: in the host's web view ("_self", for the app's own pages and the web
/// pages the whitelist admits), in another application ("_system") or in the in-app browser, a
/// screen with a web view of its own whose page loads are reported to the open command's callback
/// and into whose page the host page may inject script and style.
///
/// The browser's page is a page of the open web: its web view has no bridge and no host schemes,
/// and it answers injected script only through "qix-iab" URLs naming the callback of an injection
/// still waiting for its answer; any other callback it names, valid-looking or not, gets nothing.
class MVLInAppBrowser final : public MVLPlugin {
 public:
  /// The host of the platform's application store: its URLs always go to the system.
  static constexpr std::string_view kApplicationStoreHost = "flathub.org";

  explicit MVLInAppBrowser(WebView* webView);
  ~MVLInAppBrowser() override;
  std::string_view className() const override { return "MVLInAppBrowser"; }

  void pluginInitialize() override;
  void onReset() override;

  /// Arguments: URL, target ("_self"), option string.
  void open(const MVLInvokedUrlCommand& command);
  void close(const MVLInvokedUrlCommand& command);
  void show(const MVLInvokedUrlCommand& command);
  void injectScriptCode(const MVLInvokedUrlCommand& command);
  void injectScriptFile(const MVLInvokedUrlCommand& command);
  void injectStyleCode(const MVLInvokedUrlCommand& command);
  void injectStyleFile(const MVLInvokedUrlCommand& command);

  // The browser screen's events.
  bool shouldStartLoad(WebView& webView, const URLRequest& request, NavigationType type);
  void didStartLoad(WebView& webView);
  void didFinishLoad(WebView& webView);
  void didFailLoad(WebView& webView, const WebError& error);
  void browserExit();

  bool isSystemUrl(const Url& url) const;
  /// Why "_self" does not load the URL into the app's view, whose pages reach the bridge: only
  /// the app's own pages and the web pages the whitelist admits go there. None when it does.
  std::optional<std::string_view> refusalOfAppView(const Url& url) const;
  /// A page of the app's own: of the origin of the page shown, or a page of the package.
  bool isAppPage(const Url& url) const;
  Url browserURL(const Url& url) const;
  static bool isValidCallbackId(std::string_view text);
  MVLInAppBrowserViewController* inAppBrowserViewController() const {
    return _inAppBrowserViewController.get();
  }

 private:
  void openInMavrelWebView(const Url& url);
  void openInSystem(const Url& url);
  void openInInAppBrowser(const Url& url, std::string_view options, std::string callbackId);
  /// Presents the browser an open asked for, unless it waits for cookies to go, and answers that
  /// open; the plugin's actions settle it first, so they find the browser the page opened.
  void presentPendingOpen();
  [[nodiscard]] bool presentBrowser(const Url& url, const MVLInAppBrowserOptions& options);
  void showBrowser();
  void inject(const MVLInvokedUrlCommand& command, std::string_view withCallback,
              std::optional<std::string_view> withoutCallback);
  void injectDeferredObject(std::string_view source, std::optional<std::string> wrapper);
  void sendEvent(MVLCommandStatus status, Json message, bool keep);
  void answerBridge(const Url& url);

  bool _injectedIframeBridge = false;
  int _previousStatusBarStyle = -1;
  std::unique_ptr<MVLInAppBrowserViewController> _inAppBrowserViewController;
  std::optional<std::string> _callbackId;
  /// An open whose browser is still to be presented.
  struct PendingOpen {
    Url url;
    MVLInAppBrowserOptions options;
    std::string callbackId;
    bool waitsForCookies = false;
    std::uint64_t serial = 0;
  };
  std::optional<PendingOpen> _pendingOpen;
  std::uint64_t _lastOpenSerial = 0;
  /// Callbacks of injections that wait for the browser page's answer.
  std::set<std::string, std::less<>> _bridgeCallbackIds;
  std::shared_ptr<MVLInAppBrowser*> _alive;
};

}  // namespace mavrel
