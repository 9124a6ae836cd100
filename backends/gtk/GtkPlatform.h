#pragma once

#include <memory>
#include <string>

#include "backends/gtk/GtkScreens.h"
#include "base/GObjectPtr.h"
#include "host/Platform.h"
#include "host/UserDefaults.h"
#include "services/linux/LinuxDevices.h"

typedef struct _WebKitNetworkSession WebKitNetworkSession;

namespace mavrel {

/// The real Linux backend: WebKitGTK web views, user defaults in a key file under the XDG config
/// directory, and the application's folders under the XDG data, cache and runtime directories.
/// GTK must be initialised before the first web view is made.
///
/// Web data (local storage, IndexedDB, cookies) lives in "WebKit" under the Library folder when
/// the user default "WebKitStoreWebDataForBackup" is true (the "cloud" policy: the XDG data
/// directory, which backups include), else under the Caches folder (the XDG cache directory,
/// which backups skip).
class GtkPlatform final : public Platform {
 public:
  struct Options {
    bool developerExtras = false;
    /// A run nobody sees: the user agent and the system version end in "Headless", so that
    /// pages can tell, and a user agent stored by a windowed run is not taken for this one's.
    bool headless = false;
  };

  GtkPlatform(AppDirectories directories, Options options);
  ~GtkPlatform() override;

  std::unique_ptr<WebView> createWebView() override;
  /// A web view of its own web context, where the host's schemes and messengers do not exist.
  std::unique_ptr<WebView> createBrowserWebView() override;
  Screens& screens() override { return _screens; }
  GtkScreens& gtkScreens() { return _screens; }
  UserDefaults& userDefaults() override { return _userDefaults; }
  const AppDirectories& directories() const override { return _directories; }

  /// Serves the package from "mvlapp://<identifier>/": files below `webRoot` only.
  std::optional<Url> packageURL(std::string_view identifier, const std::filesystem::path& webRoot,
                                const std::filesystem::path& file) override;
  void deleteCookies(bool sessionOnly, std::function<void()> done) override;

  std::string deviceModel() const override;
  std::string systemVersion() const override;
  std::string localeIdentifier() const override;

  std::unique_ptr<PositionPort> createPositionPort() override;
  std::unique_ptr<HeadingPort> createHeadingPort() override;
  std::unique_ptr<AccelerationPort> createAccelerationPort() override;
  std::unique_ptr<BatteryPort> createBatteryPort() override;
  std::unique_ptr<NetworkPort> createNetworkPort() override;
  /// GStreamer's cameras of the machine.
  std::unique_ptr<CameraPort> createCameraPort() override;
  /// The user's pictures folder, in a windowed run.
  std::unique_ptr<PhotoLibrary> createPhotoLibrary() override;
  bool hasSoundDevices() const override { return !_options.headless; }

  /// The folder WebKit keeps the page's web data in, as chosen for the first web view.
  std::filesystem::path webDataDirectory() const;
  /// The network session of every web view, made with the first.
  WebKitNetworkSession* networkSession();

 protected:
  bool hasDesktopApplications() const override { return true; }
  bool openWithDesktopApplication(const Url& url) override;

 private:
  AppDirectories _directories;
  Options _options;
  KeyFileUserDefaults _userDefaults;
  GObjectPtr<WebKitNetworkSession> _networkSession;
  std::optional<std::filesystem::path> _servedRoot;
  LinuxDevices _devices;
  GtkScreens _screens;
};

}  // namespace mavrel
