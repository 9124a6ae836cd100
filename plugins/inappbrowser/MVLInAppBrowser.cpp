/*
 * Routes a URL from the page to the app's own view, to the system or to a single reusable in-app
 * browser, and relays that browser's load events to the callback of the latest open. An in-app
 * open is parked in a pending slot and presented on a later turn or once cookies are gone; the
 * actions settle that slot before doing their own work. Injected script answers by pointing a
 * hidden frame at a "qix-iab" URL, which shouldStartLoad intercepts and answerBridge matches with
 * the ids still waiting. Closing ends in browserExit, which clears the callback, the waiting ids
 * and the shown mark.
 */
#include "plugins/inappbrowser/MVLInAppBrowser.h"

#include <fmt/format.h>

#include "base/Json.h"
#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Text.h"
#include "core/CollectionHelpers.h"
#include "core/JsonHelpers.h"
#include "core/MVLScreenOrientationDelegate.h"
#include "core/MVLUserAgentUtil.h"
#include "core/Notifications.h"
#include "core/Regex.h"
#include "ports/Screens.h"
#include "ports/URLSchemes.h"

namespace mavrel {
namespace {

// The hidden frame is the page's way to answer: setting its src starts a navigation that
// shouldStartLoad sees, while the page itself stays where it is. The variable is assigned without
// a declaration, so it becomes a global that later injections can reach.
constexpr std::string_view kBridgeFrameScript =
    "(function(d){var e = _mvlIframeBridge = d.createElement('iframe');e.style.display='none';"
    "d.body.appendChild(e);})(document)";

/// Fills a wrapper template: "%%@" becomes the placeholder "%@" of the injected source, "%@" the
/// callback id.
std::string withCallbackId(std::string_view pattern, std::string_view callbackId) {
  std::string filled;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Without this case the first "%" would be copied and the "%@" after it replaced by the id, so
    // the source would have no place left.
    if (pattern.substr(i).starts_with("%%@")) {
      filled += "%@";
      // The loop adds one more, so the three characters of the placeholder are passed in total.
      i += 2;
    } else if (pattern.substr(i).starts_with("%@")) {
      filled += callbackId;
      i += 1;
    } else {
      filled += pattern[i];
    }
  }
  return filled;
}

// Long enough to tell a URL, short enough that a data URL does not flood the log.
constexpr std::size_t kLongestLoggedURL = 256;

// Origins that are a scheme, a host and a port; every other URL's origin is its own.
bool sameOrigin(const Url& a, const Url& b) {
  // Two equal URLs of another scheme, such as file, still give false here; isAppPage then relies
  // on the package check for them.
  const auto& scheme = a.scheme();
  const bool tuple = scheme == "http" || scheme == "https" || scheme == kPackageScheme;
  return tuple && scheme == b.scheme() && !a.host().empty() &&
         asciiLowercase(a.host()) == asciiLowercase(b.host()) && a.port() == b.port();
}

// Marks a result as not the last one for its callback: after the answer to open, the same callback
// still receives the load events and finally "exit".
MVLPluginResult keep(MVLPluginResult result) {
  result.setKeepCallbackAsBool(true);
  return result;
}

}  // namespace

// Tasks queued for later hold only a weak pointer to _alive. It expires with the plugin, so a task
// that runs afterwards finds nothing to lock and returns.
MVLInAppBrowser::MVLInAppBrowser(WebView* webView)
    : MVLPlugin(webView), _alive(std::make_shared<MVLInAppBrowser*>(this)) {
  addAction("open", &MVLInAppBrowser::open);
  addAction("close", &MVLInAppBrowser::close);
  addAction("show", &MVLInAppBrowser::show);
  addAction("injectScriptCode", &MVLInAppBrowser::injectScriptCode);
  addAction("injectScriptFile", &MVLInAppBrowser::injectScriptFile);
  addAction("injectStyleCode", &MVLInAppBrowser::injectStyleCode);
  addAction("injectStyleFile", &MVLInAppBrowser::injectStyleFile);
}

// Detaches the plugin first, so that whatever runs while the controller is torn down finds no
// delegate instead of a plugin that is half destroyed.
MVLInAppBrowser::~MVLInAppBrowser() {
  if (_inAppBrowserViewController) {
    _inAppBrowserViewController->navigationDelegate = nullptr;
  }
}

void MVLInAppBrowser::pluginInitialize() {
  _previousStatusBarStyle = -1;
}

// A dropped open gets no answer, and its queued presentation finds the slot empty and returns.
// Closing the browser leads through the controller back into browserExit, which does the rest of
// the cleanup.
void MVLInAppBrowser::onReset() {
  // The page that asked is gone.
  _pendingOpen.reset();
  if (_inAppBrowserViewController) {
    _inAppBrowserViewController->close();
  }
}

// Events that arrive while no open has set a callback, or after browserExit reset it, are dropped.
// Load events pass true for keepCallback; "exit" passes false because nothing follows it.
void MVLInAppBrowser::sendEvent(MVLCommandStatus status, Json message, bool keepCallback) {
  if (!_callbackId) {
    return;
  }
  auto result = MVLPluginResult::resultWithStatusMessageAsDictionary(status, std::move(message));
  result.setKeepCallbackAsBool(keepCallback);
  sendPluginResult(result, *_callbackId);
}

// An earlier open is presented before _callbackId changes hands. From then on the browser's events
// go to the newest open, whichever target it names.
void MVLInAppBrowser::open(const MVLInvokedUrlCommand& command) {
  presentPendingOpen();
  _callbackId = command.callbackIdText();
  const Json* text = command.argumentPointer(0, ArgumentType::String);
  if (!text) {
    sendPluginResult(keep(MVLPluginResult::resultWithStatusMessageAsString(
                         MVLCommandStatus::Error, "incorrect number of arguments")),
                     command.callbackIdText());
    return;
  }
  const Json target = command.argumentAtIndex(1, "_self", ArgumentType::String);
  const Json options = command.argumentAtIndex(2, "", ArgumentType::String);
  // A relative URL is resolved against the page now shown: "help.html" asked for by a page in a
  // folder names the file beside that page. With no page shown the text has to parse by itself.
  const auto shown = webView() ? webView()->request() : std::nullopt;
  const auto url = shown ? Url::resolve(shown->url, text->get<std::string>())
                         : Url::parse(text->get<std::string>());
  if (!url) {
    sendPluginResult(keep(MVLPluginResult::resultWithStatusMessageAsString(
                         MVLCommandStatus::Error, "The URL is not valid.")),
                     command.callbackIdText());
    return;
  }
  // The store's host overrides the target the page gave. A target other than "_self" and
  // "_system", for example "_blank", ends in the in-app browser, and so does a "_self" that was
  // refused.
  const std::string where = isSystemUrl(*url) ? "_system" : target.get<std::string>();
  const auto refusal = where == "_self" ? refusalOfAppView(*url) : std::nullopt;
  if (where == "_self" && !refusal) {
    openInMavrelWebView(*url);
  } else if (where == "_system") {
    openInSystem(*url);
  } else {
    // Only a refused "_self" is logged, since there the URL opens somewhere other than the page
    // asked.
    if (refusal) {
      logf("mavrel: InAppBrowser opens {} in the in-app browser, not in the app's view: {}",
           oneLine(url->absoluteString(), kLongestLoggedURL), *refusal);
    }
    // Answered once the browser is presented.
    openInInAppBrowser(browserURL(*url), options.get<std::string>(), command.callbackIdText());
    return;
  }
  // Reached by "_self" and "_system" only; the in-app path returned above and is answered by
  // presentPendingOpen.
  sendPluginResult(keep(MVLPluginResult::resultWithStatus(MVLCommandStatus::OK)),
                   command.callbackIdText());
}

Url MVLInAppBrowser::browserURL(const Url& url) const {
  // The browser's page must not share the app's origin, its storage and its files: a page of the
  // package opens from its file.
  const auto delegate = commandDelegate();
  return delegate ? delegate->packageFileURL(url).value_or(url) : url;
}

// The app's own pages pass before the scheme and the whitelist are looked at, so they need no
// whitelist entry. A web page passes only if a delegate exists and admits it. The reasons are
// string literals, so the returned views stay valid.
std::optional<std::string_view> MVLInAppBrowser::refusalOfAppView(const Url& url) const {
  if (isAppPage(url)) {
    return std::nullopt;
  }
  if (url.scheme() != "http" && url.scheme() != "https") {
    return "the app's view takes only the app's own pages and web pages the whitelist admits";
  }
  const auto delegate = commandDelegate();
  if (delegate && delegate->URLIsWhitelisted(url)) {
    return std::nullopt;
  }
  return "the whitelist does not admit it";
}

// The origin comparison covers http, https and package pages; a page with another scheme counts as
// the app's own only if the delegate knows it as part of the package.
bool MVLInAppBrowser::isAppPage(const Url& url) const {
  const auto shown = webView() ? webView()->request() : std::nullopt;
  if (shown && sameOrigin(shown->url, url)) {
    return true;
  }
  const auto delegate = commandDelegate();
  return delegate && delegate->isPackagePage(url);
}

// The whole host must match, so a subdomain of the store does not count.
bool MVLInAppBrowser::isSystemUrl(const Url& url) const {
  return url.host() == kApplicationStoreHost;
}

void MVLInAppBrowser::openInMavrelWebView(const Url& url) {
  if (webView()) {
    webView()->loadRequest(URLRequest{url, url});
  }
}

// If no delegate takes the URL, it is posted as a notification, so that observers inside the app
// can handle it.
void MVLInAppBrowser::openInSystem(const Url& url) {
  const auto delegate = commandDelegate();
  if (!delegate || !delegate->openExternally(url)) {
    NotificationCenter::shared().post(kPluginHandleOpenURLNotification, url);
  }
}

// Parks the open and arranges for its presentation. The page's answer comes later from
// presentPendingOpen, or from a following open that replaces this one.
void MVLInAppBrowser::openInInAppBrowser(const Url& url, std::string_view optionText,
                                         std::string callbackId) {
  const auto options = MVLInAppBrowserOptions::parseOptions(optionText);
  const bool clearsCookies = options.clearcache || options.clearsessioncache;
  // open has already presented a pending open that was ready, so one found here still waits for
  // its cookies. It is answered now because its record is about to be overwritten.
  if (_pendingOpen) {
    // Still waiting for cookies to go: this open takes over the same browser.
    sendPluginResult(keep(MVLPluginResult::resultWithStatus(MVLCommandStatus::OK)),
                     _pendingOpen->callbackId);
  }
  // The serial ties a queued presentation to its open. If open 1 waits for cookies and open 2
  // replaces it, the callback of open 1 finds serial 2 in the slot and leaves it alone.
  const auto serial = ++_lastOpenSerial;
  _pendingOpen = PendingOpen{url, options, std::move(callbackId), clearsCookies, serial};
  // Presents this open, unless an action presented it already or a later open took its place.
  const auto present = [alive = std::weak_ptr(_alive), serial] {
    const auto self = alive.lock();
    if (!self || !(*self)->_pendingOpen || (*self)->_pendingOpen->serial != serial) {
      return;
    }
    (*self)->_pendingOpen->waitsForCookies = false;
    (*self)->presentPendingOpen();
  };
  if (!clearsCookies) {
    // A first browser starts a web engine's process, which holds the main thread for tens to
    // hundreds of milliseconds: on a later turn, so that the page's call returns at once.
    runOnMainThread(present);
    return;
  }
  // The page opens once the cookies it must not see are on their way out.
  if (const auto delegate = commandDelegate()) {
    // When both cache options are set, clearcache decides: the first argument is false, just as
    // with clearcache alone. It is true only for clearsessioncache by itself.
    delegate->deleteCookies(!options.clearcache, present);
  }
}

// Runs from the queued task and at the start of the actions, whichever comes first. A page that
// calls open and injects at once therefore finds its browser, and the queued task later finds the
// slot empty. An open that waits for cookies is left in place.
void MVLInAppBrowser::presentPendingOpen() {
  if (!_pendingOpen || _pendingOpen->waitsForCookies) {
    return;
  }
  // Moving out of an optional leaves it engaged, so the exchange is what empties the slot. It
  // happens before presenting, which keeps the same open from being presented or answered twice.
  const PendingOpen open = std::move(*std::exchange(_pendingOpen, std::nullopt));
  if (!presentBrowser(open.url, open.options)) {
    sendPluginResult(keep(MVLPluginResult::resultWithStatusMessageAsString(
                         MVLCommandStatus::Error, "The in-app browser is not available.")),
                     open.callbackId);
    return;
  }
  sendPluginResult(keep(MVLPluginResult::resultWithStatus(MVLCommandStatus::OK)), open.callbackId);
}

// Creates the controller on the first open after a close and reuses it otherwise, applying the new
// options to the existing screen. Returns false only when the view or the screen cannot be made;
// nothing is stored then, so a later open tries again.
bool MVLInAppBrowser::presentBrowser(const Url& url, const MVLInAppBrowserOptions& options) {
  if (!_inAppBrowserViewController) {
    const auto delegate = commandDelegate();
    auto view = delegate ? delegate->createBrowserWebView() : nullptr;
    // A view exists only if the delegate does, so the delegate needs no second check here or
    // below.
    auto screen = view ? delegate->screens().createBrowserScreen(*view) : nullptr;
    if (!screen) {
      log("mavrel: this backend has no in-app browser.");
      return false;
    }
    // The controller takes ownership of both the view and the screen that was built around it.
    _inAppBrowserViewController = std::make_unique<MVLInAppBrowserViewController>(
        MVLUserAgentUtil::originalUserAgent(), delegate->userAgent(), options, std::move(view),
        std::move(screen));
    _inAppBrowserViewController->navigationDelegate = this;
    _inAppBrowserViewController->orientationDelegate = delegate->orientationDelegate();
  }
  auto& browser = *_inAppBrowserViewController;
  browser.showLocationBar(options.location);
  browser.showToolBar(options.toolbar, options.toolbarposition);
  // Without a caption in the options the button keeps the title it has.
  if (options.closebuttoncaption) {
    browser.setCloseButtonTitle(*options.closebuttoncaption);
  }
  WebView& view = browser.webView();
  if (options.disallowoverscroll) {
    view.setScrollBounces(false);
  }
  // The settings are applied before navigateTo, so they are in place when the page begins to load.
  view.setSetting("scalesPageToFit", options.enableviewportscale);
  view.setSetting("mediaPlaybackRequiresUserAction", options.mediaplaybackrequiresuseraction);
  view.setSetting("allowsInlineMediaPlayback", options.allowinlinemediaplayback);
  view.setSetting("keyboardDisplayRequiresUserAction", options.keyboarddisplayrequiresuseraction);
  view.setSetting("suppressesIncrementalRendering", options.suppressesincrementalrendering);
  browser.navigateTo(url);
  // A hidden browser still loads its page and reports its events; the show action brings up the
  // screen later.
  if (!options.hidden) {
    showBrowser();
  }
  return true;
}

void MVLInAppBrowser::show(const MVLInvokedUrlCommand&) {
  presentPendingOpen();
  showBrowser();
}

// _previousStatusBarStyle doubles as the shown mark: -1 means not shown, 0 means shown or about to
// be. browserExit puts it back to -1.
void MVLInAppBrowser::showBrowser() {
  if (!_inAppBrowserViewController) {
    log("Tried to show IAB after it was closed.");
    return;
  }
  if (_previousStatusBarStyle != -1) {
    log("Tried to show IAB while already shown");
    return;
  }
  // The browser is a window of its own here: the host's status bar keeps its style.
  _previousStatusBarStyle = 0;
  // The screen appears on a later turn, and a close may come in between, so the browser is looked
  // up again then.
  runOnMainThread([alive = std::weak_ptr(_alive)] {
    const auto self = alive.lock();
    if (self && (*self)->_inAppBrowserViewController) {
      (*self)->_inAppBrowserViewController->screen().present();
    }
  });
}

// Settling the pending open first means that an open followed at once by close is still answered,
// and its browser then closed. The controller's close calls browserExit, so the member is empty
// when this returns.
void MVLInAppBrowser::close(const MVLInvokedUrlCommand&) {
  presentPendingOpen();
  if (!_inAppBrowserViewController) {
    log("IAB.close() called but it was already closed.");
    return;
  }
  _inAppBrowserViewController->close();
}

// Called by the controller while its own close is still running. "exit" is sent before the
// callback is reset, since sendEvent needs it, and the waiting ids are cleared so that a late
// answer from the page matches nothing.
void MVLInAppBrowser::browserExit() {
  if (_callbackId) {
    sendEvent(MVLCommandStatus::OK, Json{{"type", "exit"}}, false);
    _callbackId.reset();
  }
  _bridgeCallbackIds.clear();
  if (_inAppBrowserViewController) {
    _inAppBrowserViewController->navigationDelegate = nullptr;
    // The screen is inside its own close: it goes on a later turn.
    std::shared_ptr<MVLInAppBrowserViewController> closing = std::move(_inAppBrowserViewController);
    // The empty task does its work by being destroyed: it holds the last reference, so the
    // controller outlives the call that led here. The pointer is shared because a lambda owning a
    // unique_ptr could not be copied.
    runOnMainThread([closing] {});
  }
  _previousStatusBarStyle = -1;
}

// "InAppBrowser12" passes; "InAppBrowser" without digits and "InAppBrowser12'" do not. "\z"
// matches only at the very end, whereas "$" could also match before a final newline. If the
// pattern does not compile, each id is refused.
bool MVLInAppBrowser::isValidCallbackId(std::string_view text) {
  static const auto pattern = Regex::compile("^InAppBrowser[0-9]{1,10}\\z");
  return pattern && pattern->search(text);
}

bool MVLInAppBrowser::shouldStartLoad(WebView&, const URLRequest& request, NavigationType) {
  const Url& url = request.url;
  if (url.scheme() == "qix-iab") {
    if (!isValidCallbackId(url.host())) {
      return true;
    }
    answerBridge(url);
    // The URL was a message and not a page, so its navigation is cancelled.
    return false;
  }
  // Only the main document is reported: for a frame inside the page the two URLs differ.
  if (_callbackId && request.url == request.mainDocumentURL) {
    sendEvent(MVLCommandStatus::OK, Json{{"type", "loadstart"}, {"url", url.absoluteString()}},
              true);
  }
  return true;
}

// Each waiting id is good for one answer. Example: a script yielding 3 sends "[3]" encoded as
// "%5B3%5D"; the leading slash is cut, the rest unescaped and parsed, and the page receives the
// array [3].
void MVLInAppBrowser::answerBridge(const Url& url) {
  const auto waiting = _bridgeCallbackIds.find(url.host());
  if (waiting == _bridgeCallbackIds.end()) {
    logf("mavrel: the in-app browser's page named a callback it was not given: {}",
         oneLine(url.host()));
    return;
  }
  // Copied before the erase, which destroys the string the iterator points to.
  const std::string callbackId = *waiting;
  _bridgeCallbackIds.erase(waiting);
  const std::string& path = url.path();
  MVLPluginResult result =
      MVLPluginResult::resultWithStatusMessageAsArray(MVLCommandStatus::OK, Json::array());
  // File and style injections name only the id, so an empty path or a bare "/" is a normal answer
  // and yields an empty array.
  if (path.size() > 1) {
    const auto text = percentUnescape(path.substr(1));
    // Parsing without exceptions gives a discarded value for bad JSON. That is not an array, so it
    // ends as JSONError, like text that cannot be unescaped.
    const Json value = text ? Json::parse(*text, nullptr, false) : Json(Json::value_t::discarded);
    result = value.is_array()
                 ? MVLPluginResult::resultWithStatusMessageAsArray(MVLCommandStatus::OK, value)
                 : MVLPluginResult::resultWithStatus(MVLCommandStatus::JSONError);
  }
  sendPluginResult(result, callbackId);
}

// A new document does not contain the frame added to the previous one, so the next injection has
// to add it again.
void MVLInAppBrowser::didStartLoad(WebView&) {
  _injectedIframeBridge = false;
}

// The URL comes from the controller, which recorded it when the main document's load was
// requested; it is empty if there is none.
void MVLInAppBrowser::didFinishLoad(WebView&) {
  const auto& browser = _inAppBrowserViewController;
  sendEvent(MVLCommandStatus::OK,
            Json{{"type", "loadstop"},
                 {"url", browser && browser->currentURL ? browser->currentURL->absoluteString()
                                                        : std::string()}},
            true);
}

// The status is Error, yet the callback is kept, because the browser stays open and may load
// further pages.
void MVLInAppBrowser::didFailLoad(WebView&, const WebError& error) {
  const auto& browser = _inAppBrowserViewController;
  sendEvent(MVLCommandStatus::Error,
            Json{{"type", "loaderror"},
                 {"url", browser && browser->currentURL ? browser->currentURL->absoluteString()
                                                        : std::string()},
                 {"code", error.code},
                 {"message", error.description}},
            true);
}

// The result is wrapped in an array so that plain values survive as JSON: undefined becomes
// "[null]". Encoding it lets the text travel as a URL path. Without a callback the source runs
// directly, with no eval around it.
void MVLInAppBrowser::injectScriptCode(const MVLInvokedUrlCommand& command) {
  inject(command,
         "_mvlIframeBridge.src='qix-iab://%@/'+encodeURIComponent(JSON.stringify([eval(%%@)]));",
         std::nullopt);
}

// The source is the script's URL. The answer is sent from onload, so it tells that the script was
// loaded and carries no value.
void MVLInAppBrowser::injectScriptFile(const MVLInvokedUrlCommand& command) {
  inject(command,
         "(function(d) { var c = d.createElement('script'); c.src = %%@; c.onload = function() { "
         "_mvlIframeBridge.src='qix-iab://%@'; }; d.body.appendChild(c); })(document)",
         "(function(d) { var c = d.createElement('script'); c.src = %@; d.body.appendChild(c); "
         "})(document)");
}

void MVLInAppBrowser::injectStyleCode(const MVLInvokedUrlCommand& command) {
  inject(command,
         "(function(d) { var c = d.createElement('style'); c.innerHTML = %%@; c.onload = "
         "function() { _mvlIframeBridge.src='qix-iab://%@'; }; d.body.appendChild(c); "
         "})(document)",
         "(function(d) { var c = d.createElement('style'); c.innerHTML = %@; "
         "d.body.appendChild(c); })(document)");
}

void MVLInAppBrowser::injectStyleFile(const MVLInvokedUrlCommand& command) {
  inject(command,
         "(function(d) { var c = d.createElement('link'); c.rel='stylesheet'; c.type='text/css'; "
         "c.href = %%@; c.onload = function() { _mvlIframeBridge.src='qix-iab://%@'; }; "
         "d.body.appendChild(c); })(document)",
         "(function(d) { var c = d.createElement('link'); c.rel='stylesheet', c.type='text/css'; "
         "c.href = %@; d.body.appendChild(c); })(document)");
}

// Without a source string or a browser nothing is run or answered. An id that is missing or of
// another form does not stop the injection; it runs through the wrapper that sends no answer.
void MVLInAppBrowser::inject(const MVLInvokedUrlCommand& command, std::string_view withCallback,
                             std::optional<std::string_view> withoutCallback) {
  presentPendingOpen();
  const Json* source = command.argumentPointer(0, ArgumentType::String);
  if (!source || !_inAppBrowserViewController) {
    return;
  }
  const auto& id = command.callbackId();
  // The id goes into the browser page's script: only ids of the bridge's own form may.
  if (id && *id != "INVALID" && isValidCallbackId(*id)) {
    // Registered before the script runs, so that the answer finds its id waiting.
    _bridgeCallbackIds.insert(*id);
    injectDeferredObject(source->get<std::string>(), withCallbackId(withCallback, *id));
    return;
  }
  injectDeferredObject(
      source->get<std::string>(),
      withoutCallback ? std::optional<std::string>(*withoutCallback) : std::nullopt);
}

// Needs an existing browser, which inject has checked. The wrapper must have its callback id
// filled in already, so that the first "%@" left is the source's place.
void MVLInAppBrowser::injectDeferredObject(std::string_view source,
                                           std::optional<std::string> wrapper) {
  WebView& view = _inAppBrowserViewController->webView();
  // The frame is added once for each document, ahead of the first injection, because the wrappers
  // refer to its variable.
  if (!_injectedIframeBridge) {
    _injectedIframeBridge = true;
    view.evaluate(kBridgeFrameScript);
  }
  if (!wrapper) {
    view.evaluate(source);
    return;
  }
  // A JSON string literal (ASCII only, so no line separator can end it early).
  const std::string list =
      jsonText(Json::array({std::string(source)}), -1, JsonCharacters::AsciiEscapes);
  // Cutting the brackets off the one-element array leaves the quoted string: the source a"b gives
  // ["a\"b"] and then "a\"b".
  const std::string literal = list.substr(1, list.size() - 2);
  const auto at = wrapper->find("%@");
  if (at != std::string::npos) {
    // Replaced once and not in a loop, so a "%@" inside the source itself stays as written.
    wrapper->replace(at, 2, literal);
  }
  view.evaluate(*wrapper);
}

}  // namespace mavrel
