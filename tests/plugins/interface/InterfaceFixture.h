#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/Platform.h"
#include "scripted/Devices.h"
#include "tests/core/bridge/HostFixture.h"

namespace mavrel::testing {

/// A host with the interface plugins, pages that load their modules, and a devices file.
class InterfaceFixture : public HostFixture {
 protected:
  static constexpr std::string_view kFeatures = R"(
    <feature name="Notification"><param name="ios-package" value="MVLNotification"/></feature>
    <feature name="Vibration"><param name="ios-package" value="MVLVibration"/></feature>
    <feature name="InAppBrowser"><param name="ios-package" value="MVLInAppBrowser"/></feature>
    <access origin="https://allowed.example"/>)";

  void useConfig(std::string_view preferences = "") const {
    writeConfig(std::string("<widget>") + std::string(kFeatures) + std::string(preferences) +
                "</widget>");
  }

  void useDevices(std::string_view json) const {
    currentPlatform().devices().use(DevicesFile::parse(json, dir.path() / "devices.json"));
  }

  /// A page that loads the page modules and runs `script` once the bridge is ready.
  void writeModulePage(std::string_view script) const {
    std::string scripts;
    for (const std::string_view module :
         {"mavrel-dialogs.js", "mavrel-inappbrowser.js", "mavrel-screens.js"}) {
      std::ifstream in(std::filesystem::path(MAVREL_PAGE_LIBRARY_DIR) / module);
      std::stringstream text;
      text << in.rdbuf();
      writeFile(std::string("www/") + std::string(module), text.str());
      scripts += "<script src=\"" + std::string(module) + "\"></script>";
    }
    dir.write("app/www/index.html", "<html><head><script src=\"mavrel.js\"></script>" + scripts +
                                        "</head><body><script>\nvar results = [];\n"
                                        "document.addEventListener('deviceready', function () {\n" +
                                        std::string(script) + "\n});\n</script></body></html>");
  }

  /// The log's "[device] " lines, without the prefix, but for the devices file's own lines on
  /// how it answered a screen.
  std::vector<std::string> deviceLines() const {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.starts_with("[device] ") && !line.starts_with("[device] screen ")) {
        found.push_back(line.substr(9));
      }
    }
    return found;
  }
};

}  // namespace mavrel::testing
