#pragma once

#include <string_view>

namespace mavrel {

/// Posted by the host when a top-level page finished loading; object and sender: the web view.
inline constexpr std::string_view kPageDidLoadNotification = "MVLPageDidLoadNotification";
/// Posted by the host when a top-level page starts loading; object and sender: the web view.
inline constexpr std::string_view kPluginResetNotification = "MVLPluginResetNotification";
/// An opened URL; object: the `Url`. Sender: none for a URL another application opened, the host
/// controller for a navigation of its page that no application could open.
inline constexpr std::string_view kPluginHandleOpenURLNotification =
    "MVLPluginHandleOpenURLNotification";
inline constexpr std::string_view kLocalNotification = "MVLLocalNotification";
/// Object: the device token's text.
inline constexpr std::string_view kRemoteNotification = "MVLRemoteNotification";
inline constexpr std::string_view kRemoteNotificationError = "MVLRemoteNotificationError";

}  // namespace mavrel
