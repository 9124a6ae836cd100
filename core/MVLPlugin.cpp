/*
 * Connects a plugin to application events, to the page and to the main thread. Construction
 * subscribes to four notifications and turns them into calls of virtual hooks, and page actions
 * are stored by name for lookup. Answers go out through the command delegate, which is held
 * weakly, so they are dropped once it is gone, while main-thread work falls back to the main run
 * loop.
 */
#include "core/MVLPlugin.h"

#include "base/RunLoop.h"
#include "base/Url.h"
#include "core/Notifications.h"

namespace mavrel {

MVLPlugin::MVLPlugin(WebView* webView) {
  auto& center = NotificationCenter::shared();
  _terminateObservation = center.addObserver(kAppWillTerminateNotification, nullptr,
                                             [this](const Notification&) { onAppTerminate(); });
  _memoryObservation = center.addObserver(kAppMemoryWarningNotification, nullptr,
                                          [this](const Notification&) { onMemoryWarning(); });
  _openURLObservation =
      center.addObserver(kPluginHandleOpenURLNotification, nullptr,
                         [this](const Notification& notification) { handleOpenURL(notification); });
  // Bound to the web view given here: a later setWebView changes where scripts go, but not whose
  // resets are heard.
  _resetObservation = center.addObserver(kPluginResetNotification, webView,
                                         [this](const Notification&) { onReset(); });
  _webView = webView;
}

MVLPlugin::~MVLPlugin() = default;

void MVLPlugin::handleOpenURL(const Notification& notification) {
  // The base only checks what it was given.
  [[maybe_unused]] const bool isURL = std::any_cast<Url>(&notification.object) != nullptr;
}

// Leaves the four observations and the actions as they are, so a hook or action that runs
// afterwards finds null links.
void MVLPlugin::dispose() {
  _viewController = nullptr;
  _commandDelegate.reset();
  _webView = nullptr;
}

const MVLPlugin::Action* MVLPlugin::actionNamed(std::string_view name) const {
  const auto found = _actions.find(name);
  return found == _actions.end() ? nullptr : &found->second;
}

void MVLPlugin::addAction(std::string name, Action action) {
  // A name registered twice keeps the later action. Map nodes stay put, so pointers from
  // actionNamed survive further registrations.
  _actions.insert_or_assign(std::move(name), std::move(action));
}

void MVLPlugin::writeJavascript(std::string_view script, WebView::Completion completion) {
  if (_webView) {
    _webView->evaluate(script, std::move(completion));
  }
}

// The script reaches the page through evalJs; the returned string is empty whether or not one was
// sent.
std::string MVLPlugin::success(const MVLPluginResult& result, std::string_view callbackId) {
  if (const auto delegate = commandDelegate()) {
    delegate->evalJs(result.toSuccessCallbackString(callbackId));
  }
  return {};
}

std::string MVLPlugin::error(const MVLPluginResult& result, std::string_view callbackId) {
  if (const auto delegate = commandDelegate()) {
    delegate->evalJs(result.toErrorCallbackString(callbackId));
  }
  return {};
}

void MVLPlugin::sendPluginResult(const MVLPluginResult& result, std::string_view callbackId) const {
  if (const auto delegate = commandDelegate()) {
    delegate->sendPluginResult(result, callbackId);
  }
}

void MVLPlugin::runOnMainThread(std::function<void()> work) const {
  runOnMainThread(_commandDelegate, std::move(work));
}

void MVLPlugin::runOnMainThread(const std::weak_ptr<MVLCommandDelegate>& host,
                                std::function<void()> work) {
  // The locked pointer keeps the delegate alive for the whole call, even if its owner lets go of
  // it on another thread.
  if (const auto delegate = host.lock()) {
    delegate->runOnMainThread(std::move(work));
    return;
  }
  RunLoop::main().post(std::move(work));
}

}  // namespace mavrel
