/*
 * Keeps the wanted look of the status bar in one appearance record and hands it whole to the
 * host's screens. Settings and page calls change the record first, and publish() then sends it, so
 * the setters alone have no visible effect. The page registers one lasting callback through
 * _ready, which carries both visibility changes and taps. The colour last given in hex is
 * remembered apart from the one shown, because turning overlaying off brings it back.
 */
#include "plugins/statusbar/MVLStatusBar.h"

#include <array>
#include <utility>

#include "base/Text.h"
#include "core/CollectionHelpers.h"
#include "core/Settings.h"

namespace mavrel {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The shared pointer marks the plugin's lifetime: the tap handler holds it weakly and does nothing
// once the plugin is gone.
MVLStatusBar::MVLStatusBar(WebView* webView)
    : MVLPlugin(webView), _alive(std::make_shared<MVLStatusBar*>(this)) {
  addAction("_ready", &MVLStatusBar::_ready);
  addAction("overlaysWebView", &MVLStatusBar::overlaysWebView);
  addAction("styleDefault", &MVLStatusBar::styleDefault);
  addAction("styleLightContent", &MVLStatusBar::styleLightContent);
  addAction("styleBlackTranslucent", &MVLStatusBar::styleBlackTranslucent);
  addAction("styleBlackOpaque", &MVLStatusBar::styleBlackOpaque);
  addAction("backgroundColorByName", &MVLStatusBar::backgroundColorByName);
  addAction("backgroundColorByHexString", &MVLStatusBar::backgroundColorByHexString);
  addAction("hide", &MVLStatusBar::hide);
  addAction("show", &MVLStatusBar::show);
}

MVLStatusBar::~MVLStatusBar() {
  if (_screens) {
    _screens->onStatusBarTap = {};
  }
}

void MVLStatusBar::pluginInitialize() {
  const auto delegate = commandDelegate();
  _screens = delegate ? &delegate->screens() : nullptr;
  const Json based =
      delegate ? delegate->infoDictionaryValue("UIViewControllerBasedStatusBarAppearance") : Json();
  // A missing entry counts as true. A boolean is taken as it is, a string is read like a setting,
  // and a value of another type, such as a number, counts as false.
  _uiviewControllerBasedStatusBarAppearance =
      based.is_null() ||
      (based.is_boolean() ? based.get<bool>()
                          : based.is_string() && settingIsTrue(based.get<std::string>()));
  // Overlaying is the starting state, so a setting that asks for it changes nothing below and only
  // a false one has an effect.
  _statusBarOverlaysWebView = true;
  _appearance.overlaysWebView = true;
  const Settings settings = delegate ? delegate->settings() : Settings{};
  if (const auto overlays = settingValue(settings, "StatusBarOverlaysWebView")) {
    setStatusBarOverlaysWebView(settingIsTrue(*overlays));
  }
  if (const auto color = settingValue(settings, "StatusBarBackgroundColor")) {
    _backgroundColorByHexString(*color);
  }
  if (const auto style = settingValue(settings, "StatusBarStyle")) {
    setStatusBarStyle(*style);
  }
  if (_screens) {
    _screens->onStatusBarTap = [alive = std::weak_ptr(_alive)] {
      if (const auto self = alive.lock()) {
        (*self)->fireTappedEvent();
      }
    };
  }
  // The setters above do not publish, so the host gets all the settings in one update.
  publish();
}

void MVLStatusBar::publish() {
  // Without a host the record still changes, but nothing is shown.
  if (_screens) {
    _screens->setStatusBar(_appearance);
  }
}

void MVLStatusBar::onReset() {
  // Only the callback belongs to the page; colour, style and visibility carry over to the next
  // one.
  _eventsCallbackId.reset();
}

void MVLStatusBar::_ready(const MVLInvokedUrlCommand& command) {
  _eventsCallbackId = command.callbackIdText();
  // Answers at once with the present state, so the page need not wait for a change to learn it.
  updateIsVisible(_appearance.visible);
}

void MVLStatusBar::updateIsVisible(bool visible) {
  if (!_eventsCallbackId) {
    return;
  }
  auto result = MVLPluginResult::resultWithStatusMessageAsBool(MVLCommandStatus::OK, visible);
  result.setKeepCallbackAsBool(true);
  sendPluginResult(result, *_eventsCallbackId);
}

void MVLStatusBar::fireTappedEvent() {
  if (!_eventsCallbackId) {
    return;
  }
  // Visibility arrives on this same callback as a plain boolean, so the page can tell a tap by its
  // dictionary.
  auto result = MVLPluginResult::resultWithStatusMessageAsDictionary(MVLCommandStatus::OK,
                                                                     Json{{"type", "tap"}});
  result.setKeepCallbackAsBool(true);
  sendPluginResult(result, *_eventsCallbackId);
}

void MVLStatusBar::setStatusBarOverlaysWebView(bool overlays) {
  if (overlays == _statusBarOverlaysWebView) {
    return;
  }
  // With "#112233" set and then "red" by name, turning overlaying off shows 0x112233 again.
  // Turning it on leaves the colour alone.
  if (!overlays) {
    // The strip is built again: it takes the last hex colour, not one set by name since.
    _appearance.backgroundColor = _statusBarBackgroundColor;
  }
  _statusBarOverlaysWebView = overlays;
  _appearance.overlaysWebView = overlays;
}

void MVLStatusBar::overlaysWebView(const MVLInvokedUrlCommand& command) {
  const Json value = command.argumentAtIndex(0);
  // The number 0 means false and other numbers true. Anything else, even the string "false" or a
  // missing argument, means true.
  const bool overlays = value.is_boolean()  ? value.get<bool>()
                        : value.is_number() ? value.get<double>() != 0
                                            : true;
  setStatusBarOverlaysWebView(overlays);
  publish();
}

void MVLStatusBar::setStyleForStatusBar(int style) {
  _style = style;
  // The host learns only whether the content is light, so styles 1 and 2 look the same there;
  // _style keeps them apart.
  _appearance.lightContent = style != 0;
}

void MVLStatusBar::setStatusBarStyle(std::string_view name) {
  // Case does not matter, so "LightContent" matches; an unknown name leaves the style as it was.
  const std::string lower = asciiLowercase(name);
  const std::array<std::pair<std::string_view, int>, 4> styles = {
      {{"default", 0}, {"lightcontent", 1}, {"blacktranslucent", 1}, {"blackopaque", 2}}};
  for (const auto& [known, style] : styles) {
    if (lower == known) {
      setStyleForStatusBar(style);
    }
  }
}

void MVLStatusBar::styleDefault(const MVLInvokedUrlCommand&) {
  setStyleForStatusBar(0);
  publish();
}
void MVLStatusBar::styleLightContent(const MVLInvokedUrlCommand&) {
  setStyleForStatusBar(1);
  publish();
}
void MVLStatusBar::styleBlackTranslucent(const MVLInvokedUrlCommand&) {
  setStyleForStatusBar(1);
  publish();
}
void MVLStatusBar::styleBlackOpaque(const MVLInvokedUrlCommand&) {
  setStyleForStatusBar(2);
  publish();
}

// Names match in exact case: "darkGray" is found, "darkgray" is not. "clear" is the one entry that
// gives the second member, as 0; the others keep its default.
std::optional<StatusBarColor> MVLStatusBar::colorNamed(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, StatusBarColor>, 15> kColors = {{
      {"black", {0x000000}},
      {"darkGray", {0x555555}},
      {"lightGray", {0xaaaaaa}},
      {"white", {0xffffff}},
      {"gray", {0x808080}},
      {"red", {0xff0000}},
      {"green", {0x00ff00}},
      {"blue", {0x0000ff}},
      {"cyan", {0x00ffff}},
      {"yellow", {0xffff00}},
      {"magenta", {0xff00ff}},
      {"orange", {0xff8000}},
      {"purple", {0x800080}},
      {"brown", {0x996633}},
      {"clear", {0x000000, 0}},
  }};
  for (const auto& [known, color] : kColors) {
    if (name == known) {
      return color;
    }
  }
  return std::nullopt;
}

void MVLStatusBar::backgroundColorByName(const MVLInvokedUrlCommand& command) {
  const Json name = command.argumentAtIndex(0, "black", ArgumentType::String);
  // Only the shown colour changes, not the remembered hex one. An unknown name changes nothing and
  // is not reported to the page.
  if (const auto color = colorNamed(name.get<std::string>())) {
    _appearance.backgroundColor = *color;
    publish();
  }
}

std::uint32_t MVLStatusBar::colorOfHexString(std::string_view text) {
  std::uint64_t value = 0;
  // The first character is skipped unread, and reading stops at the first one that is no hex
  // digit: "#12g4" gives 0x12, and "#" alone gives 0.
  for (std::size_t i = 1; i < text.size() && isHexDigit(text[i]); ++i) {
    const char c = text[i];
    // Digits sort before letters in ASCII, so one comparison tells them apart. Setting bit 0x20
    // lowers the letter: 'B' becomes 'b', and 'b' - 'a' + 10 is 11.
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so the value is below 2^32 before every multiplication and cannot
    // wrap in 64 bits. Nine digits such as "#123456789" end here with the largest 32-bit value.
    if (value > 0xffffffffu) {
      return 0xffffffffu;
    }
  }
  return static_cast<std::uint32_t>(value);
}

void MVLStatusBar::_backgroundColorByHexString(std::string_view text) {
  // The mask keeps the low 24 bits: "#80ff0000" becomes 0xff0000, and a value cut to the 32-bit
  // limit becomes white.
  const StatusBarColor color{colorOfHexString(text) & 0xffffff};
  _statusBarBackgroundColor = color;
  _appearance.backgroundColor = color;
}

void MVLStatusBar::backgroundColorByHexString(const MVLInvokedUrlCommand& command) {
  const Json text = command.argumentAtIndex(0, "#000000", ArgumentType::String);
  const auto& hex = text.get_ref<const std::string&>();
  // At least six characters must follow the '#': "#abc" is ignored and keeps the present colour,
  // "#aabbcc" is taken.
  if (!hex.starts_with('#') || hex.size() <= 6) {
    return;
  }
  _backgroundColorByHexString(hex);
  publish();
}

void MVLStatusBar::hide(const MVLInvokedUrlCommand&) {
  // Hiding a hidden bar neither publishes nor calls the page, so the page hears real changes only.
  if (!_appearance.visible) {
    return;
  }
  _appearance.visible = false;
  publish();
  updateIsVisible(false);
}

void MVLStatusBar::show(const MVLInvokedUrlCommand&) {
  if (_appearance.visible) {
    return;
  }
  _appearance.visible = true;
  // The host is updated before the page is told, so the page's callback follows the change it
  // reports.
  publish();
  updateIsVisible(true);
}

}  // namespace mavrel
