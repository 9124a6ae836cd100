#pragma once

#include <optional>

#include "base/Url.h"
#include "core/MVLPlugin.h"

namespace mavrel {

/// Delivers a URL this application was opened with to the page's `handleOpenURL`, holding it until
/// the first page has loaded.
class MVLHandleOpenURL final : public MVLPlugin {
 public:
  using MVLPlugin::MVLPlugin;

  std::string_view className() const override { return "MVLHandleOpenURL"; }
  void pluginInitialize() override;

  void applicationLaunchedWithUrl(const Notification& notification);
  void applicationPageDidLoad(const Notification& notification);
  void processOpenUrl(const Url& url, bool pageLoaded);

  bool pageLoaded() const { return _pageLoaded; }
  const std::optional<Url>& url() const { return _url; }

 private:
  void deliver(const Url& url);

  bool _pageLoaded = false;
  std::optional<Url> _url;
  Observation _openObservation;
  Observation _loadObservation;
};

}  // namespace mavrel
