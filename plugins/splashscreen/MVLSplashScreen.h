#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/MVLPlugin.h"
#include "ports/Screens.h"

namespace mavrel {

/// Covers the web view with the package's launch picture and a spinner from the plugin's start
/// until the first page has loaded (or the page hides it), optionally fading out. While it shows,
/// the host does not autorotate.
///
/// The picture is the package's file named by Info.plist's "UILaunchImageFile" (its extension
/// replaced by ".png"), or "Default.png", at the package's root: a desktop window is no phone or
/// pad, so no size or orientation suffix applies.
class MVLSplashScreen final : public MVLPlugin {
 public:
  /// The longest fade; longer ones are cut to it.
  static constexpr std::chrono::milliseconds kLongestFade{10000};

  explicit MVLSplashScreen(WebView* webView);
  std::string_view className() const override { return "MVLSplashScreen"; }

  void pluginInitialize() override;

  void show(const MVLInvokedUrlCommand& command);
  void hide(const MVLInvokedUrlCommand& command);

  void pageDidLoad();
  void setVisible(bool visible);
  /// The launch picture's name without extension.
  std::string getImageName() const;
  bool visible() const { return _visible; }

 private:
  std::optional<std::string> setting(std::string_view name) const;
  void createViews();
  void destroyViews(std::chrono::milliseconds fade);

  bool _visible = false;
  std::optional<std::string> _curImageName;
  // Set by `pluginInitialize`, before the splash screen is first shown.
  Screens* _screens = nullptr;
  Observation _pageDidLoadObservation;
};

}  // namespace mavrel
