/*
 * Backs the platform interface with GTK: WebKitGTK views, GIO for opening links, and a key file
 * for user defaults. Both kinds of web view draw on one lazily created network session, so they
 * share cookies, cache and stored web data. Cookie deletion works on that same session and creates
 * it if no view has done so yet. Where the web data lives is read from the user defaults once,
 * when the session is made.
 */
#include "platform/gtk/GtkPlatform.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <webkit/webkit.h>

#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/gtk/GtkWebView.h"

namespace mavrel {

// The defaults path is taken from the member because the parameter has already been moved from.
// This needs _directories to be declared before _userDefaults, since members are initialized in
// declaration order.
GtkPlatform::GtkPlatform(AppDirectories directories, Options options)
    : _directories(std::move(directories)),
      _options(options),
      _userDefaults(_directories.preferences / "defaults.ini") {}

GtkPlatform::~GtkPlatform() = default;

std::filesystem::path GtkPlatform::webDataDirectory() const {
  // Only the exact text "false" moves the data to the caches folder; other values keep it in the
  // library folder.
  const bool backedUp = _userDefaults.stringForKey("WebKitStoreWebDataForBackup") != "false";
  return (backedUp ? _directories.library : _directories.caches) / "WebKit";
}

WebKitNetworkSession* GtkPlatform::networkSession() {
  // A change to the backup preference after this point has no effect on the session already held.
  if (!_networkSession) {
    const auto data = webDataDirectory();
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
      GtkWebView::Configuration{networkSession(), _options.developerExtras});
}

std::unique_ptr<WebView> GtkPlatform::createBrowserWebView() {
  // The extra false is what sets this view apart from the one createWebView makes; session and
  // developer extras are the same.
  return std::make_unique<GtkWebView>(
      GtkWebView::Configuration{networkSession(), _options.developerExtras, false});
}

void GtkPlatform::deleteCookies(bool sessionOnly, std::function<void()> done) {
  struct Deletion {
    bool sessionOnly;
    std::function<void()> done;
  };
  WebKitCookieManager* cookies = webkit_network_session_get_cookie_manager(networkSession());
  webkit_cookie_manager_get_all_cookies(
      cookies, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap object passed as user data, so it is freed however the callback
        // ends.
        const std::unique_ptr<Deletion> deletion(static_cast<Deletion*>(data));
        auto* manager = WEBKIT_COOKIE_MANAGER(source);
        g_autoptr(GError) error = nullptr;
        // On failure the list is null: the loop deletes nothing, yet done is still handed on
        // below.
        GList* all = webkit_cookie_manager_get_all_cookies_finish(manager, result, &error);
        for (GList* item = all; item; item = item->next) {
          auto* cookie = static_cast<SoupCookie*>(item->data);
          const char* domain = soup_cookie_get_domain(cookie);
          // Cookies of this pseudo-domain survive both modes of deletion.
          const bool kept = domain && std::string_view(domain) == ".^filecookies^";
          // A cookie without an expiry date is a session cookie. With sessionOnly set, one that
          // has a date stays; without it, both kinds go.
          if (!kept && (!deletion->sessionOnly || !soup_cookie_get_expires(cookie))) {
            // Queued before any later request of the browser reaches the network process.
            webkit_cookie_manager_delete_cookie(manager, cookie, nullptr, nullptr, nullptr);
          }
        }
        g_list_free_full(all, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        // The deletions are queued by now but not confirmed, as no callback is given for them.
        RunLoop::main().shieldFatalError(deletion->done);
      },
      new Deletion{sessionOnly, std::move(done)});
}

bool GtkPlatform::openExternally(const Url& url) {
  g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme(url.scheme().c_str());
  // Asking for a handler first lets a scheme that no application serves return false without
  // logging an attempt.
  if (!handler) {
    return false;
  }
  logf("Opening externally: {}", url.absoluteString());
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.absoluteString().c_str(), nullptr, &error)) {
    logf("mavrel: cannot open {}: {}", url.absoluteString(), error->message);
    return false;
  }
  return true;
}

std::string GtkPlatform::deviceModel() const {
  return machineModel();
}
std::string GtkPlatform::systemVersion() const {
  // The web engine belongs to the system here: a new WebKitGTK, or another backend's stored user
  // agent, must not pass for this one's.
  return fmt::format("{} WebKitGTK/{}.{}.{}", machineSystemVersion(), webkit_get_major_version(),
                     webkit_get_minor_version(), webkit_get_micro_version());
}
std::string GtkPlatform::localeIdentifier() const {
  return machineLocaleIdentifier();
}

}  // namespace mavrel
