/*
 * Holds the process's one installed backend, and gives the behaviour backends share unless they
 * override it, along with facts of the machine. `installPlatform` has to run before
 * `currentPlatform`, which throws while nothing is installed.
 */
#include "host/Platform.h"

#include <sys/utsname.h>

#include <utility>

#include <glib.h>

#include "base/FatalError.h"
#include "base/Log.h"
#include "scripted/PhotoFolder.h"
#include "scripted/ScriptedScreens.h"

namespace mavrel {
namespace {

std::unique_ptr<Platform>& installed() {
  static std::unique_ptr<Platform> platform;
  return platform;
}

}  // namespace

Screens& Platform::screens() {
  // Made on first use and then kept. Members are destroyed in reverse order, so the screens go
  // before the `_devices` they were given.
  if (!_scriptedScreens) {
    _scriptedScreens = std::make_unique<ScriptedScreens>(_devices);
  }
  return *_scriptedScreens;
}

std::unique_ptr<PhotoLibrary> Platform::createPhotoLibrary() {
  return unavailablePhotoLibrary();
}

bool Platform::openExternally(const Url& url) {
  if (hasDesktopApplications() && !devices().scriptsRun()) {
    return openWithDesktopApplication(url);
  }
  // CI checks these lines, whichever engine ran the page, and no application starts on its
  // machine.
  logf("Opening externally: {}", url.absoluteString());
  logDevice("handed to another application: " + url.absoluteString());
  return true;
}

Platform& currentPlatform() {
  if (!installed()) {
    throw FatalError("No platform backend is installed.");
  }
  return *installed();
}

std::unique_ptr<Platform> installPlatform(std::unique_ptr<Platform> platform) {
  // The caller owns the previous backend and can install it again later; dropping the result
  // destroys it.
  return std::exchange(installed(), std::move(platform));
}

std::string machineModel() {
  utsname names{};
  return uname(&names) == 0 ? names.machine : "unknown";
}

std::string machineSystemVersion() {
  utsname names{};
  return uname(&names) == 0 ? names.release : "unknown";
}

std::string machineLocaleIdentifier() {
  const char* const* languages = g_get_language_names();
  // The first name is the preferred one. "sr_RS@latin" is cut to "sr_RS", and a plain "C" stays
  // whole.
  std::string locale = languages && languages[0] ? languages[0] : "C";
  // "en_US.UTF-8" -> "en_US"
  return locale.substr(0, locale.find_first_of(".@"));
}

}  // namespace mavrel
