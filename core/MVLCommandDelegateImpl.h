#pragma once

#include <memory>
#include <optional>

#include "core/MVLCommandDelegate.h"
#include "core/Regex.h"

namespace mavrel {

class MVLCommandQueue;
class MVLViewController;

/// The host's command delegate: turns plugin results into calls of the page-side bridge and
/// evaluates them on the main thread at a safe moment, fetching what the page queued meanwhile.
class MVLCommandDelegateImpl final : public MVLCommandDelegate,
                                     public std::enable_shared_from_this<MVLCommandDelegateImpl> {
 public:
  /// The controller's command queue must exist already.
  explicit MVLCommandDelegateImpl(MVLViewController* viewController);

  /// The host goes: forget it.
  void dispose() { _viewController = nullptr; }

  std::optional<std::filesystem::path> pathForResource(std::string_view path) const override;
  MVLPlugin* getCommandInstance(std::string_view serviceName) override;
  void sendPluginResult(const MVLPluginResult& result, std::string_view callbackId) override;
  void evalJs(std::string_view js) override;
  void evalJsScheduledOnRunLoop(std::string_view js, bool scheduled) override;
  void runInBackground(std::function<void()> work) override;
  std::string userAgent() const override;
  bool URLIsWhitelisted(const Url& url) const override;
  const Settings& settings() const override;
  std::optional<std::filesystem::path> packageRoot() const override;
  Json infoDictionaryValue(std::string_view key) const override;
  void runOnMainThread(std::function<void()> work) override;
  const AppDirectories& directories() const override;
  Screens& screens() override;
  ScreenAnswers& screenAnswers() override;
  bool openExternally(const Url& url) override;
  const MVLFileSystems* fileSystems() override;
  bool isPackagePage(const Url& url) const override;
  std::optional<Url> packageFileURL(const Url& url) const override;
  std::unique_ptr<WebView> createBrowserWebView() override;
  void deleteCookies(bool sessionOnly, std::function<void()> done) override;
  void setEnabledAutorotation(std::optional<bool> enabled) override;
  MVLScreenOrientationDelegate* orientationDelegate() override;

  bool isValidCallbackId(std::string_view callbackId) const;
  /// Runs what is pending with every result deferred to a later turn of the main loop.
  void flushCommandQueueWithDelayedJs();

 private:
  /// The package's web folder; the controller must be there.
  std::filesystem::path webRoot() const;
  /// A script for the page, and the bytes of a callback's ArrayBuffer result that it reads.
  struct PageScript {
    std::string text;
    std::shared_ptr<const Bytes> bytes = {};
    /// The bytes are a binary string's, not an ArrayBuffer's.
    bool binaryText = false;
  };
  /// Evaluates at once only while the queue runs a command on the main thread; else later.
  void evalJsHelper(PageScript js);
  void evalJsHelper2(PageScript js);

  MVLViewController* _viewController;
  std::optional<Regex> _callbackIdPattern;
  std::weak_ptr<MVLCommandQueue> _commandQueue;
  // Main thread only.
  bool _delayResponses = false;
};

}  // namespace mavrel
