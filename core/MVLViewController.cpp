/*
 * Runs one web view: it turns config.xml into settings, a plugin map and a whitelist, sets up the
 * view from them and connects page, plugins and application events. The constructor reads the
 * configuration; viewDidLoad then creates the view and must have run before reloadConfiguration,
 * which uses it unchecked. The first load of the start page waits for the user agent lock, and the
 * end or failure of a load gives the lock back. Commands from the page come in through the view's
 * handlers or through shouldStartLoad and go to the shared command queue.
 */
#include "core/MVLViewController.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <glib.h>

#include "base/FatalError.h"
#include "base/Log.h"
#include "base/Text.h"
#include "base/Version.h"
#include "core/CollectionHelpers.h"
#include "core/JsonHelpers.h"
#include "core/MVLCommandDelegateImpl.h"
#include "core/MVLCommandQueue.h"
#include "core/MVLHandleOpenURL.h"
#include "core/MVLLocalStorage.h"
#include "core/MVLPlugin.h"
#include "core/MVLPluginRegistry.h"
#include "core/MVLTimer.h"
#include "core/MVLURLProtocol.h"
#include "core/MVLWebViewDelegate.h"
#include "core/Notifications.h"
#include "host/PackageFiles.h"
#include "host/Platform.h"

namespace mavrel {
namespace {

constexpr double kStartPageTimeout = 20.0;

// Gives the numbers 1 to 4 that the rotation methods below work with; 0 means an unknown name,
// which the constructor leaves out.
int orientationNumber(std::string_view name) {
  if (name == "UIInterfaceOrientationPortrait")
    return 1;
  if (name == "UIInterfaceOrientationPortraitUpsideDown")
    return 2;
  if (name == "UIInterfaceOrientationLandscapeRight")
    return 3;
  if (name == "UIInterfaceOrientationLandscapeLeft")
    return 4;
  return 0;
}

// Takes a boolean, a number other than 0 or a string that settingIsTrue accepts. A missing key or
// a value of another type counts as false.
bool plistIsTrue(const Json& info, std::string_view key) {
  const auto found = info.find(key);
  if (found == info.end()) {
    return false;
  }
  if (found->is_boolean()) {
    return found->get<bool>();
  }
  if (found->is_number()) {
    return found->get<double>() != 0;
  }
  return found->is_string() && settingIsTrue(found->get<std::string>());
}

// Returns the position in the list, and 0 for an unknown value, so the first name doubles as the
// default: with {"page", "column"}, "column" gives 1 and "other" gives 0.
int indexIn(std::string_view value, std::initializer_list<std::string_view> names) {
  int index = 0;
  for (const auto name : names) {
    if (value == name) {
      return index;
    }
    ++index;
  }
  return 0;
}

// Numbers start at 1 and are not reused while the process runs, so a lookup by an old number
// cannot reach a newer controller.
std::int64_t nextIdentity() {
  static std::atomic<std::int64_t> last{0};
  return ++last;
}

// A file that cannot be opened yields an empty string, not an error; the parser then decides what
// to make of empty text.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

MVLViewController::MVLViewController(Package package)
    : _package(std::move(package)),
      _identity(nextIdentity()),
      _lifetime(std::make_shared<MVLViewController*>(this)) {
  // Queue and delegate come before the observers, whose handlers call the delegate.
  _commandQueue = std::make_shared<MVLCommandQueue>(this);
  _commandDelegate = std::make_shared<MVLCommandDelegateImpl>(this);
  observeApplication();

  const Json& info = _package.infoDictionary();
  if (const auto found = info.find("UISupportedInterfaceOrientations");
      found != info.end() && found->is_array()) {
    for (const auto& name : *found) {
      // Entries that are not strings and names that are not known both give 0 and are skipped.
      if (const int number = name.is_string() ? orientationNumber(name.get<std::string>()) : 0) {
        _supportedOrientations.push_back(number);
      }
    }
  }
  // Without a usable entry the app supports portrait alone, so the list is not empty after
  // construction.
  if (_supportedOrientations.empty()) {
    _supportedOrientations.push_back(1);
  }

  logf("Ostrel Mavrel native platform version {} is starting.", kMavrelVersion);
  logf("Multi-tasking -> Device: {}, App: {}",
       currentPlatform().deviceSupportsMultitasking() ? "YES" : "NO",
       plistIsTrue(info, "UIApplicationExitsOnSuspend") ? "NO" : "YES");
  loadSettings();
}

MVLViewController::~MVLViewController() {
  MVLURLProtocol::unregisterViewController(*this);
  // The observers hold a plain pointer to this object, so they go before anything they could touch
  // is taken apart.
  _observations.clear();
  if (_webView) {
    // The view's handlers capture this object as well; they are emptied first, so letting go of
    // the view cannot call back into a half-destroyed controller.
    _webView->setDelegate(nullptr);
    _webView->setScriptMessageHandler({});
    _webView->setBatchWithBytesHandler({});
    _webView->setCloseHandler({});
  }
  _webView.reset();
  // Does nothing when the token is 0. Otherwise the next waiter's callback runs inside this call,
  // so another controller may start its page load from here.
  MVLUserAgentUtil::releaseLock(_userAgentLockToken);
  _commandQueue->dispose();
  _commandDelegate->dispose();
  for (auto& [name, plugin] : _pluginObjects) {
    plugin->dispose();
  }
}

void MVLViewController::observeApplication() {
  auto& center = NotificationCenter::shared();
  // Each handler is bound to a plain this pointer; the entries in _observations keep the
  // registrations until the destructor clears them.
  const auto observe = [&](std::string_view name, void (MVLViewController::*handler)()) {
    _observations.push_back(center.addObserver(
        name, nullptr, [this, handler](const Notification&) { (this->*handler)(); }));
  };
  observe(kAppWillTerminateNotification, &MVLViewController::onAppWillTerminate);
  observe(kAppWillResignActiveNotification, &MVLViewController::onAppWillResignActive);
  observe(kAppDidBecomeActiveNotification, &MVLViewController::onAppDidBecomeActive);
  observe(kAppWillEnterForegroundNotification, &MVLViewController::onAppWillEnterForeground);
  observe(kAppDidEnterBackgroundNotification, &MVLViewController::onAppDidEnterBackground);
  observe(kPageDidLoadNotification, &MVLViewController::onPageDidLoad);
  // Registered apart from the others because didReceiveMemoryWarning returns a bool, which does
  // not fit the handler type of the helper above.
  _observations.push_back(
      center.addObserver(kAppMemoryWarningNotification, nullptr,
                         [this](const Notification&) { didReceiveMemoryWarning(); }));
}

// A missing file ends construction with an exception, while a parse that returns false is only
// logged. In that case the settings stay empty and _whitelist stays null, which is why the code
// that uses the whitelist tests it first.
void MVLViewController::loadSettings() {
  const auto path = _package.pathForResource("config", "xml");
  if (!path) {
    throw FatalError(
        "ERROR: config.xml does not exist. Please run "
        "mavrel-ios/bin/mavrel_plist_to_config_xml path/to/project.");
  }
  auto parser = std::make_unique<MVLConfigParser>();
  if (!parser->parse(readFile(*path))) {
    log("Failed to initialize XML parser.");
    return;
  }
  adoptConfiguration(std::move(parser));
}

// Replaces the whole configuration at once, both at construction and on a reload. Most fields are
// moved out of the parser, so read the members of this class afterwards, not the parser's.
void MVLViewController::adoptConfiguration(std::unique_ptr<MVLConfigParser> parser) {
  _pluginsMap = std::move(parser->pluginsDict);
  _startupPluginNames = std::move(parser->startupPluginNames);
  _whitelist = std::make_unique<MVLWhitelist>(parser->whitelistHosts);
  _settings = std::move(parser->settings);
  _wwwFolderName = "www";
  // Has to be read before the parser itself is moved into _configParser on the next line.
  _startPage = parser->startPage.value_or("index.html");
  _configParser = std::move(parser);
  // The new whitelist and start page know nothing of a development server set earlier, so it is
  // put back after every reload.
  admitDevelopmentServer();
}

void MVLViewController::setDevelopmentServer(const Url& url) {
  _developmentServer = url;
  admitDevelopmentServer();
}

// Does nothing until both the server and the whitelist are there, so setDevelopmentServer works
// before or after a configuration is adopted. The configured start page is overwritten by the
// server's URL.
void MVLViewController::admitDevelopmentServer() {
  if (!_developmentServer || !_whitelist) {
    return;
  }
  const Url& url = *_developmentServer;
  _startPage = url.absoluteString();
  const std::string origin = originOf(url);
  _whitelist->addWhiteListEntry(origin + "/*");
  // The server's hot reload talks over a web socket to the same host and port.
  const std::string_view socketScheme = url.scheme() == "https" ? "wss" : "ws";
  _whitelist->addWhiteListEntry(
      fmt::format("{}{}/*", socketScheme, origin.substr(url.scheme().size())));
}

// Reads and parses the new file completely before it touches anything in use, so each return of
// Kept leaves plugins, settings and page as they were. After that it repeats the setup steps of
// viewDidLoad on the existing view.
MVLViewController::ConfigurationReload MVLViewController::reloadConfiguration(
    std::vector<std::string>* restartNeeded) {
  const auto path = _package.pathForResource("config", "xml");
  if (!path) {
    log("mavrel: config.xml is missing; the last good configuration stays.");
    return ConfigurationReload::Kept;
  }
  auto parser = std::make_unique<MVLConfigParser>();
  // At construction a FatalError from the parser may end the start; here a running app must
  // survive a half-edited file, so it becomes Kept.
  try {
    if (!parser->parse(readFile(*path))) {
      log("Failed to initialize XML parser.");
      return ConfigurationReload::Kept;
    }
  } catch (const FatalError& error) {
    logf("mavrel: config.xml does not parse ({}); the last good configuration stays.",
         error.what());
    return ConfigurationReload::Kept;
  }
  // A copy, because adoptConfiguration overwrites _settings and the comparison below needs the old
  // values.
  const Settings before = _settings;
  // The live plugins must go first: getCommandInstance returns an existing object of a class, so
  // old instances would otherwise outlive the new configuration.
  disposePlugins();
  adoptConfiguration(std::move(parser));
  // The same default as in viewDidLoad, filled in before the comparison. With "cloud" in force and
  // a new file that does not name the setting, both sides read "cloud" and no restart is reported;
  // a new value of "local" is reported.
  if (!settingForKey("BackupWebStorage")) {
    setSetting("cloud", "BackupWebStorage");
  }
  std::vector<std::string> changed;
  // The web view's storage folders are chosen once, before the first page.
  for (const std::string_view name : {"BackupWebStorage"}) {
    if (settingValue(before, name) != settingForKey(name)) {
      changed.emplace_back(name);
    }
  }
  // userAgent() returns its cached text while there is one, so changed OverrideUserAgent or
  // AppendUserAgent settings would have no effect without this.
  _userAgent.reset();
  _webView->setUserAgent(userAgent());
  applyPreferences();
  applyRequestFilter();
  startStartupPlugins();
  registerPluginWithClassName(std::make_unique<MVLHandleOpenURL>(_webView.get()),
                              "MVLHandleOpenURL");
  reloadStartPage();
  if (restartNeeded) {
    *restartNeeded = changed;
  }
  return changed.empty() ? ConfigurationReload::Applied
                         : ConfigurationReload::AppliedButRestartNeeded;
}

// All plugins are disposed while the others still exist, and only then destroyed together.
void MVLViewController::disposePlugins() {
  for (auto& [name, plugin] : _pluginObjects) {
    plugin->dispose();
  }
  _pluginObjects.clear();
}

// Used for reloads: a start page that cannot be found is only logged and the view keeps what it
// shows, whereas loadStartPage falls back to an error page.
void MVLViewController::reloadStartPage() {
  if (const auto url = appUrl()) {
    _webView->loadRequest(URLRequest{*url, *url, 0, kStartPageTimeout});
    return;
  }
  logf("ERROR: Start Page at '{}/{}' was not found.", _wwwFolderName, _startPage);
}

std::optional<std::string> MVLViewController::settingForKey(std::string_view name) const {
  return settingValue(_settings, name);
}

void MVLViewController::setSetting(std::string_view value, std::string_view name) {
  // Names are stored in lowercase, so "BackupWebStorage" is kept under "backupwebstorage" and
  // replaces an earlier value whatever its spelling.
  _settings.insert_or_assign(asciiLowercase(name), std::string(value));
}

void MVLViewController::viewDidLoad() {
  // Plugins find their folders in place from the first run on, as on a phone.
  if (std::string failure; !currentPlatform().directories().create(&failure)) {
    logf("Unable to create the application's folders: {}", failure);
  }
  if (!settingForKey("BackupWebStorage")) {
    setSetting("cloud", "BackupWebStorage");
  }
  // Comes before the view is created, because the storage folders have to be in place by then. The
  // setting has a value here thanks to the default above.
  MVLLocalStorage::fixupDatabaseLocationsWithBackupType(*settingForKey("BackupWebStorage"));
  // A view that is already there is kept.
  if (!_webView) {
    _webView = currentPlatform().createWebView();
  }
  _webViewDelegate = std::make_unique<MVLWebViewDelegate>(this);
  _webView->setDelegate(_webViewDelegate.get());
  // Must precede the first page load: requests that name a controller number are matched against
  // this registration, and the first one also installs the interceptor with this controller's
  // whitelist.
  MVLURLProtocol::registerViewController(*this);
  _webView->setScriptMessageHandler(
      [this](std::string message) { onScriptMessage(std::move(message)); });
  // Takes batches whose binary parts travel beside the text; the bytes stay with their batch in
  // the queue, which runs at once.
  _webView->setBatchWithBytesHandler([this](std::string batch, BatchBytes bytes) {
    _commandQueue->enqueueCommandBatch(std::move(batch), std::move(bytes));
    _commandQueue->executePending();
  });
  // onCloseRequested is looked up when the page closes, so it may be set or replaced after this
  // point.
  _webView->setCloseHandler([this] {
    if (onCloseRequested) {
      onCloseRequested();
    }
  });
  applyPreferences();
  applyRequestFilter();
  startStartupPlugins();
  // Registered by class name without an entry in the plugin map, so it does not depend on the
  // configuration naming it.
  registerPluginWithClassName(std::make_unique<MVLHandleOpenURL>(_webView.get()),
                              "MVLHandleOpenURL");
  // A free lock calls back inside this call, so everything loadStartPage needs has to be set up
  // above. A busy one calls back later, perhaps after this controller is gone; the weak pointer to
  // _lifetime detects that, which a captured this could not.
  MVLUserAgentUtil::acquireLock(
      [weak = std::weak_ptr(_lifetime)](MVLUserAgentUtil::LockToken token) {
        if (const auto alive = weak.lock()) {
          (*alive)->loadStartPage(token);
          return;
        }
        // The controller went while it waited: pass the lock on.
        MVLUserAgentUtil::releaseLock(token);
      });
}

void MVLViewController::applyPreferences() {
  WebView& view = *_webView;
  view.setSetting("scalesPageToFit", settingIsTrue(_settings, "EnableViewportScale", false));
  // The storage plugin is registered only for the "local" setting and only where the registry has
  // the class; with "cloud" nothing is created.
  if (settingForKey("BackupWebStorage") == "local" &&
      MVLPluginRegistry::shared().hasClass("MVLLocalStorage")) {
    registerPluginWithClassName(MVLPluginRegistry::shared().create("MVLLocalStorage", &view),
                                "MVLLocalStorage");
  }
  view.setSetting("allowsInlineMediaPlayback",
                  settingIsTrue(_settings, "AllowInlineMediaPlayback", false));
  view.setSetting("mediaPlaybackRequiresUserAction",
                  settingIsTrue(_settings, "MediaPlaybackRequiresUserAction", true));
  view.setSetting("fastLane", settingIsTrue(_settings, "FastLane", true));
  // DisallowOverscroll, when present, decides alone, even if it is false: UIWebViewBounce is then
  // not looked at. Bouncing is touched only to turn it off.
  if (const auto disallow = settingForKey("DisallowOverscroll")) {
    if (settingIsTrue(*disallow)) {
      view.setScrollBounces(false);
    }
  } else if (const auto bounce = settingForKey("UIWebViewBounce");
             bounce && !settingIsTrue(*bounce)) {
    view.setScrollBounces(false);
  }
  // A missing setting counts as not "fast" and gives the normal rate too; the comparison is exact,
  // so "Fast" does as well.
  if (settingForKey("UIWebViewDecelerationSpeed") != "fast") {
    view.setNormalDecelerationRate();
  }
  view.setSetting("keyboardDisplayRequiresUserAction",
                  settingIsTrue(_settings, "KeyboardDisplayRequiresUserAction", true));
  view.setSetting("suppressesIncrementalRendering",
                  settingIsTrue(_settings, "SuppressesIncrementalRendering", false));
  view.setSetting("gapBetweenPages", settingFloat(settingForKey("GapBetweenPages").value_or("0")));
  view.setSetting("pageLength", settingFloat(settingForKey("PageLength").value_or("0")));
  // The view receives the position in the list, so the order of the names must not change. An
  // unknown word gives 0, the same as the default "page".
  view.setSetting("paginationBreakingMode",
                  indexIn(asciiLowercase(settingForKey("PaginationBreakingMode").value_or("page")),
                          {"page", "column"}));
  // Works like the breaking mode above: "LeftToRight" is lowered to "lefttoright" and gives 1, and
  // an unknown word gives 0, "unpaginated".
  view.setSetting(
      "paginationMode",
      indexIn(asciiLowercase(settingForKey("PaginationMode").value_or("unpaginated")),
              {"unpaginated", "lefttoright", "toptobottom", "bottomtotop", "righttoleft"}));
}

void MVLViewController::applyRequestFilter() {
  // Without a whitelist every address passes, but frames still read none of the app's files.
  auto filter = _whitelist ? _whitelist->requestFilter() : std::nullopt;
  if (!filter) {
    filter = RequestFilter{{".*"}, {}, {}, {}};
  }
  // Pages of the package and inline documents are the page's own; the schemes the host answers
  // itself ask the whitelist on their own (request interception's 401).
  for (const std::string_view scheme : std::initializer_list<std::string_view>{
           "file", "data", "blob", "about", "qix", "mvlfile", kPackageScheme}) {
    // Turns a scheme into an expression anchored at the start, such as "^file:", so the word
    // elsewhere in a URL does not match.
    filter->allowed.push_back(fmt::format("^{}:", scheme));
  }
  filter->privateSchemes = {"mvlfile", std::string(kPackageScheme)};
  // Worked out from the current start page, so the filter has to be applied again whenever the
  // configuration changes.
  filter->ownDocuments = ownDocumentExpressions();
  _webView->setRequestFilter(std::move(filter));
}

std::vector<std::string> MVLViewController::ownDocumentExpressions() const {
  // The package's origin where the backend serves one, and the start page's when it is remote.
  std::vector<std::string> expressions;
  const auto webRoot = std::filesystem::absolute(_package.root() / _wwwFolderName);
  const auto addOrigin = [&expressions](const std::optional<Url>& url) {
    // A URL that is missing or has no origin of its own ends up as "null" and adds no expression.
    const std::string origin = url ? originOf(*url) : "null";
    if (origin != "null") {
      // The origin is plain text going into a regular expression: unescaped, the dot of a host
      // "a.b" would match "axb" too. GLib allocates the result, and g_autofree releases it at the
      // end of the block.
      g_autofree char* literal = g_regex_escape_string(origin.c_str(), -1);
      // The slash closes the origin, so an expression for port 80 does not match port 8080.
      expressions.push_back(fmt::format("^{}/", literal));
    }
  };
  // Only the origin of the result is used; index.html merely serves as a file to ask about.
  addOrigin(currentPlatform().packageURL(_package.identifier(), webRoot, webRoot / "index.html"));
  if (_startPage.find("://") != std::string::npos) {
    addOrigin(Url::parse(_startPage));
  }
  return expressions;
}

// Creating the plugin is the whole purpose: getCommandInstance stores it, so its result is ignored
// here. A name without an entry in the plugin map creates nothing.
void MVLViewController::startStartupPlugins() {
  if (_startupPluginNames.empty()) {
    return;
  }
  MVLTimer::start("TotalPluginStartup");
  for (const auto& name : _startupPluginNames) {
    MVLTimer::start(name);
    getCommandInstance(name);
    MVLTimer::stop(name);
  }
  MVLTimer::stop("TotalPluginStartup");
}

void MVLViewController::loadStartPage(MVLUserAgentUtil::LockToken token) {
  // Kept so that didFinishLoad, didFailLoad or the destructor can give the lock back.
  _userAgentLockToken = token;
  // Throws if the token is not the current one, and must come before the load that is to use this
  // agent.
  MVLUserAgentUtil::setUserAgent(userAgent(), token, *_webView);
  if (const auto url = appUrl()) {
    _webView->loadRequest(URLRequest{*url, *url, 0, kStartPageTimeout});
    return;
  }
  // Falls back in two steps: the configured error page if it resolves, else the message as an
  // inline page. appUrl has set _loadFromString by now when the page was missing from the package,
  // which lets shouldStartLoad pass the inline page.
  const auto message =
      fmt::format("ERROR: Start Page at '{}/{}' was not found.", _wwwFolderName, _startPage);
  log(message);
  if (errorUrl()) {
    loadErrorPage(message);
    return;
  }
  _webView->loadHTMLString(fmt::format("<html><body> {} </body></html>", message), std::nullopt);
}

void MVLViewController::loadErrorPage(const std::string& message) {
  const auto error = errorUrl();
  if (!error) {
    return;
  }
  // The message is escaped because a "#" or "&" in it would otherwise end the error parameter
  // early.
  if (const auto url = Url::resolve(*error, "?error=" + percentEscape(message))) {
    log(url->absoluteString());
    _webView->loadRequest(URLRequest{*url, *url});
  }
}

std::optional<Url> MVLViewController::resolvePackageURL(std::string_view page) const {
  // Query and fragment are not part of the file name. For "index.html?x=1#top" the cut is at 10:
  // "index.html" is looked up, and "?x=1#top" is put back at the end. Without either, the cut is
  // npos and the whole text is the name.
  const auto cut = page.find_first_of("?#");
  const auto path = _commandDelegate->pathForResource(page.substr(0, cut));
  if (!path) {
    return std::nullopt;
  }
  const auto absolute = std::filesystem::absolute(*path);
  const auto served = currentPlatform().packageURL(
      _package.identifier(), std::filesystem::absolute(_package.root() / _wwwFolderName), absolute);
  // Where the platform serves the package under no URL of its own, the page is loaded straight
  // from its file.
  const Url file = served.value_or(Url::fileURL(absolute.string()));
  if (cut == std::string_view::npos) {
    return file;
  }
  return Url::resolve(file, page.substr(cut));
}

// Decides in this order: a start page that is a full URL, a folder that is one, then a file of the
// package. An empty result means that the URL did not parse or the file was not found.
std::optional<Url> MVLViewController::appUrl() {
  if (_startPage.find("://") != std::string::npos) {
    return Url::parse(_startPage);
  }
  if (_wwwFolderName.find("://") != std::string::npos) {
    return Url::parse(_wwwFolderName + "/" + _startPage);
  }
  auto url = resolvePackageURL(_startPage);
  if (!url) {
    // Leaves a note for shouldStartLoad that the next page may come from a string, so this method
    // is not a plain query.
    _loadFromString = true;
  }
  return url;
}

// Empty when ErrorUrl is not set, does not parse or names no file of the package; unlike appUrl it
// changes nothing.
std::optional<Url> MVLViewController::errorUrl() const {
  const auto setting = settingForKey("ErrorUrl");
  if (!setting) {
    return std::nullopt;
  }
  if (setting->find("://") != std::string::npos) {
    return Url::parse(*setting);
  }
  return resolvePackageURL(*setting);
}

// Goes from service name to class name to object. Objects are kept by class, so two services
// mapped to one class share an instance, and the first request for a class creates it. Null means
// an unmapped name or an unregistered class.
MVLPlugin* MVLViewController::getCommandInstance(std::string_view serviceName) {
  const auto mapped = _pluginsMap.find(asciiLowercase(serviceName));
  if (mapped == _pluginsMap.end()) {
    return nullptr;
  }
  const std::string& className = mapped->second;
  if (const auto live = _pluginObjects.find(className); live != _pluginObjects.end()) {
    return live->second.get();
  }
  auto plugin = MVLPluginRegistry::shared().create(className, _webView.get());
  if (!plugin) {
    logf("MVLPlugin class {} (pluginName: {}) does not exist.", className, serviceName);
    return nullptr;
  }
  // Taken before ownership moves into _pluginObjects, which owns the plugin from then on.
  MVLPlugin* created = plugin.get();
  registerPluginWithClassName(std::move(plugin), className);
  return created;
}

void MVLViewController::registerPluginWithClassName(std::unique_ptr<MVLPlugin> plugin,
                                                    const std::string& className) {
  if (!plugin) {
    return;
  }
  plugin->setViewController(this);
  plugin->setCommandDelegate(_commandDelegate);
  MVLPlugin* registered = plugin.get();
  // The plugin is stored before it is initialized, so a lookup of its class during
  // pluginInitialize finds it and creates no second one. An earlier plugin of the same class is
  // replaced and destroyed.
  _pluginObjects.insert_or_assign(className, std::move(plugin));
  registered->pluginInitialize();
}

void MVLViewController::registerPluginWithPluginName(std::unique_ptr<MVLPlugin> plugin,
                                                     std::string_view pluginName) {
  if (!plugin) {
    return;
  }
  // Copied while the plugin is still held here; the move below empties the pointer.
  const std::string className(plugin->className());
  _pluginsMap.insert_or_assign(asciiLowercase(pluginName), className);
  registerPluginWithClassName(std::move(plugin), className);
}

// Builds the text once and keeps it until a reload clears it. The base comes from _baseUserAgent,
// else from OverrideUserAgent, else from the platform's default.
std::string MVLViewController::userAgent() {
  if (_userAgent) {
    return *_userAgent;
  }
  std::string base;
  if (_baseUserAgent) {
    base = *_baseUserAgent;
  } else if (auto overridden = settingForKey("OverrideUserAgent")) {
    base = *overridden;
  } else {
    base = MVLUserAgentUtil::originalUserAgent();
  }
  if (const auto append = settingForKey("AppendUserAgent")) {
    _userAgent = fmt::format("{} {}", base, *append);
  } else {
    // The number in parentheses lets request interception find the controller: identity 3 turns
    // "Agent" into "Agent (3)", and the reader takes the digits after the last "(". With
    // AppendUserAgent no number is added, so requests then rely on their "vc" header.
    _userAgent = fmt::format("{} ({})", base, identity());
  }
  return *_userAgent;
}

void MVLViewController::javascriptAlert(std::string_view text) {
  // A JSON string literal: a quote in the text must not end the script's string.
  _commandDelegate->evalJs(fmt::format("alert({});", compactJSONText(std::string(text))));
}

// Only the first scheme of the first URL type counts. The package's data may have any shape, so
// each level is checked before it is entered, and a mismatch gives an empty result.
std::optional<std::string> MVLViewController::appURLScheme() const {
  const Json& info = _package.infoDictionary();
  const auto types = info.find("CFBundleURLTypes");
  if (types == info.end() || !types->is_array() || types->empty() || !(*types)[0].is_object()) {
    return std::nullopt;
  }
  const auto schemes = (*types)[0].find("CFBundleURLSchemes");
  if (schemes == (*types)[0].end() || !schemes->is_array() || schemes->empty() ||
      !(*schemes)[0].is_string()) {
    return std::nullopt;
  }
  return (*schemes)[0].get<std::string>();
}

bool MVLViewController::URLisAllowed(const Url& url) const {
  return !_whitelist || _whitelist->URLIsAllowed(url);
}

void MVLViewController::onScriptMessage(std::string message) {
  // The messenger exists only in the top-level document, so only the host's own page gets here.
  if (message.empty()) {
    // An empty message is only a signal that commands wait in the page; any other message is the
    // batch itself.
    _commandQueue->fetchCommandsFromJs();
  } else {
    _commandQueue->enqueueCommandBatch(std::move(message));
  }
  _commandQueue->executePending();
}

// Navigation policy and page events.

bool MVLViewController::shouldStartLoad(WebView& webView, const URLRequest& request,
                                        NavigationType navigationType) {
  const Url& url = request.url;
  // Only the host's own page may hand over commands: a frame's document never can.
  const bool fromHostPage = request.initiatedByMainFrame;
  // Such a URL is a signal and not a place to go, so the load is refused whoever sent it; only the
  // main frame's signal makes the queue fetch.
  if (url.scheme() == "qix") {
    if (fromHostPage) {
      _commandQueue->fetchCommandsFromJs();
      _commandQueue->executePending();
    }
    return false;
  }
  const auto& fragment = url.fragment();
  // The signal is a fragment change of the document shown; a load of another document never is.
  const auto shown = webView.request();
  if (fragment && (fragment->starts_with("%01") || fragment->starts_with("%02")) && fromHostPage &&
      url == request.mainDocumentURL && shown &&
      shown->url.withoutFragment() == url.withoutFragment()) {
    // The marker is three characters long in its escaped form: "%01abc" leaves "abc" as the batch,
    // and "%01" alone leaves nothing, which means that the commands have to be fetched.
    const std::string batch = fragment->substr(3);
    if (batch.empty()) {
      _commandQueue->fetchCommandsFromJs();
    } else if (auto text = percentUnescape(batch)) {
      _commandQueue->enqueueCommandBatch(std::move(*text));
    } else {
      log("ERROR: Dropping a command batch that is not valid percent-encoded UTF-8.");
    }
    _commandDelegate->flushCommandQueueWithDelayedJs();
    return false;
  }
  // A plugin asked here may create others: ask those that were live when the question came.
  std::vector<MVLPlugin*> live;
  for (const auto& [name, plugin] : _pluginObjects) {
    live.push_back(plugin.get());
  }
  for (MVLPlugin* plugin : live) {
    // The first plugin that claims the request ends the matter; those after it are not asked.
    if (plugin->shouldOverrideLoadWithRequest(request, navigationType)) {
      return false;
    }
  }
  if (url.isFileURL() || url.scheme() == kPackageScheme) {
    return true;
  }
  // Lets a single load through and clears itself. It stands before the test for "about", so an
  // inline page that arrives under such a URL is not refused.
  if (_loadFromString) {
    _loadFromString = false;
    return true;
  }
  if (url.scheme() == "about") {
    return false;
  }
  if (url.scheme() == "data") {
    return true;
  }
  // The whitelist decides what the view loads. A URL the view cannot load (mailto:, tel:, sms:,
  // another application's scheme) goes to another application, whatever the whitelist admits:
  // loaded, it would fail without a word.
  if (webView.canHandleRequest(request) && _whitelist &&
      _whitelist->schemeIsAllowed(url.scheme())) {
    // A URL refused here goes nowhere: it is not offered to other applications.
    return _whitelist->URLIsAllowed(url);
  }
  // Another application acts for the user: only the page itself may send a URL there, never a
  // frame (sandboxed, of another origin or of a file system) and never unasked.
  if (!request.initiatedByMainFrame || request.url != request.mainDocumentURL) {
    logf("mavrel: a frame's navigation to {} is not handed to other applications.",
         oneLine(url.absoluteString()));
    return false;
  }
  // When no other application takes the URL, it is offered to the plugins as a notification.
  if (!currentPlatform().openExternally(url)) {
    // Sent by the host, so the page's `handleOpenURL` does not take it for another
    // application's.
    NotificationCenter::shared().post(kPluginHandleOpenURLNotification, url, this);
  }
  return false;
}

// Plugin objects live on across page loads; nothing is disposed here, and the notification is how
// they learn that the old page has gone.
void MVLViewController::didStartLoad(WebView& webView) {
  log("Resetting plugins due to page load.");
  _commandQueue->resetRequestId();
  NotificationCenter::shared().post(kPluginResetNotification, &webView, &webView);
}

void MVLViewController::didFinishLoad(WebView& webView) {
  const auto request = webView.request();
  logf("Finished load of: {}", request ? request->url.absoluteString() : std::string());
  // Sets the token to 0, so later page loads of this view release nothing. A waiting controller
  // may begin its own load inside this call.
  MVLUserAgentUtil::releaseLock(_userAgentLockToken);
  NotificationCenter::shared().post(kPageDidLoadNotification, &webView, &webView);
}

void MVLViewController::didFailLoad(WebView&, const WebError& error) {
  // Without this a failed page would hold the lock until the controller is destroyed, and the
  // waiting ones could not load.
  MVLUserAgentUtil::releaseLock(_userAgentLockToken);
  const auto message = fmt::format("Failed to load webpage with error: {}", error.description);
  log(message);
  loadErrorPage(message);
}

void MVLViewController::onAppWillResignActive() {
  _commandDelegate->evalJsScheduledOnRunLoop("mavrel.fireDocumentEvent('resign');", false);
}

void MVLViewController::onAppDidEnterBackground() {
  _commandDelegate->evalJsScheduledOnRunLoop("mavrel.fireDocumentEvent('pause', null, true);",
                                             false);
}

void MVLViewController::onAppWillEnterForeground() {
  _commandDelegate->evalJs("mavrel.fireDocumentEvent('resume');");
}

void MVLViewController::onAppDidBecomeActive() {
  _commandDelegate->evalJs("mavrel.fireDocumentEvent('active');");
}

// Empties the temporary folder but leaves the folder itself. Failures are taken as error codes, so
// the file system calls do not interrupt the shutdown with an exception.
void MVLViewController::onAppWillTerminate() {
  const auto& temporary = currentPlatform().directories().temporary;
  std::error_code error;
  if (!std::filesystem::exists(temporary, error)) {
    return;
  }
  for (const auto& entry : std::filesystem::directory_iterator(temporary, error)) {
    // A code of its own for each entry: one that cannot be removed is logged and the rest are
    // still tried.
    std::error_code removeError;
    std::filesystem::remove_all(entry.path(), removeError);
    if (removeError) {
      logf("Failed to delete: {} (error: {})", entry.path().string(), removeError.message());
    }
  }
}

void MVLViewController::onPageDidLoad() {
  if (_openURL) {
    // Copied and cleared before delivery, so the page receives the URL once and a later load does
    // not repeat it.
    const Url waiting = *_openURL;
    _openURL.reset();
    processOpenUrl(waiting, true);
  }
}

// Goes through all plugins even after a hit, so that each pending one is logged. True means that
// nothing stands in the way of a purge.
bool MVLViewController::didReceiveMemoryWarning() {
  bool pending = false;
  for (const auto& [name, plugin] : _pluginObjects) {
    if (plugin->hasPendingOperation()) {
      logf(
          "Plugin '{}' has a pending operation, memory purge is delayed for "
          "didReceiveMemoryWarning.",
          name);
      pending = true;
    }
  }
  return !pending;
}

void MVLViewController::processOpenUrl(const Url& url, bool pageLoaded) {
  const auto deliver = [this](const Url& target) {
    if (_webView) {
      // The doubled braces are format escapes for single ones. The typeof test keeps a page
      // without such a function from raising an error.
      _webView->evaluate(
          fmt::format("if (typeof handleOpenURL === 'function') {{ handleOpenURL(\"{}\");}}",
                      scriptSafeText(target)));
    }
  };
  // The caller knows that the page is ready, so the question about its state is skipped.
  if (pageLoaded) {
    deliver(url);
    return;
  }
  if (!_webView) {
    return;
  }
  // The answer comes through a callback. If the page is still loading, the URL waits in _openURL
  // for onPageDidLoad; a second one arriving meanwhile replaces it.
  _webView->evaluate("document.readyState", [this, url, deliver](const std::string& readyState) {
    if (readyState == "loaded" || readyState == "complete") {
      deliver(url);
    } else {
      _openURL = url;
    }
  });
}

// Rotation.

int MVLViewController::mapIosOrientationToJsOrientation(int orientation) {
  // Turns the number into the degrees the page expects: 3 gives 90 and 4 gives -90, while portrait
  // and unknown numbers give 0.
  switch (orientation) {
    case 2:
      return 180;
    case 3:
      return 90;
    case 4:
      return -90;
    default:
      return 0;
  }
}

bool MVLViewController::supportsOrientation(int orientation) const {
  return std::find(_supportedOrientations.begin(), _supportedOrientations.end(), orientation) !=
         _supportedOrientations.end();
}

void MVLViewController::shouldAutorotateToInterfaceOrientation(
    int orientation, std::function<void(bool)> completion) {
  // With no page to ask, the package's list decides and completion runs before this method
  // returns.
  if (!_webView) {
    completion(supportsOrientation(orientation));
    return;
  }
  _webView->evaluate(
      fmt::format("window.shouldRotateToOrientation && window.shouldRotateToOrientation({});",
                  mapIosOrientationToJsOrientation(orientation)),
      [this, orientation, completion = std::move(completion)](const std::string& answer) {
        // A page without the function gives no answer text, and the package's list decides. Any
        // other answer overrides the list, in both directions.
        completion(answer.empty() ? supportsOrientation(orientation) : settingIsTrue(answer));
      });
}

void MVLViewController::supportedInterfaceOrientations(
    std::function<void(unsigned mask)> completion) {
  // The page answers each orientation in turn; the mask is complete after the fourth answer.
  struct Gathering {
    unsigned mask = 0;
    int answered = 0;
    std::function<void(unsigned)> completion;
  };
  // Shared by the four callbacks, which may run after this method has returned; the last one to go
  // frees it.
  auto gathering = std::make_shared<Gathering>();
  gathering->completion = std::move(completion);
  for (int orientation = 1; orientation <= 4; ++orientation) {
    shouldAutorotateToInterfaceOrientation(orientation, [gathering, orientation](bool allowed) {
      if (allowed) {
        // The bit's position is the orientation number, so bit 0 stays unused: portrait (1) and
        // landscape right (3) give 2 + 8 = 10.
        gathering->mask |= 1u << orientation;
      }
      // Counts refusals as well as consents, so completion runs once whatever the answers are.
      // Without a web view this happens before the method returns.
      if (++gathering->answered == 4) {
        gathering->completion(gathering->mask);
      }
    });
  }
}

}  // namespace mavrel
