#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Url.h"
#include "host/AppDirectories.h"
#include "host/UserDefaults.h"
#include "ports/Camera.h"
#include "ports/DevicePorts.h"
#include "ports/PhotoLibrary.h"
#include "ports/Screens.h"
#include "ports/WebView.h"
#include "scripted/Devices.h"

namespace mavrel {

/// One backend's answers to the services the core and the plugins call on. Chosen once, at
/// start-up, by the app (or by a test).
class Platform {
 public:
  virtual ~Platform() = default;

  virtual std::unique_ptr<WebView> createWebView() = 0;
  virtual UserDefaults& userDefaults() = 0;
  virtual const AppDirectories& directories() const = 0;

  /// The URL a page of the package loads `file` (below `webRoot`, the package's web folder)
  /// from, when the backend serves the package from an origin of its own (`kPackageScheme`);
  /// none to load it from its file URL.
  virtual std::optional<Url> packageURL(std::string_view /*identifier*/,
                                        const std::filesystem::path& /*webRoot*/,
                                        const std::filesystem::path& /*file*/) {
    return std::nullopt;
  }

  /// Hands a URL to another application; false when nothing can open it. A scripted run
  /// (`Devices::scriptsRun`), or a backend without the desktop's applications, hands nothing
  /// over: it reports the hand-over in the same lines on every backend and answers true.
  bool openExternally(const Url& url);

  /// A web view for pages of the open web (the in-app browser): it has no bridge and cannot
  /// reach the host's own schemes; none when the backend offers no such view.
  virtual std::unique_ptr<WebView> createBrowserWebView() { return nullptr; }
  /// Deletes the cookies of the shared cookie store, or only its session cookies, except those of
  /// the domain ".^filecookies^"; `done` runs once the deletions are under way (at once when the
  /// backend keeps no cookies).
  virtual void deleteCookies(bool sessionOnly, std::function<void()> done) {
    (void)sessionOnly;
    done();
  }
  /// What the host draws itself; scripted (ScriptedScreens.h) unless the backend draws it.
  virtual Screens& screens();

  virtual bool deviceSupportsMultitasking() const { return true; }
  virtual std::string deviceModel() const = 0;
  virtual std::string systemVersion() const = 0;
  virtual std::string localeIdentifier() const = 0;

  /// The machine's own sensors and device status; `positionPort()` and its siblings choose
  /// between these and the devices file. A machine without the device by default.
  virtual std::unique_ptr<PositionPort> createPositionPort() { return unavailablePositionPort(); }
  virtual std::unique_ptr<HeadingPort> createHeadingPort() { return unavailableHeadingPort(); }
  virtual std::unique_ptr<AccelerationPort> createAccelerationPort() {
    return unavailableAccelerationPort();
  }
  virtual std::unique_ptr<BatteryPort> createBatteryPort() { return unavailableBatteryPort(); }
  virtual std::unique_ptr<NetworkPort> createNetworkPort() { return unavailableNetworkPort(); }
  virtual DeviceFacts machineFacts() const { return machineDeviceFacts(); }
  /// The machine's camera; `cameraPort()` chooses between it and the devices file.
  virtual std::unique_ptr<CameraPort> createCameraPort() { return unavailableCameraPort(); }
  /// The machine's own photo library; `photoLibrary()` chooses between it and the devices file.
  /// Called from any thread.
  virtual std::unique_ptr<PhotoLibrary> createPhotoLibrary();
  /// Whether sounds go to the machine's speakers and recordings come from its microphone; a run
  /// nobody listens to has neither.
  virtual bool hasSoundDevices() const { return false; }

  /// The scripted devices of the run (none unless it has a devices file). Every device port
  /// asks here first, and answers from the file for each section it names.
  Devices& devices() { return _devices; }

 protected:
  /// Whether the backend reaches the desktop's other applications.
  virtual bool hasDesktopApplications() const { return false; }
  /// Hands the URL to the desktop's application for its scheme; false, with a log line naming
  /// the reason, when there is none or it cannot start. Asked only of a backend that has them.
  virtual bool openWithDesktopApplication(const Url& /*url*/) { return false; }

 private:
  Devices _devices;
  std::unique_ptr<Screens> _scriptedScreens;
};

/// The backend in use. Asking before one is installed is a programming error.
Platform& currentPlatform();
/// Installs a backend and answers the previous one.
std::unique_ptr<Platform> installPlatform(std::unique_ptr<Platform> platform);

/// Facts of the machine the host runs on, for backends: "uname -m", the kernel release and the
/// locale of the messages ("en_US"), read once.
std::string machineModel();
std::string machineSystemVersion();
std::string machineLocaleIdentifier();

}  // namespace mavrel
