#include "platform/headless/HeadlessPlatform.h"

#include "platform/Devices.h"
#include "platform/Log.h"
#include "platform/headless/HeadlessWebView.h"

namespace mavrel {

HeadlessPlatform::HeadlessPlatform(AppDirectories directories)
    : onOpenExternally([](const Url& url) {
        logf("Opening externally: {}", url.absoluteString());
        logDevice("handed to another application: " + oneLine(url.absoluteString()));
        return false;
      }),
      _directories(std::move(directories)),
      _userDefaults(_directories.preferences / "defaults.ini") {}

std::unique_ptr<WebView> HeadlessPlatform::createWebView() {
  return std::make_unique<HeadlessWebView>();
}

std::unique_ptr<WebView> HeadlessPlatform::createBrowserWebView() {
  return std::make_unique<HeadlessWebView>(HeadlessWebView::Reach::OpenWeb);
}

bool HeadlessPlatform::openExternally(const Url& url) {
  return onOpenExternally && onOpenExternally(url);
}

std::string HeadlessPlatform::deviceModel() const {
  return machineModel();
}

std::string HeadlessPlatform::systemVersion() const {
  return machineSystemVersion();
}

std::string HeadlessPlatform::localeIdentifier() const {
  return machineLocaleIdentifier();
}

}  // namespace mavrel
