/*
 * Owns the GtkApplication and its window and turns their signals into callbacks and notifications.
 * registerOrForward decides whether this process runs the application itself, and comes before
 * showWindow because it initialises GTK. Changes of mapping, focus and surface state lead to
 * updateState, which asks ApplicationState for the events to post. The signal handlers run the
 * application's code through shieldFatalError, since a C++ exception must not unwind through
 * GLib's C frames. Most of them hold a plain pointer to the host, so the destructor disconnects
 * them.
 */
#include "backends/gtk/GtkApplicationHost.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/RunLoop.h"

namespace mavrel {

GtkApplicationHost::GtkApplicationHost(std::string_view applicationId) {
  const std::string id(applicationId);
  // A valid id needs at least one dot, so "demo" is refused and "org.example.demo" passes. With a
  // null id GApplication does not look for another instance.
  const bool valid = !id.empty() && g_application_id_is_valid(id.c_str());
  // Without the HANDLES_OPEN flag GApplication would not deliver files to the "open" signal.
  _application = GObjectPtr<GtkApplication>(
      gtk_application_new(valid ? id.c_str() : nullptr, G_APPLICATION_HANDLES_OPEN));
  _openHandler =
      g_signal_connect(_application.get(), "open",
                       G_CALLBACK(+[](GApplication*, GFile** files, int count, const char*,
                                      GtkApplicationHost* self) {
                         for (int i = 0; i < count; ++i) {
                           g_autofree char* uri = g_file_get_uri(files[i]);
                           // onOpenURL is read when the signal arrives, so it can be set after
                           // construction; a URL that comes before that is dropped.
                           if (uri && self->onOpenURL) {
                             RunLoop::main().shieldFatalError([&] { self->onOpenURL(uri); });
                           }
                         }
                       }),
                       this);
  _memoryMonitor = GObjectPtr<GMemoryMonitor>(g_memory_monitor_dup_default());
  if (_memoryMonitor) {
    _memoryHandler =
        g_signal_connect(_memoryMonitor.get(), "low-memory-warning",
                         G_CALLBACK(+[](GMemoryMonitor*, GMemoryMonitorWarningLevel, gpointer) {
                           RunLoop::main().shieldFatalError([] {
                             NotificationCenter::shared().post(kAppMemoryWarningNotification);
                           });
                         }),
                         nullptr);
  }
}

GtkApplicationHost::~GtkApplicationHost() {
  // The default monitor is shared by the whole process and outlives this host, so its handler has
  // to be taken off by hand.
  if (_memoryMonitor) {
    g_signal_handler_disconnect(_memoryMonitor.get(), _memoryHandler);
  }
  // The handlers go before the window is destroyed: destroying it unmaps it, and updateState would
  // then post events from a host that is being torn down.
  if (_window) {
    for (const auto id : _windowHandlers) {
      g_signal_handler_disconnect(_window, id);
    }
    // The surface belongs to the window and goes with it, so its handler is removed first.
    if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(_window));
        surface && _surfaceHandler) {
      g_signal_handler_disconnect(surface, _surfaceHandler);
    }
    gtk_window_destroy(GTK_WINDOW(_window));
  }
  g_signal_handler_disconnect(_application.get(), _openHandler);
}

bool GtkApplicationHost::registerOrForward(const std::optional<std::string>& openURL) {
  GApplication* application = G_APPLICATION(_application.get());
  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    logf("mavrel: cannot register the application: {}", error->message);
    return false;
  }
  if (!g_application_get_is_remote(application)) {
    return true;
  }
  if (openURL) {
    g_autoptr(GFile) file = g_file_new_for_uri(openURL->c_str());
    GFile* files[] = {file};
    g_application_open(application, files, 1, "");
  } else {
    g_application_activate(application);
  }
  // The request to the other instance is only queued so far. The caller exits soon after, so the
  // queue is flushed here or the message could be lost. Without a session bus there is no
  // connection.
  if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  return false;
}

void GtkApplicationHost::showWindow(GtkWidget* content, std::string_view title,
                                    GtkWidget* titlebar) {
  _window = gtk_application_window_new(_application.get());
  // A string_view need not end in a zero byte, which GTK expects, hence the copy.
  const std::string text(title);
  gtk_window_set_title(GTK_WINDOW(_window), text.c_str());
  gtk_window_set_default_size(GTK_WINDOW(_window), 480, 800);
  gtk_window_set_child(GTK_WINDOW(_window), content);
  if (titlebar) {
    gtk_window_set_titlebar(GTK_WINDOW(_window), titlebar);
  }
  const auto onChange =
      G_CALLBACK(+[](GtkWidget*, GtkApplicationHost* self) { self->updateState(); });
  _windowHandlers.push_back(g_signal_connect(_window, "map", onChange, this));
  _windowHandlers.push_back(g_signal_connect(_window, "unmap", onChange, this));
  // A notify signal passes a GParamSpec before the user data, so `onChange` cannot be reused here:
  // it would take that argument for the host.
  _windowHandlers.push_back(g_signal_connect(
      _window, "notify::is-active",
      G_CALLBACK(+[](GtkWidget*, GParamSpec*, GtkApplicationHost* self) { self->updateState(); }),
      this));
  _windowHandlers.push_back(g_signal_connect(
      _window, "close-request", G_CALLBACK(+[](GtkWidget*, GtkApplicationHost* self) -> gboolean {
        // The TRUE returned below stops GTK from destroying the window itself, which would leave
        // `_window` dangling.
        if (self->onWindowClosed) {
          RunLoop::main().shieldFatalError(self->onWindowClosed);
        }
        // The run ends on its own terms; the window goes with the host.
        return TRUE;
      }),
      this));
  gtk_window_present(GTK_WINDOW(_window));
  // The window has a surface only once it is realised, which presenting it does, so this handler
  // is connected last.
  if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(_window))) {
    _surfaceHandler =
        g_signal_connect(surface, "notify::state",
                         G_CALLBACK(+[](GdkSurface*, GParamSpec*, GtkApplicationHost* self) {
                           self->updateState();
                         }),
                         this);
  }
}

// Goes through GTK's own signals: hiding unmaps the window, and the "unmap" handler calls
// updateState.
void GtkApplicationHost::setWindowVisible(bool visible) {
  if (_window) {
    gtk_widget_set_visible(_window, visible);
  }
}

void GtkApplicationHost::updateState() {
  if (!_window) {
    return;
  }
  // A minimised window can stay mapped, so the surface's state is checked as well as the mapping.
  bool minimised = false;
  if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(_window));
      surface && GDK_IS_TOPLEVEL(surface)) {
    minimised = gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED;
  }
  const bool visible = gtk_widget_get_mapped(_window) && !minimised;
  const bool focused = gtk_window_is_active(GTK_WINDOW(_window));
  // Called from the toolkit's signals: observers' failures must not cross them.
  RunLoop::main().shieldFatalError([&] {
    // update stores the new state before the first event is posted, so an observer that leads back
    // here finds nothing changed and no event is posted twice.
    for (const auto name : _state.update(visible, focused)) {
      NotificationCenter::shared().post(name);
    }
  });
}

// Returns before the picture exists. Path and completion travel in a Request on the heap, which
// the callback takes into a unique_ptr, so it is freed however the callback ends. The completion
// runs once, with false when either the snapshot or the writing of the file fails.
void GtkApplicationHost::saveSnapshot(WebKitWebView* view, const std::filesystem::path& file,
                                      std::function<void(bool saved)> completion) {
  struct Request {
    std::filesystem::path file;
    std::function<void(bool)> completion;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Request> request(static_cast<Request*>(data));
        g_autoptr(GError) error = nullptr;
        const GObjectPtr<GdkTexture> texture(
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error));
        bool saved = false;
        if (!texture) {
          logf("mavrel: cannot take a picture of the page: {}", error ? error->message : "");
        } else {
          saved = gdk_texture_save_to_png(texture.get(), request->file.c_str());
          if (!saved) {
            logf("mavrel: cannot write {}", request->file.string());
          }
        }
        request->completion(saved);
      },
      new Request{file, std::move(completion)});
}

}  // namespace mavrel
