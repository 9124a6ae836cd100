#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/MainViewController.h"
#include "base/Url.h"
#include "host/Package.h"

namespace mavrel {

/// The application delegate: creates the host controller when launching finishes and relays
/// platform events to the plugins as notifications.
class AppDelegate {
 public:
  /// `prepare` is called with the host controller before its view loads.
  explicit AppDelegate(Package package, std::function<void(MVLViewController&)> prepare = {})
      : _package(std::move(package)), _prepare(std::move(prepare)) {}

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
  std::function<void(MVLViewController&)> _prepare;
  std::unique_ptr<MainViewController> _viewController;
};

}  // namespace mavrel
