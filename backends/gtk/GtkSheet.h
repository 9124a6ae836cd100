#pragma once

typedef struct _GtkWidget GtkWidget;

namespace mavrel {

/// A screen over the host's content, as a sheet in its overlay, or in a window of its own when
/// no host content of ours is shown. Taking it away never touches the host's widgets.
class Sheet {
 public:
  Sheet(GtkWidget* host, GtkWidget* widget, bool shown);
  ~Sheet();
  Sheet(const Sheet&) = delete;
  Sheet& operator=(const Sheet&) = delete;

  void present();
  void hide();

 private:
  GtkWidget* _host;
  GtkWidget* _widget;
  GtkWidget* _window = nullptr;
};

}  // namespace mavrel
