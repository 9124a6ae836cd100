/*
 * Supplies headless web views and takes device details from shared machine helpers. The two view
 * factories differ only in reach: the browser view asks for OpenWeb, the other keeps the
 * constructor's default.
 */
#include "platform/headless/HeadlessPlatform.h"

#include "platform/headless/HeadlessWebView.h"

namespace mavrel {

// The path is read from the member, as the parameter is already moved from.
HeadlessPlatform::HeadlessPlatform(AppDirectories directories)
    : _directories(std::move(directories)),
      _userDefaults(_directories.preferences / "defaults.ini") {}

std::unique_ptr<WebView> HeadlessPlatform::createWebView() {
  return std::make_unique<HeadlessWebView>();
}

std::unique_ptr<WebView> HeadlessPlatform::createBrowserWebView() {
  return std::make_unique<HeadlessWebView>(HeadlessWebView::Reach::OpenWeb);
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
