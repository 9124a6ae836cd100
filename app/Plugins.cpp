/*
 * Keeps the two lists by which the program knows its built-in plugins: the shared registry, which
 * ties class names to C++ types, and the descriptions that `mavrel plugins` prints and `mavrel
 * check` compares an application with. Only the spelling of the class names links the two lists,
 * so a plugin added, renamed or removed in one has to be changed in the other too. Example plugins
 * join the descriptions here, while their classes have a registration function of their own, which
 * this code does not call.
 */
#include "app/Plugins.h"
#include "core/MVLLocalStorage.h"
#include "core/MVLPluginRegistry.h"
#include "plugins/accelerometer/MVLAccelerometer.h"
#include "plugins/barcodescanner/MVLBarcodeScanner.h"
#include "plugins/battery/MVLBattery.h"
#include "plugins/camera/MVLCamera.h"
#include "plugins/compass/MVLCompass.h"
#include "plugins/console/MVLLogger.h"
#include "plugins/contacts/MVLContacts.h"
#include "plugins/device/MVLDevice.h"
#include "plugins/dialogs/MVLNotification.h"
#include "plugins/file/MVLFile.h"
#include "plugins/filetransfer/MVLFileTransfer.h"
#include "plugins/geolocation/MVLLocation.h"
#include "plugins/inappbrowser/MVLInAppBrowser.h"
#include "plugins/media/MVLCapture.h"
#include "plugins/media/MVLSound.h"
#include "plugins/network-information/MVLConnection.h"
#include "plugins/splashscreen/MVLSplashScreen.h"
#include "plugins/statusbar/MVLStatusBar.h"
#include "plugins/vibration/MVLVibration.h"

namespace mavrel {

// Each class is written twice, as template argument and as string. The compiler checks only the
// first, so a misspelt string goes unnoticed until something looks the class up by its name.
void registerPluginClasses() {
  auto& registry = MVLPluginRegistry::shared();
  registry.registerClass<MVLLogger>("MVLLogger");
  registry.registerClass<MVLLocalStorage>("MVLLocalStorage");
  registry.registerClass<MVLFile>("MVLFile");
  registry.registerClass<MVLFileTransfer>("MVLFileTransfer");
  registry.registerClass<MVLLocation>("MVLLocation");
  registry.registerClass<MVLCompass>("MVLCompass");
  registry.registerClass<MVLAccelerometer>("MVLAccelerometer");
  registry.registerClass<MVLBattery>("MVLBattery");
  registry.registerClass<MVLDevice>("MVLDevice");
  registry.registerClass<MVLConnection>("MVLConnection");
  registry.registerClass<MVLContacts>("MVLContacts");
  registry.registerClass<MVLSound>("MVLSound");
  registry.registerClass<MVLCamera>("MVLCamera");
  registry.registerClass<MVLCapture>("MVLCapture");
  registry.registerClass<MVLNotification>("MVLNotification");
  registry.registerClass<MVLVibration>("MVLVibration");
  registry.registerClass<MVLInAppBrowser>("MVLInAppBrowser");
  registry.registerClass<MVLSplashScreen>("MVLSplashScreen");
  registry.registerClass<MVLStatusBar>("MVLStatusBar");
  registry.registerClass<MVLBarcodeScanner>("MVLBarcodeScanner");
}

// The order here is the order of the printed rows and JSON entries. Page modules must be written
// in lower case, because the check lowers the script names it finds in pages before comparing.
// Plugins may share a module: MVLNotification and MVLVibration both name mavrel-dialogs.js, and
// the check accepts a page loading it when config.xml names either class.
std::vector<PluginDescription> pluginDescriptions() {
  std::vector<PluginDescription> plugins = {
      {"MVLLogger", "Console", "mavrel.js", {}},
      {"MVLLocalStorage", "", "", {"BackupWebStorage"}},
      {"MVLFile", "File", "mavrel-file.js", {"iosPersistentFileLocation", "iosExtraFilesystems"}},
      {"MVLFileTransfer", "FileTransfer", "mavrel-filetransfer.js", {}},
      {"MVLLocation", "Geolocation", "mavrel-geolocation.js", {}},
      {"MVLCompass", "Compass", "mavrel-compass.js", {}},
      {"MVLAccelerometer", "Accelerometer", "mavrel-accelerometer.js", {}},
      {"MVLBattery", "Battery", "mavrel-battery.js", {}},
      {"MVLDevice", "Device", "mavrel-device.js", {}},
      {"MVLConnection", "NetworkStatus", "mavrel-network.js", {}},
      {"MVLContacts", "Contacts", "mavrel-contacts.js", {"ContactsStore"}},
      {"MVLSound", "Media", "mavrel-media.js", {}},
      {"MVLCamera", "Camera", "mavrel-camera.js", {"CameraUsesGeolocation"}},
      {"MVLCapture", "Capture", "mavrel-capture.js", {}},
      {"MVLNotification", "Notification", "mavrel-dialogs.js", {}},
      {"MVLVibration", "Vibration", "mavrel-dialogs.js", {}},
      {"MVLInAppBrowser", "InAppBrowser", "mavrel-inappbrowser.js", {}},
      {"MVLSplashScreen",
       "SplashScreen",
       "mavrel-screens.js",
       {"AutoHideSplashScreen", "ShowSplashScreenSpinner", "TopActivityIndicator",
        "FadeSplashScreen", "FadeSplashScreenDuration"}},
      {"MVLStatusBar",
       "StatusBar",
       "mavrel-screens.js",
       {"StatusBarOverlaysWebView", "StatusBarBackgroundColor", "StatusBarStyle"}},
      {"MVLBarcodeScanner", "BarcodeScanner", "mavrel-barcodescanner.js", {}},
  };
  // The returned vector lives until the loop ends and its elements are not const, so their strings
  // can be moved out.
  for (auto& example : examplePluginDescriptions()) {
    plugins.push_back(std::move(example));
  }
  return plugins;
}

}  // namespace mavrel
