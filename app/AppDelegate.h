#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/MainViewController.h"
#include "platform/Package.h"
#include "platform/Url.h"

namespace mavrel {

/// The application delegate: creates the host controller when launching finishes and relays
/// platform events to the plugins as notifications.
class AppDelegate {
 public:
  /// `startPage`: a page of the package loaded instead of config.xml's.
  explicit AppDelegate(Package package, std::optional<std::string> startPage = std::nullopt)
      : _package(std::move(package)), _startPage(std::move(startPage)) {}

  /// Creates the host controller and loads its view; a `FatalError` when config.xml is missing or
  /// malformed.
  bool didFinishLaunching();
  /// Relays a URL this application was asked to open; false when none was given.
  bool openURL(const std::optional<Url>& url);
  void didRegisterForRemoteNotifications(std::string_view deviceToken);
  /// Every orientation is allowed for the window.
  unsigned supportedInterfaceOrientations() const { return 2 | 4 | 8 | 16; }

  MainViewController* viewController() const { return _viewController.get(); }

 private:
  Package _package;
  std::optional<std::string> _startPage;
  std::unique_ptr<MainViewController> _viewController;
};

}  // namespace mavrel
