/*
 * Connects the application to the Linux desktop: web views, cookies, links to other programs, and
 * the machine's devices. Both kinds of web view and the cookie deletion go through one network
 * session, made on first use in the folder that the user defaults choose, so they work on the same
 * cookies and stored data. A package URL is handed out together with a scheme handler that serves
 * the files behind it. The port factories turn on the headless option: such a run gets the base
 * class's ports, a windowed one those of the machine.
 */
#include "backends/gtk/GtkPlatform.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <webkit/webkit.h>

#include "backends/gtk/GtkWebView.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "host/PackageFiles.h"
#include "host/RequestServing.h"
#include "scripted/PhotoFolder.h"
#include "services/gstreamer/GstCamera.h"

namespace mavrel {
namespace {

// GeoClue's agent knows applications by the name of their desktop entry.
std::string desktopId() {
  // GLib returns null until a program name has been set, and a std::string must not be built from
  // null. The constructor already asks for this name, so it has to be set before the platform is
  // made.
  const char* name = g_get_prgname();
  return name ? name : "mavrel";
}

}  // namespace

// The initialisers run in the order the header declares the members. `_directories` comes first
// and takes over the argument, so the defaults file must be located through the member: the
// parameter has been moved from by then.
GtkPlatform::GtkPlatform(AppDirectories directories, Options options)
    : _directories(std::move(directories)),
      _options(options),
      _userDefaults(_directories.preferences / "defaults.ini"),
      _devices(LinuxDevices::Options{"/sys", desktopId()}) {
  // A headless run feels nothing: its vibrations stay "[device] " lines.
  if (!_options.headless) {
    _screens.useVibrator(std::make_unique<FeedbackVibrator>(desktopId()));
  }
}

GtkPlatform::~GtkPlatform() = default;

// The URL comes from the free function of the same name. When that gives none, no handler is
// registered and the remembered root stays as it was.
std::optional<Url> GtkPlatform::packageURL(std::string_view identifier,
                                           const std::filesystem::path& webRoot,
                                           const std::filesystem::path& file) {
  auto url = mavrel::packageURL(identifier, webRoot, file);
  // Further files of the same root reuse the handler already registered. With roots A, A, B the
  // handler is registered on the first and third calls.
  if (!url || _servedRoot == webRoot) {
    return url;
  }
  _servedRoot = webRoot;
  // The handler outlives this call, so it keeps its own copies of the root and the host.
  registerURLSchemeHandler(std::string(kPackageScheme),
                           [root = webRoot, host = url->host()](const Url& request) {
                             // Host names do not depend on case, hence the comparison that ignores
                             // it. A request for another host gets a 404 before any file is looked
                             // up.
                             if (g_ascii_strcasecmp(request.host().c_str(), host.c_str()) != 0) {
                               return URLSchemeResponse::text(404, "Not a file of this package");
                             }
                             return servePackageFile(root, request);
                           });
  return url;
}

std::filesystem::path GtkPlatform::webDataDirectory() const {
  // Just the exact text "false" selects the cache folder; a value such as "0" or "False" still
  // means the library folder.
  const bool backedUp = _userDefaults.stringForKey("WebKitStoreWebDataForBackup") != "false";
  return (backedUp ? _directories.library : _directories.caches) / "WebKit";
}

// The folder is read once, when the session is made, so a later change of the user default does
// not move an open session. The caller gets a borrowed pointer; the platform keeps the reference.
WebKitNetworkSession* GtkPlatform::networkSession() {
  if (!_networkSession) {
    const auto data = webDataDirectory();
    // WebKit's disk cache goes under the caches folder even when the web data itself is kept in
    // the library folder.
    const auto cache = _directories.caches / "WebKitCache";
    _networkSession =
        GObjectPtr<WebKitNetworkSession>(webkit_network_session_new(data.c_str(), cache.c_str()));
    // The shared cookie store accepts every cookie.
    webkit_cookie_manager_set_accept_policy(
        webkit_network_session_get_cookie_manager(_networkSession.get()),
        WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
  }
  return _networkSession.get();
}

std::unique_ptr<WebView> GtkPlatform::createWebView() {
  return std::make_unique<GtkWebView>(
      GtkWebView::Configuration{.networkSession = networkSession(),
                                .developerExtras = _options.developerExtras,
                                .headless = _options.headless});
}

// Differs from createWebView() only in `bridge`. The session is the same one, so a cookie set in
// either kind of view is there for the other.
std::unique_ptr<WebView> GtkPlatform::createBrowserWebView() {
  return std::make_unique<GtkWebView>(
      GtkWebView::Configuration{.networkSession = networkSession(),
                                .developerExtras = _options.developerExtras,
                                .headless = _options.headless,
                                .bridge = false});
}

// Returns before anything is deleted. The cookies are listed asynchronously, then a deletion is
// queued for each match, and `done` is handed on once all are queued, without waiting for them to
// finish. If the listing fails the list is null, so nothing is deleted and `done` is still handed
// on.
void GtkPlatform::deleteCookies(bool sessionOnly, std::function<void()> done) {
  struct Deletion {
    bool sessionOnly;
    std::function<void()> done;
  };
  WebKitCookieManager* cookies = webkit_network_session_get_cookie_manager(networkSession());
  webkit_cookie_manager_get_all_cookies(
      cookies, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // A C callback cannot capture, so its state travels as a heap object; this pointer takes
        // it over and frees it on return.
        const std::unique_ptr<Deletion> deletion(static_cast<Deletion*>(data));
        auto* manager = WEBKIT_COOKIE_MANAGER(source);
        g_autoptr(GError) error = nullptr;
        GList* all = webkit_cookie_manager_get_all_cookies_finish(manager, result, &error);
        for (GList* item = all; item; item = item->next) {
          auto* cookie = static_cast<SoupCookie*>(item->data);
          const char* domain = soup_cookie_get_domain(cookie);
          const bool kept = domain && std::string_view(domain) == ".^filecookies^";
          // A cookie without an expiry date is a session cookie. With `sessionOnly` a cookie that
          // has a date stays and one without goes; otherwise both go. The domain tested above is
          // spared in either mode.
          if (!kept && (!deletion->sessionOnly || !soup_cookie_get_expires(cookie))) {
            // Queued before any later request of the browser reaches the network process.
            webkit_cookie_manager_delete_cookie(manager, cookie, nullptr, nullptr, nullptr);
          }
        }
        g_list_free_full(all, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        RunLoop::main().shieldFatalError(deletion->done);
      },
      new Deletion{sessionOnly, std::move(done)});
}

bool GtkPlatform::openWithDesktopApplication(const Url& url) {
  // Looked up before launching so that a missing handler gets a log line of its own, apart from a
  // launch that fails.
  g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme(url.scheme().c_str());
  if (!handler) {
    logf("mavrel: cannot open {}: no application of this desktop handles \"{}\" URLs",
         url.absoluteString(), url.scheme());
    return false;
  }
  logf("Opening externally: {}", url.absoluteString());
  g_autoptr(GError) error = nullptr;
  // True means that the launch was accepted, not that the other program has shown the page. GLib
  // fills `error` whenever this returns false, so its message can be read.
  if (!g_app_info_launch_default_for_uri(url.absoluteString().c_str(), nullptr, &error)) {
    logf("mavrel: cannot open {}: {}", url.absoluteString(), error->message);
    return false;
  }
  return true;
}

// A headless run has only the devices its devices file scripts, whatever the machine has.
std::unique_ptr<PositionPort> GtkPlatform::createPositionPort() {
  if (_options.headless) {
    return Platform::createPositionPort();
  }
  return _devices.createPositionPort();
}
std::unique_ptr<HeadingPort> GtkPlatform::createHeadingPort() {
  if (_options.headless) {
    return Platform::createHeadingPort();
  }
  return _devices.createHeadingPort();
}
std::unique_ptr<AccelerationPort> GtkPlatform::createAccelerationPort() {
  if (_options.headless) {
    return Platform::createAccelerationPort();
  }
  return _devices.createAccelerationPort();
}
std::unique_ptr<BatteryPort> GtkPlatform::createBatteryPort() {
  if (_options.headless) {
    return Platform::createBatteryPort();
  }
  return _devices.createBatteryPort();
}
std::unique_ptr<NetworkPort> GtkPlatform::createNetworkPort() {
  if (_options.headless) {
    return Platform::createNetworkPort();
  }
  return _devices.createNetworkPort();
}
std::unique_ptr<CameraPort> GtkPlatform::createCameraPort() {
  if (_options.headless) {
    return Platform::createCameraPort();
  }
  return deviceCameraPort();
}
std::unique_ptr<PhotoLibrary> GtkPlatform::createPhotoLibrary() {
  if (_options.headless) {
    return Platform::createPhotoLibrary();
  }
  // The user's own folder: using it is theirs to allow, as opening it in a file manager is.
  return folderPhotoLibrary(userPicturesFolder(), MediaAuthorization::Granted);
}

std::string GtkPlatform::deviceModel() const {
  return machineModel();
}
std::string GtkPlatform::systemVersion() const {
  // The web engine belongs to the system here: a new WebKitGTK, or another backend's stored user
  // agent, must not pass for this one's.
  return fmt::format("{} WebKitGTK/{}.{}.{}{}", machineSystemVersion(), webkit_get_major_version(),
                     webkit_get_minor_version(), webkit_get_micro_version(),
                     _options.headless ? " Headless" : "");
}
std::string GtkPlatform::localeIdentifier() const {
  return machineLocaleIdentifier();
}

}  // namespace mavrel
