/*
 * Supplies jsc web views, either plain or with open-web reach, and takes its device answers from
 * the machine helpers. The constructor builds the defaults path from `_directories`, so that
 * member must stay declared before `_userDefaults`.
 */
#include "backends/jsc/JscPlatform.h"

#include "backends/jsc/JscWebView.h"

namespace mavrel {

JscPlatform::JscPlatform(AppDirectories directories)
    : _directories(std::move(directories)),
      _userDefaults(_directories.preferences / "defaults.ini") {}

std::unique_ptr<WebView> JscPlatform::createWebView() {
  return std::make_unique<JscWebView>();
}

std::unique_ptr<WebView> JscPlatform::createBrowserWebView() {
  return std::make_unique<JscWebView>(JscWebView::Reach::OpenWeb);
}

std::string JscPlatform::deviceModel() const {
  return machineModel();
}

std::string JscPlatform::systemVersion() const {
  return machineSystemVersion();
}

std::string JscPlatform::localeIdentifier() const {
  return machineLocaleIdentifier();
}

}  // namespace mavrel
