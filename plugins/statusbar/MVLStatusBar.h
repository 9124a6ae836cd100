#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/MVLPlugin.h"
#include "ports/Screens.h"

namespace mavrel {

/// The page's status bar. A desktop window has no phone status bar above it: the window's header
/// bar plays it (GtkScreens.h draws it).
/// - overlaysWebView: true, the web view runs under the translucent header bar; false, the header
///   bar is a strip of its own above the web view.
/// - the background colour (hex or by name) is the header bar's background;
/// - styleDefault is dark text; styleLightContent, styleBlackTranslucent and styleBlackOpaque are
///   light text;
/// - hide and show hide and show the header bar (the window then has no title bar);
/// - a click on the header bar is the status tap, sent to the page as {"type": "tap"}.
class MVLStatusBar final : public MVLPlugin {
 public:
  explicit MVLStatusBar(WebView* webView);
  ~MVLStatusBar() override;
  std::string_view className() const override { return "MVLStatusBar"; }

  void pluginInitialize() override;
  void onReset() override;

  void _ready(const MVLInvokedUrlCommand& command);
  void overlaysWebView(const MVLInvokedUrlCommand& command);
  void styleDefault(const MVLInvokedUrlCommand& command);
  void styleLightContent(const MVLInvokedUrlCommand& command);
  void styleBlackTranslucent(const MVLInvokedUrlCommand& command);
  void styleBlackOpaque(const MVLInvokedUrlCommand& command);
  void backgroundColorByName(const MVLInvokedUrlCommand& command);
  void backgroundColorByHexString(const MVLInvokedUrlCommand& command);
  void hide(const MVLInvokedUrlCommand& command);
  void show(const MVLInvokedUrlCommand& command);

  void setStatusBarOverlaysWebView(bool overlays);
  bool statusBarOverlaysWebView() const { return _statusBarOverlaysWebView; }
  /// 0 default, 1 light content, 2 black opaque.
  void setStyleForStatusBar(int style);
  /// "default", "lightcontent", "blacktranslucent" or "blackopaque", in any case.
  void setStatusBarStyle(std::string_view name);
  void _backgroundColorByHexString(std::string_view text);
  void fireTappedEvent();

  /// The colour of a hex text: the digits after its first character up to the first that is not
  /// one, 0xFFFFFFFF when they overflow.
  static std::uint32_t colorOfHexString(std::string_view text);
  /// The platform's colour of a name ("red"), none for a name it has no colour for.
  static std::optional<StatusBarColor> colorNamed(std::string_view name);

 private:
  void updateIsVisible(bool visible);
  void publish();

  bool _statusBarOverlaysWebView = true;
  bool _uiviewControllerBasedStatusBarAppearance = true;
  std::optional<StatusBarColor> _statusBarBackgroundColor;
  StatusBarAppearance _appearance;
  int _style = 0;
  std::optional<std::string> _eventsCallbackId;
  std::shared_ptr<MVLStatusBar*> _alive;
  // Set by `pluginInitialize`; the host's screens outlive its plugins.
  Screens* _screens = nullptr;
};

}  // namespace mavrel
