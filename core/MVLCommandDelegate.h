#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Url.h"
#include "core/MVLPluginResult.h"
#include "core/Settings.h"

namespace mavrel {

class MVLPlugin;

/// The only way by which plugins reach their host.
class MVLCommandDelegate {
 public:
  virtual ~MVLCommandDelegate() = default;

  /// The full path of a file under the web content folder, or none.
  virtual std::optional<std::filesystem::path> pathForResource(std::string_view path) const = 0;
  /// The live plugin of a service name, created on first use; null when there is none.
  virtual MVLPlugin* getCommandInstance(std::string_view serviceName) = 0;
  /// Delivers a result to the page's callbacks of `callbackId`; callable from any thread.
  virtual void sendPluginResult(const MVLPluginResult& result, std::string_view callbackId) = 0;
  /// Evaluates script in the page on a safe turn of the main loop, then fetches queued commands.
  virtual void evalJs(std::string_view js) = 0;
  virtual void evalJsScheduledOnRunLoop(std::string_view js, bool scheduled) = 0;
  /// Runs work on the shared background pool and returns at once.
  virtual void runInBackground(std::function<void()> work) = 0;
  virtual std::string userAgent() const = 0;
  virtual bool URLIsWhitelisted(const Url& url) const = 0;
  virtual const Settings& settings() const = 0;
  /// The application package's folder; none once the host has gone.
  virtual std::optional<std::filesystem::path> packageRoot() const { return std::nullopt; }
  /// The value of an Info.plist key; null when absent or once the host has gone.
  virtual Json infoDictionaryValue(std::string_view /*key*/) const { return nullptr; }
  /// A transform plugins apply to the URLs they load; empty when the delegate offers none.
  virtual std::function<Url(const Url&)> urlTransformer() const { return {}; }
};

}  // namespace mavrel
