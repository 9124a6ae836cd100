#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/gtk/ApplicationState.h"
#include "base/GObjectPtr.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GMemoryMonitor GMemoryMonitor;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace mavrel {

/// The GTK application and its one window. A second start of the same application hands its URL
/// to the running one through GApplication's "open" (over the session bus; without a bus every
/// start runs on its own). The window's state becomes the application events of
/// NotificationCenter.h: focus gives active and resign-active, hiding or minimising gives
/// background, showing again gives foreground, and the system's low-memory warning gives the
/// memory warning.
class GtkApplicationHost final {
 public:
  /// An identifier that is not a valid application id runs without uniqueness.
  explicit GtkApplicationHost(std::string_view applicationId);
  ~GtkApplicationHost();
  GtkApplicationHost(const GtkApplicationHost&) = delete;
  GtkApplicationHost& operator=(const GtkApplicationHost&) = delete;

  /// Registers the application and initialises GTK. False when another instance runs it already:
  /// the URL (or an activation) went to that instance instead.
  bool registerOrForward(const std::optional<std::string>& openURL);

  /// Shows the window holding `content`, with `titlebar` as its title bar when given.
  void showWindow(GtkWidget* content, std::string_view title, GtkWidget* titlebar = nullptr);
  /// Hides or shows the window, as a minimise and restore would.
  void setWindowVisible(bool visible);

  /// Saves a PNG of the web view's visible area; the completion receives whether it worked.
  static void saveSnapshot(WebKitWebView* view, const std::filesystem::path& file,
                           std::function<void(bool saved)> completion);

  /// A URL from a later start of this application.
  std::function<void(std::string url)> onOpenURL;
  /// The user closed the window.
  std::function<void()> onWindowClosed;

 private:
  void updateState();

  GObjectPtr<GtkApplication> _application;
  GtkWidget* _window = nullptr;
  std::vector<unsigned long> _windowHandlers;
  unsigned long _openHandler = 0;
  unsigned long _surfaceHandler = 0;
  GObjectPtr<GMemoryMonitor> _memoryMonitor;
  unsigned long _memoryHandler = 0;
  ApplicationState _state;
};

}  // namespace mavrel
