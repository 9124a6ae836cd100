// Finding what the window shows, for the screen tests under Xvfb, and the files they write.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::e2e {

inline void writeText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The shown widgets below `root`, `root` too, that pass `test`.
template <typename Test>
void collectShown(GtkWidget* root, const Test& test, std::vector<GtkWidget*>& found) {
  if (gtk_widget_get_mapped(root) && test(root)) {
    found.push_back(root);
  }
  for (GtkWidget* child = gtk_widget_get_first_child(root); child;
       child = gtk_widget_get_next_sibling(child)) {
    collectShown(child, test, found);
  }
}

/// The shown widgets of every window that pass `test`.
template <typename Test>
std::vector<GtkWidget*> shownInWindows(const Test& test) {
  std::vector<GtkWidget*> found;
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(windows, i));
    collectShown(window, test, found);
    g_object_unref(window);
  }
  return found;
}

/// The shown widgets of every window with that widget name.
inline std::vector<GtkWidget*> shownNamed(std::string_view name) {
  return shownInWindows([name](GtkWidget* widget) { return gtk_widget_get_name(widget) == name; });
}

/// The first shown widget of that name in any window, or null.
inline GtkWidget* shown(std::string_view name) {
  const auto found = shownNamed(name);
  return found.empty() ? nullptr : found.front();
}

/// The shown widgets of every window that carry a style class.
inline std::vector<GtkWidget*> shownWithClass(const char* styleClass) {
  return shownInWindows(
      [styleClass](GtkWidget* widget) { return gtk_widget_has_css_class(widget, styleClass); });
}

/// The shown widget of that name once the capture screen's preview shows a camera frame, or null.
inline GtkWidget* previewing(std::string_view name) {
  GtkWidget* preview = shown("mavrel-capture-preview");
  return preview && gtk_picture_get_paintable(GTK_PICTURE(preview)) ? shown(name) : nullptr;
}

}  // namespace mavrel::e2e
