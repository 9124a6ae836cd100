#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/NotificationCenter.h"
#include "core/MVLCommandDelegate.h"
#include "core/MVLInvokedUrlCommand.h"
#include "ports/WebView.h"

namespace mavrel {

class MVLFileSystems;
class MVLViewController;

/// The base of every plugin: links to the host, the lifecycle hooks and the page actions it
/// serves. The host owns its plugins; the links back are cleared by `dispose`.
class MVLPlugin {
 public:
  using Action = std::function<void(const MVLInvokedUrlCommand&)>;

  /// Observes termination, memory warnings, opened URLs and resets of this plugin's web view.
  explicit MVLPlugin(WebView* webView);
  virtual ~MVLPlugin();
  MVLPlugin(const MVLPlugin&) = delete;
  MVLPlugin& operator=(const MVLPlugin&) = delete;

  /// The name the plugin is registered under.
  virtual std::string_view className() const = 0;

  /// The plugin's own set-up; the first point where the command delegate and settings are usable.
  virtual void pluginInitialize() {}
  /// A new top-level page starts loading in this plugin's web view.
  virtual void onReset() {}
  virtual void onAppTerminate() {}
  virtual void onMemoryWarning() {}
  /// A URL was opened by another application or handed over by the navigation policy.
  virtual void handleOpenURL(const Notification& notification);
  /// The host goes: the links are cleared.
  virtual void dispose();
  /// Asked about navigations the host would otherwise decide; true takes the request.
  virtual bool shouldOverrideLoadWithRequest(const URLRequest&, NavigationType) { return false; }
  /// The page's file systems, where this plugin serves them to the others.
  virtual const MVLFileSystems* servedFileSystems() const { return nullptr; }

  /// The action served under a name, or null.
  const Action* actionNamed(std::string_view name) const;

  WebView* webView() const { return _webView; }
  void setWebView(WebView* webView) { _webView = webView; }
  MVLViewController* viewController() const { return _viewController; }
  void setViewController(MVLViewController* controller) { _viewController = controller; }
  /// The host's command delegate, or null once the host is gone.
  std::shared_ptr<MVLCommandDelegate> commandDelegate() const { return _commandDelegate.lock(); }
  void setCommandDelegate(std::weak_ptr<MVLCommandDelegate> delegate) {
    _commandDelegate = std::move(delegate);
  }

  bool hasPendingOperation() const { return _hasPendingOperation; }
  void setHasPendingOperation(bool pending) { _hasPendingOperation = pending; }

  /// Evaluates script in the web view at once, bypassing the command delegate.
  void writeJavascript(std::string_view script, WebView::Completion completion = {});
  /// The older answering path: the result's success or error callback script through `evalJs`.
  std::string success(const MVLPluginResult& result, std::string_view callbackId);
  std::string error(const MVLPluginResult& result, std::string_view callbackId);

  /// Sends a result through the command delegate, if the host is still there.
  void sendPluginResult(const MVLPluginResult& result, std::string_view callbackId) const;
  /// Runs work on the main thread on a later turn, through the host while it is there. Work
  /// posted once it has gone still runs: it may be the release of a screen inside its own
  /// callback.
  void runOnMainThread(std::function<void()> work) const;
  /// The same from a worker, which must not touch its plugin: through `host` while it is there.
  static void runOnMainThread(const std::weak_ptr<MVLCommandDelegate>& host,
                              std::function<void()> work);

 protected:
  void addAction(std::string name, Action action);
  template <typename Plugin>
  void addAction(std::string name, void (Plugin::*method)(const MVLInvokedUrlCommand&)) {
    addAction(std::move(name), [this, method](const MVLInvokedUrlCommand& command) {
      (static_cast<Plugin*>(this)->*method)(command);
    });
  }

 private:
  std::atomic<bool> _hasPendingOperation{false};
  WebView* _webView = nullptr;
  MVLViewController* _viewController = nullptr;
  std::weak_ptr<MVLCommandDelegate> _commandDelegate;
  std::map<std::string, Action, std::less<>> _actions;
  Observation _terminateObservation;
  Observation _memoryObservation;
  Observation _openURLObservation;
  Observation _resetObservation;
};

}  // namespace mavrel
