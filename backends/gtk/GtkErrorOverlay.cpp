/*
 * Stacks error entries in a panel along the bottom of a GtkOverlay, with a button that clears
 * them. The first show after construction or a dismissal builds the panel, and later calls append
 * to the same list. The panel, the list and the entry count change together, so a dismissal always
 * leads back to an empty start. The CSS provider applies to the whole display from constructor to
 * destructor.
 */
#include "backends/gtk/GtkErrorOverlay.h"

#include <string>

#include <gtk/gtk.h>

#include "backends/gtk/PageErrors.h"

namespace mavrel {
namespace {

// A fault repeated in a loop would otherwise fill the window.
constexpr int kMostErrors = 5;

constexpr std::string_view kStyle =
    ".mavrel-error-overlay { background-color: rgba(40, 0, 0, 0.92); color: #ffffff;"
    " padding: 12px; }"
    ".mavrel-error-title { font-weight: bold; color: #ff8a80; }"
    ".mavrel-error-text { font-family: monospace; }";

GtkWidget* textLabel(const std::string& text, const char* styleClass) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  // The list's scroller never scrolls sideways, so a long path without spaces has to break inside
  // the word or it would widen the panel.
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_widget_add_css_class(label, styleClass);
  return label;
}

}  // namespace

GtkErrorOverlay::GtkErrorOverlay(GtkWidget* host) : _host(host), _style(gtk_css_provider_new()) {
  gtk_css_provider_load_from_data(_style.get(), kStyle.data(), static_cast<gssize>(kStyle.size()));
  gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                             GTK_STYLE_PROVIDER(_style.get()),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkErrorOverlay::~GtkErrorOverlay() {
  // The panel goes first because its Dismiss button holds a raw pointer to this object.
  dismiss();
  gtk_style_context_remove_provider_for_display(gdk_display_get_default(),
                                                GTK_STYLE_PROVIDER(_style.get()));
}

void GtkErrorOverlay::show(const PageError& error) {
  // Without a usable overlay the error is dropped silently.
  if (!_host || !GTK_IS_OVERLAY(_host)) {
    return;
  }
  if (!_panel) {
    _panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_name(_panel, "mavrel-error-overlay");
    gtk_widget_add_css_class(_panel, "mavrel-error-overlay");
    gtk_widget_set_valign(_panel, GTK_ALIGN_END);
    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* title = textLabel("The page has uncaught errors", "mavrel-error-title");
    gtk_widget_set_hexpand(title, TRUE);
    gtk_box_append(GTK_BOX(header), title);
    GtkWidget* close = gtk_button_new_with_label("Dismiss");
    gtk_widget_set_name(close, "mavrel-error-dismiss");
    g_signal_connect_swapped(close, "clicked",
                             G_CALLBACK(+[](GtkErrorOverlay* self) { self->dismiss(); }), this);
    gtk_box_append(GTK_BOX(header), close);
    gtk_box_append(GTK_BOX(_panel), header);
    _list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 320);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), _list);
    gtk_box_append(GTK_BOX(_panel), scroller);
    gtk_overlay_add_overlay(GTK_OVERLAY(_host), _panel);
  }
  // With five entries up, a sixth error removes the oldest at the top and the count goes 5, 4,
  // then 5 again below.
  if (_shown == kMostErrors) {
    gtk_box_remove(GTK_BOX(_list), gtk_widget_get_first_child(_list));
    --_shown;
  }
  std::string text;
  for (const auto& line : pageErrorLines(error)) {
    // The overlay speaks to the eye: without the log line's "[page] ERROR: " lead.
    constexpr std::string_view kLead = "[page] ERROR: ";
    // Joins the lines into one label, so an error counts as a single entry however long its stack
    // is. The lead is 14 characters, so "[page] ERROR: x" becomes "x"; a line without it is kept
    // whole.
    text += (text.empty() ? "" : "\n") + line.substr(line.starts_with(kLead) ? kLead.size() : 0);
  }
  GtkWidget* entry = textLabel(text, "mavrel-error-text");
  gtk_widget_set_name(entry, "mavrel-error");
  gtk_box_append(GTK_BOX(_list), entry);
  ++_shown;
}

void GtkErrorOverlay::dismiss() {
  if (!_panel) {
    return;
  }
  gtk_overlay_remove_overlay(GTK_OVERLAY(_host), _panel);
  // The overlay held the panel and, through it, the list, so both pointers would dangle after the
  // removal. A null panel also tells show to build a new one.
  _panel = nullptr;
  _list = nullptr;
  _shown = 0;
}

}  // namespace mavrel
