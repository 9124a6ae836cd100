/*
 * Runs launching as build, prepare, load, so that what _prepare changes on the controller is in
 * place before viewDidLoad, and passes later events on through the shared notification center.
 */
#include "app/AppDelegate.h"

#include <string>

#include "base/NotificationCenter.h"
#include "core/Notifications.h"

namespace mavrel {

bool AppDelegate::didFinishLaunching() {
  _viewController = std::make_unique<MainViewController>(_package);
  if (_prepare) {
    _prepare(*_viewController);
  }
  _viewController->viewDidLoad();
  return true;
}

bool AppDelegate::openURL(const std::optional<Url>& url) {
  if (!url) {
    return false;
  }
  NotificationCenter::shared().post(kPluginHandleOpenURLNotification, *url);
  return true;
}

void AppDelegate::didRegisterForRemoteNotifications(std::string_view deviceToken) {
  std::string token;
  // Drops brackets and spaces: "<ab12 cd34>" is posted as "ab12cd34".
  for (const char c : deviceToken) {
    if (c != '<' && c != '>' && c != ' ') {
      token += c;
    }
  }
  NotificationCenter::shared().post(kRemoteNotification, token);
}

}  // namespace mavrel
