/*
 * Shows a widget either as an overlay child of a host or in a top-level window; _window, null in
 * the overlay case, tells each later call which of the two was built.
 */
#include "backends/gtk/GtkSheet.h"

#include <gtk/gtk.h>

namespace mavrel {

Sheet::Sheet(GtkWidget* host, GtkWidget* widget, bool shown) : _host(host), _widget(widget) {
  gtk_widget_set_visible(widget, shown);
  if (host) {
    gtk_overlay_add_overlay(GTK_OVERLAY(host), widget);
    return;
  }
  _window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(_window), 480, 760);
  gtk_window_set_child(GTK_WINDOW(_window), widget);
  // Only the screen's own buttons close it.
  g_signal_connect(_window, "close-request", G_CALLBACK(+[](GtkWindow*) { return TRUE; }), nullptr);
  if (shown) {
    gtk_window_present(GTK_WINDOW(_window));
  }
}

Sheet::~Sheet() {
  if (_window) {
    gtk_window_destroy(GTK_WINDOW(_window));
  } else {
    gtk_overlay_remove_overlay(GTK_OVERLAY(_host), _widget);
  }
}

void Sheet::present() {
  gtk_widget_set_visible(_widget, TRUE);
  if (_window) {
    gtk_window_present(GTK_WINDOW(_window));
  }
}

void Sheet::hide() {
  // Hiding the window leaves the widget visible inside it, so present() brings both back.
  gtk_widget_set_visible(_window ? _window : _widget, FALSE);
}

}  // namespace mavrel
