/*
 * Shows and hides the launch screen through the host's screens. The plugin's start, the page's
 * calls and the page-load notification all go through setVisible, which acts only on a change and
 * keeps autorotation off while the splash is up. Settings are read at the moment they are needed,
 * so the fade is worked out when hiding and the spinner when showing.
 */
#include "plugins/splashscreen/MVLSplashScreen.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/Log.h"
#include "core/Notifications.h"
#include "core/Settings.h"
#include "ports/Screens.h"

namespace mavrel {

MVLSplashScreen::MVLSplashScreen(WebView* webView) : MVLPlugin(webView) {
  addAction("show", &MVLSplashScreen::show);
  addAction("hide", &MVLSplashScreen::hide);
}

void MVLSplashScreen::pluginInitialize() {
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  // Set before setVisible, which reaches createViews and uses it unchecked.
  _screens = &delegate->screens();
  _pageDidLoadObservation = NotificationCenter::shared().addObserver(
      kPageDidLoadNotification, webView(), [this](const Notification&) { pageDidLoad(); });
  setVisible(true);
}

std::optional<std::string> MVLSplashScreen::setting(std::string_view name) const {
  const auto delegate = commandDelegate();
  return delegate ? settingValue(delegate->settings(), name) : std::nullopt;
}

void MVLSplashScreen::show(const MVLInvokedUrlCommand&) {
  setVisible(true);
}

void MVLSplashScreen::hide(const MVLInvokedUrlCommand&) {
  setVisible(false);
}

void MVLSplashScreen::pageDidLoad() {
  const auto autoHide = setting("AutoHideSplashScreen");
  // A missing setting counts as true; when it is false, the splash stays until the page calls
  // hide.
  if (!autoHide || settingIsTrue(*autoHide)) {
    setVisible(false);
  }
}

void MVLSplashScreen::setVisible(bool visible) {
  // A hide from the page after the automatic one ends here, so it does not start a second fade.
  if (visible == _visible) {
    return;
  }
  _visible = visible;
  if (visible) {
    createViews();
    return;
  }
  std::chrono::milliseconds fade{0};
  if (const auto fading = setting("FadeSplashScreen"); fading && settingIsTrue(*fading)) {
    const double seconds = settingFloat(setting("FadeSplashScreenDuration").value_or("0.25"));
    // The setting is in seconds: "0.25" gives 250 ms, "30" is cut to 10000 and a negative one to
    // 0. NaN and infinity become 0 first, since NaN would pass through the clamp and has no
    // integer value.
    const double limited =
        std::isfinite(seconds) ? std::clamp(seconds * 1000, 0.0, double(kLongestFade.count())) : 0;
    fade = std::chrono::milliseconds(static_cast<long>(limited));
  }
  destroyViews(fade);
}

std::string MVLSplashScreen::getImageName() const {
  const auto delegate = commandDelegate();
  const Json file = delegate ? delegate->infoDictionaryValue("UILaunchImageFile") : Json();
  if (!file.is_string() || file.get<std::string>().empty()) {
    return "Default";
  }
  // "Launch.png" becomes "Launch"; createViews adds ".png" again.
  return std::filesystem::path(file.get<std::string>()).replace_extension().string();
}

void MVLSplashScreen::createViews() {
  const auto delegate = commandDelegate();
  // A desktop window is neither a pad nor the one phone that turns with its splash screen.
  if (delegate) {
    delegate->setEnabledAutorotation(false);
  }
  SplashRequest request;
  const auto style = setting("TopActivityIndicator");
  // An unset style equals neither name, so it is dereferenced only when it holds a value.
  request.spinnerStyle = style == "whiteLarge" || style == "white" ? *style : "gray";
  const auto spinner = setting("ShowSplashScreenSpinner");
  request.spinner = !spinner || settingIsTrue(*spinner);
  const std::string name = getImageName();
  const auto root = delegate ? delegate->packageRoot() : std::nullopt;
  // The name stays inside the package: a launch picture from elsewhere is no launch picture.
  const bool plain = name.find("..") == std::string::npos && !name.starts_with('/');
  std::error_code error;
  // With the error argument, a file that cannot be examined counts as missing instead of throwing.
  // The splash is then still shown, without a picture.
  if (root && plain && std::filesystem::is_regular_file(*root / (name + ".png"), error)) {
    request.image = *root / (name + ".png");
  } else {
    logf("WARNING: The splashscreen image named {} was not found", oneLine(name));
  }
  _curImageName = name;
  _screens->showSplash(request);
}

void MVLSplashScreen::destroyViews(std::chrono::milliseconds fade) {
  if (const auto delegate = commandDelegate()) {
    // No value lifts the override set in createViews, where true would force rotation on.
    delegate->setEnabledAutorotation(std::nullopt);
  }
  _curImageName.reset();
  _screens->hideSplash(fade);
}

}  // namespace mavrel
